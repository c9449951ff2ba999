// The descriptor tables below the windows: the settings panes and the agent
// integrations, their order, their lookups (exact ids only) and what each
// row carries.
#include "ports/agent_integrations.h"
#include "ports/settings.h"
#include "transcripts/harness_theme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murla::ports {
namespace {

TEST(SettingsPanes, SixPanesInSidebarOrderFoundByTheirExactId) {
  using P = SettingsPane;
  // Written out in sidebar order, so that adding, moving or renaming a pane has to be repeated
  // here.
  const std::vector<std::pair<P, std::string_view>> expected = {
      {P::general, "general"}, {P::voice, "voice"},   {P::captions, "captions"},
      {P::dictation, "dictation"}, {P::agents, "agents"}, {P::devices, "devices"},
  };
  const auto& table = settingsPaneTable();
  // The loop indexes the table by the length of the expected list, so a difference in size must
  // end the test first.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table[i].pane, expected[i].first) << i;
    EXPECT_EQ(table[i].id, expected[i].second) << i;
    EXPECT_FALSE(table[i].title.empty()) << table[i].id;
    EXPECT_FALSE(table[i].icon.empty()) << table[i].id;
    // Addresses are compared, not contents: both lookups must hand back the table's own row rather
    // than a copy of it.
    EXPECT_EQ(&settingsPaneRow(table[i].pane), &table[i]);
    EXPECT_EQ(findSettingsPane(table[i].id), &table[i]);
  }
  EXPECT_EQ(settingsPaneRow(P::voice).title, "Voices");
  // Lookup neither folds case nor trims spaces, and it answers an id without a row with nullptr.
  for (const char* id : {"Voice", "", "general ", "foo", "VOICE"}) EXPECT_EQ(findSettingsPane(id), nullptr) << id;
}

TEST(AgentIntegrations, OneRowPerAgentInTheThemesOrder) {
  struct Expected {
    const char* id;
    const char* badge;
    AgentConnect connect;
  };
  const Expected expected[] = {
      {"claude-code", "", AgentConnect::plugin},
      {"codex", "Available", AgentConnect::terminalCommand},
      {"gemini", "Available", AgentConnect::terminalCommand},
      {"aider", "Available", AgentConnect::terminalCommand},
      {"cline", "Experimental", AgentConnect::terminalCommand},
      {"opencode", "Experimental", AgentConnect::terminalCommand},
      {"pi", "Available", AgentConnect::terminalCommand},
  };
  const auto& table = agentIntegrationTable();
  ASSERT_EQ(table.size(), std::size(expected));
  // Both tables are read with the same index below, so their sizes must agree before the loop
  // starts.
  ASSERT_EQ(HarnessTheme::all().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(table[i].agentId, expected[i].id);
    // Rows are paired with the themes by position, so a new or moved agent has to change in both
    // tables together.
    EXPECT_EQ(table[i].agentId, HarnessTheme::all()[i].id);
    EXPECT_EQ(table[i].title, HarnessTheme::all()[i].displayName());
    EXPECT_EQ(table[i].badge, expected[i].badge);
    EXPECT_EQ(table[i].connect, expected[i].connect);
    EXPECT_EQ(findAgentIntegration(expected[i].id), &table[i]);
    // Left is true for a row without install steps, right for a row that is not a plugin. Equality
    // therefore demands steps for claude-code and none for the others.
    EXPECT_EQ(table[i].installSteps.empty(), table[i].connect != AgentConnect::plugin);
  }
  EXPECT_EQ(findAgentIntegration("Codex"), nullptr);
  EXPECT_EQ(findAgentIntegration("claude_code"), nullptr);
  EXPECT_EQ(findAgentIntegration(""), nullptr);
}

TEST(AgentIntegrations, TheCommandsEachRowCarries) {
  EXPECT_EQ(attachCommand(*findAgentIntegration("codex")), "tts on --source codex");
  EXPECT_EQ(attachCommand(*findAgentIntegration("opencode")), "tts on --source opencode");
  const AgentIntegration& claude = *findAgentIntegration("claude-code");
  EXPECT_EQ(claude.title, "Claude Code");
  // Each step is a list of separate arguments, not one shell line, and the marketplace is added
  // before the plugin is installed.
  const std::vector<std::vector<std::string_view>> steps = {
      {"claude", "plugin", "marketplace", "add", "brindlecot/murla-plugin"},
      {"claude", "plugin", "install", "tts@murla"},
  };
  EXPECT_EQ(claude.installSteps, steps);
}

}  // namespace
}  // namespace murla::ports
