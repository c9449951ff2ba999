#pragma once
// What the terminal skill card teaches, as the settings window's Agents pane
// shows it: the agent plugin's install commands (the connect sheet's text),
// ways to use the /tts skill, and the documentation page. The integrations
// folder owns the text; the composition root hands it to the pane.

#include <string>
#include <vector>

namespace murla::ports {

struct TerminalSkillContent {
  struct Usage {
    std::string command;
    std::string note;
  };
  std::string installCommands;  // lines joined by "\n", no trailing line feed
  std::vector<Usage> usage;
  std::string docsURL;  // https
};

}  // namespace murla::ports
