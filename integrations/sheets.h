#pragma once
// The integration sheets behind their contract (ports/integration_sheets.h).

#include "ports/integration_sheets.h"

namespace murla::integrations {

class IntegrationSheetWindows final : public ports::IntegrationSheets {
 public:
  void connectClaudeCode() override;
  void pairIPhone() override;
  void editGeminiKey() override;
  void showTerminalSkill() override;
};

}  // namespace murla::integrations
