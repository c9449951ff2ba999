/*
 * Joins the agent table with a short list of plugin agents into one table of rows, built on the
 * first call and kept from then on. Lookups hand out pointers into that table, which stay valid
 * because it never changes, and the two text builders turn a row into commands for a terminal.
 */
#include "ports/agent_integrations.h"

#include "transcripts/agents.h"

namespace murla::ports {

namespace {

// What the agent table does not know: the agents connected by a plugin, and
// the plugin's install steps. Every other agent attaches from its terminal.
struct PluginRow {
  std::string_view agentId;
  std::vector<std::vector<std::string_view>> installSteps;
};

const std::vector<PluginRow>& pluginRows() {
  static const std::vector<PluginRow> rows = {
      {transcripts::kClaudeCodeId,
       {{"claude", "plugin", "marketplace", "add", "brindlecot/murla-plugin"},
        {"claude", "plugin", "install", "tts@murla"}}},
  };
  return rows;
}

std::vector<AgentIntegration> buildTable() {
  std::vector<AgentIntegration> rows;
  for (const transcripts::AgentDescriptor* agent :
       transcripts::agentsOrderedBy(&transcripts::AgentDescriptor::themePosition)) {
    // Each row starts as a terminal agent. A plugin match below replaces badge, connection and
    // steps together, so an experimental agent with a plugin shows no badge.
    AgentIntegration row{agent->id, agent->displayName, agent->experimental ? "Experimental" : "Available",
                         AgentConnect::terminalCommand, {}};
    for (const PluginRow& plugin : pluginRows()) {
      if (plugin.agentId != agent->id) continue;
      row.badge = "";
      row.connect = AgentConnect::plugin;
      row.installSteps = plugin.installSteps;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

const std::vector<AgentIntegration>& agentIntegrationTable() {
  static const std::vector<AgentIntegration> rows = buildTable();
  return rows;
}

const AgentIntegration* findAgentIntegration(std::string_view agentId) {
  for (const AgentIntegration& row : agentIntegrationTable())
    if (row.agentId == agentId) return &row;
  return nullptr;
}

std::string attachCommand(const AgentIntegration& integration) {
  return "tts on --source " + std::string(integration.agentId);
}

std::string installCommandsText(const AgentIntegration& integration) {
  std::string text;
  for (const auto& step : integration.installSteps) {
    if (!text.empty()) text += '\n';
    // A space goes before every word but a step's first, so the second Claude Code step reads
    // "claude plugin install tts@murla".
    for (std::size_t i = 0; i < step.size(); ++i) (text += i ? " " : "") += step[i];
  }
  return text;
}

}  // namespace murla::ports
