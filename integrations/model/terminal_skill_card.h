#pragma once
// What the terminal skill card teaches: the plugin's two install commands
// (the connect sheet's text), four ways to use the /tts skill, and the
// documentation page. The settings window's agents pane and the "Use in
// terminal" window show it.

#include "ports/terminal_skill.h"

#include <string>
#include <vector>

namespace murla::integrations {

struct TerminalSkillCard {
  struct Usage {
    std::string command;
    std::string note;
  };
  static const std::string& installCommands();
  static const std::vector<Usage>& usageRows();
  // The product site's page on the Claude Code integration (https, path
  // "/claude-code").
  static const std::string& docsURL();
  // All of it, as the settings window's Agents pane takes it.
  static ports::TerminalSkillContent content();
};

}  // namespace murla::integrations
