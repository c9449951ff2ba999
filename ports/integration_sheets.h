#pragma once
// The agent-integration sheets as the status menu, the settings window's
// panes (agents, devices, voices) and the welcome window open them. Each
// call opens a new sheet in a window of its own, brings it to the front and
// returns at once; the sheet does its waiting on a queue of its own. The
// composition root names the implementation. Main queue only.

namespace murla::ports {

class IntegrationSheets {
 public:
  virtual ~IntegrationSheets() = default;
  // Connect Claude Code: checks whether the agent and its plugin are
  // installed and offers to install the plugin.
  virtual void connectClaudeCode() = 0;
  // Pair an iPhone through the bridge daemon.
  virtual void pairIPhone() = 0;
  // Enter, replace or remove the Gemini key.
  virtual void editGeminiKey() = 0;
  // The terminal skill card (install commands, usage) in a window of its
  // own, for when there is no settings window to show it in.
  virtual void showTerminalSkill() = 0;
};

}  // namespace murla::ports
