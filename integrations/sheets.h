#pragma once
// The integration sheets behind their contract (ports/integration_sheets.h).

#include "ports/integration_sheets.h"

#include <memory>

namespace murla::ports {
class DefaultsStore;
}  // namespace murla::ports

namespace murla::integrations {

class IntegrationSheetWindows final : public ports::IntegrationSheets {
 public:
  // `defaults`: where the sheets remember what the user did (required).
  explicit IntegrationSheetWindows(std::shared_ptr<ports::DefaultsStore> defaults);
  void connectClaudeCode() override;
  void pairIPhone() override;
  void editGeminiKey() override;
  void showTerminalSkill() override;

 private:
  std::shared_ptr<ports::DefaultsStore> defaults_;
};

}  // namespace murla::integrations
