#include "integrations/sheets.h"

#include "integrations/connect_sheet.h"
#include "integrations/gemini_key_sheet.h"
#include "integrations/pair_iphone_sheet.h"
#include "integrations/terminal_skill_card_view.h"

namespace murla::integrations {

void IntegrationSheetWindows::connectClaudeCode() { ClaudeCodeConnectSheet::presentNow(); }
void IntegrationSheetWindows::pairIPhone() { PairIPhoneSheet::presentNow(); }
void IntegrationSheetWindows::editGeminiKey() { GeminiKeySheet::presentNow(); }
void IntegrationSheetWindows::showTerminalSkill() { TerminalSkillWindow::presentNow(); }

}  // namespace murla::integrations
