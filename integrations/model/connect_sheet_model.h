#pragma once
// The Claude Code connect sheet's state and actions, apart from its widgets:
// the check on appearing, the plugin installation with its live log, the
// manual commands, the close action. Main queue only; the commands run on
// the sheet's own queue (SheetWork) and every answer lands back here.
//
// Sound forms of what the sheet does:
//  - every `claude` command has a time limit (ClaudeCodeIntegration), so
//    the sheet never stays on "Checking" for ever;
//  - Cancel while the plugin installs stops that installation (its process
//    group ends) and checks again, so the sheet then shows what really is
//    installed; closing the window stops the check or installation too.

#include "integrations/model/claude_code.h"
#include "integrations/model/sheet_work.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::ports {
class DefaultsStore;
}

namespace murla::integrations {

struct ClaudeCodeFirstRun {
  // A Boolean the close action sets to true.
  static constexpr const char* firstRunKey = "murla.firstRun.connectShown";
};

struct ConnectSheetSetup {
  std::function<std::shared_ptr<ClaudeCodeRunner>()> makeRunner;  // default: SystemRunner
  std::shared_ptr<ports::DefaultsStore> defaults;                 // required: where closing is remembered
  std::chrono::milliseconds detectLimit = ClaudeCodeIntegration::kDetectCommandLimit;
  std::chrono::milliseconds installLimit = ClaudeCodeIntegration::kInstallStepLimit;
};

class ClaudeCodeConnectSheetModel {
 public:
  struct State {
    std::optional<ClaudeCodeStatus> status;  // none while checking
    bool installFinished = false;
    std::vector<std::string> installOutput;
    std::optional<std::string> installError;
    bool installing = false;
    bool showCommands = false;
    bool cancelling = false;  // Cancel was pressed; the installation is being stopped
    bool operator==(const State&) const = default;
  };

  enum class View { loading, notInstalled, install, installing, success, error };
  static View viewFor(const State& state);

  using Setup = ConnectSheetSetup;

  // Checks when it appears. `onClose` closes the window that shows it.
  ClaudeCodeConnectSheetModel(Setup setup, std::function<void()> onClose);
  // Shows `status` at once and never runs a command.
  static std::unique_ptr<ClaudeCodeConnectSheetModel> forShowcase(ClaudeCodeStatus status, Setup setup);

  // The two shell lines a user can paste to install the plugin by hand.
  static const std::string& installCommandsText();

  const State& state() const { return state_; }
  View view() const { return viewFor(state_); }
  // Called after every change of state.
  std::function<void()> onChange;
  // What closes the window that shows it (the window sets it).
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  // The sheet is on screen: checks unless a status is already there.
  void appear();
  // "Install plugin": the two steps, each line of output into the log.
  void runInstall();
  // Cancel while installing: stops the installation, then checks again.
  void cancelInstall();
  void toggleCommands();
  // Skip, Done, Skip for now: records that the step was shown, then closes.
  void close();
  // The window went away by other means: whatever runs is stopped.
  void windowClosed();

 private:
  void detect();
  void changed();

  Setup setup_;
  std::function<void()> onClose_;
  State state_;
  SheetWork work_{"murla.claude-code"};
  std::shared_ptr<std::stop_source> installStop_;
};

}  // namespace murla::integrations
