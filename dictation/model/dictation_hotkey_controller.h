#pragma once
// Installs the monitor a hot-key configuration needs and turns its presses
// and releases into activate and deactivate calls by the mode: hold starts
// on the press and stops on the release; toggle starts and stops on
// alternate presses. A chord reports presses only, so it always toggles.
// Main queue only.

#include "keys/hotkey_config.h"
#include "keys/key_monitors.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::dictation {

class DictationHotkeyController {
 public:
  explicit DictationHotkeyController(keys::HotkeyConfig config,
                                     keys::KeyMonitors& monitors = keys::KeyMonitors::system());
  ~DictationHotkeyController();
  DictationHotkeyController(const DictationHotkeyController&) = delete;
  DictationHotkeyController& operator=(const DictationHotkeyController&) = delete;

  // Called when the key says start. The answer says whether the owner
  // started: a refusal leaves the controller inactive, so the next press
  // asks again instead of only clearing a flag.
  std::function<bool()> onActivate;
  std::function<void()> onDeactivate;

  const keys::HotkeyConfig& config() const { return config_; }
  // Why the installed configuration is not fully working; nothing when it is.
  const std::optional<std::string>& lastInitError() const { return lastInitError_; }
  bool isActive() const { return active_; }
  // Whether a monitor or chord is installed.
  bool isInstalled() const { return monitor_ != nullptr; }

  // Installs `config` when it differs from the installed one, or when
  // nothing is installed (after teardown()); an equal configuration that is
  // installed keeps its monitor, error and active flag.
  void apply(const keys::HotkeyConfig& config);
  // Removes the monitor; apply() installs again.
  void teardown();

  // The owner's state changed on its own (a recording ended elsewhere): the
  // next press acts from there.
  void setActive(bool active) { active_ = active; }

 private:
  void install();
  void press();
  void release();

  keys::HotkeyConfig config_;
  keys::KeyMonitors& monitors_;
  std::unique_ptr<keys::KeyMonitor> monitor_;
  bool active_ = false;
  std::optional<std::string> lastInitError_;
  // Callbacks handed to monitors hold this weakly.
  std::shared_ptr<DictationHotkeyController*> self_;
};

}  // namespace murla::dictation
