/*
 * Gathers the fixed texts that the terminal skill card shows and packs them into the struct that
 * the settings window takes; the install commands and the link come from the Claude Code code, the
 * usage rows are written here.
 */
#include "integrations/model/terminal_skill_card.h"

#include "integrations/model/claude_code.h"
#include "integrations/model/connect_sheet_model.h"

namespace murla::integrations {

const std::string& TerminalSkillCard::installCommands() { return ClaudeCodeConnectSheetModel::installCommandsText(); }

const std::vector<TerminalSkillCard::Usage>& TerminalSkillCard::usageRows() {
  static const std::vector<Usage> rows = {
      {"/tts --on", "narrate every response"},
      {"/tts --status", "what's attached, voice, speed"},
      {"/tts ./README.md", "read a file or URL aloud"},
      {"read this to me", "or just ask in plain English"},
  };
  return rows;
}

const std::string& TerminalSkillCard::docsURL() {
  static const std::string url = ClaudeCodeIntegration::installDocsUrl();
  return url;
}

ports::TerminalSkillContent TerminalSkillCard::content() {
  ports::TerminalSkillContent content{installCommands(), {}, docsURL()};
  // Keeps the order of usageRows(), which is the order on the card.
  for (const Usage& usage : usageRows()) content.usage.push_back({usage.command, usage.note});
  return content;
}

}  // namespace murla::integrations
