/*
 * Opens the integration sheets for callers that know only the port: each method checks that it is
 * on the main thread, hands over to the sheet's own presentNow() and keeps no pointer to the
 * window.
 */
#include "integrations/sheets.h"

#include "integrations/connect_sheet.h"
#include "integrations/gemini_key_sheet.h"
#include "integrations/pair_iphone_sheet.h"
#include "integrations/terminal_skill_card_view.h"
#include "platform/dispatch.h"
#include "ports/defaults_store.h"

#include <stdexcept>

namespace murla::integrations {

IntegrationSheetWindows::IntegrationSheetWindows(std::shared_ptr<ports::DefaultsStore> defaults)
    : defaults_(std::move(defaults)) {
  // Refused at construction, so connectClaudeCode() can pass the store on without checking it at
  // each call.
  if (!defaults_) throw std::invalid_argument("integration sheets: no defaults store");
}

void IntegrationSheetWindows::connectClaudeCode() {
  MURLA_ASSERT_MAIN_THREAD();
  ConnectSheetSetup setup;
  setup.defaults = defaults_;
  ClaudeCodeConnectSheet::presentNow(std::move(setup));
}
void IntegrationSheetWindows::pairIPhone() {
  MURLA_ASSERT_MAIN_THREAD();
  PairIPhoneSheet::presentNow();
}
void IntegrationSheetWindows::editGeminiKey() {
  MURLA_ASSERT_MAIN_THREAD();
  GeminiKeySheet::presentNow();
}
void IntegrationSheetWindows::showTerminalSkill() {
  MURLA_ASSERT_MAIN_THREAD();
  TerminalSkillWindow::presentNow();
}

}  // namespace murla::integrations
