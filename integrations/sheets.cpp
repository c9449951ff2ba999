#include "integrations/sheets.h"

#include "integrations/connect_sheet.h"
#include "integrations/gemini_key_sheet.h"
#include "integrations/pair_iphone_sheet.h"
#include "integrations/terminal_skill_card_view.h"
#include "platform/dispatch.h"

namespace murla::integrations {

void IntegrationSheetWindows::connectClaudeCode() {
  MURLA_ASSERT_MAIN_THREAD();
  ClaudeCodeConnectSheet::presentNow();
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
