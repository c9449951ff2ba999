#pragma once
// How each agent is hooked up to the narrator, as the settings' agents pane,
// the connect sheet and the install read it: one row per agent, in the
// themes' order, its id and name taken from the agent table. Claude Code is
// connected by installing the agent plugin with its own command-line tool;
// every other agent by running the attach command in its own terminal.

#include <string>
#include <string_view>
#include <vector>

namespace murla::ports {

enum class AgentConnect {
  plugin,           // the connect sheet installs the agent plugin
  terminalCommand,  // the user runs attachCommand() in the agent's terminal
};

struct AgentIntegration {
  std::string_view agentId;  // the agent table's id
  std::string_view title;    // the agent table's display name
  // "Available", "Experimental" (the agent table's flag), or empty for an
  // agent connected from the window itself.
  std::string_view badge;
  AgentConnect connect;
  // For the plugin: each step's argument vector, run in order through the
  // agent's own tool (no shell).
  std::vector<std::vector<std::string_view>> installSteps;
};

// Every agent, in the themes' order.
const std::vector<AgentIntegration>& agentIntegrationTable();
// The row of the agent whose id equals `agentId` exactly; null otherwise.
const AgentIntegration* findAgentIntegration(std::string_view agentId);
// "tts on --source <id>": attaches the agent when run in its own terminal.
std::string attachCommand(const AgentIntegration& integration);
// The plugin's install steps as a user types them in a terminal: each
// step's words joined by single spaces, one step per line, no line break
// after the last. Empty for an agent without a plugin.
std::string installCommandsText(const AgentIntegration& integration);

}  // namespace murla::ports
