#pragma once
// The picker's Test and the check after its Save: a hot-key configuration
// installed on its own for a short while. An installation error (a chord
// another program holds, fn, keys of other windows unheard) is reported at
// once in the installer's words; otherwise the first activation fires, and silence until the limit
// times out. Main queue only.

#include "dictation/model/dictation_hotkey_controller.h"
#include "dictation/model/hotkey_recorder.h"
#include "ports/defaults_store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::dictation {

class HotkeyTrial {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{5000};

  explicit HotkeyTrial(keys::KeyMonitors& monitors = keys::KeyMonitors::system());
  ~HotkeyTrial();
  HotkeyTrial(const HotkeyTrial&) = delete;
  HotkeyTrial& operator=(const HotkeyTrial&) = delete;

  // Ends a trial still running (its callbacks are not called), then starts
  // one for `config`. Exactly one callback runs, on the main queue; onError
  // runs before run() returns.
  void run(const keys::HotkeyConfig& config, std::chrono::milliseconds limit, std::function<void()> onFire,
           std::function<void()> onTimeout, std::function<void(const std::string&)> onError);
  // Ends the running trial without calling anything.
  void cancel();
  bool isRunning() const { return controller_ != nullptr; }

  // Why `config` cannot be installed here; nothing when it can. The key is
  // held only for the check.
  static std::optional<std::string> installationProblem(const keys::HotkeyConfig& config,
                                                        keys::KeyMonitors& monitors = keys::KeyMonitors::system());

 private:
  keys::KeyMonitors& monitors_;
  std::unique_ptr<DictationHotkeyController> controller_;
  std::uint64_t generation_ = 0;  // tells a late timer from the running trial
  // Callbacks handed out hold this weakly.
  std::shared_ptr<HotkeyTrial*> self_;
};

// Installs a saved key in the feature that listens for it and answers why it
// could not, or nothing.
using SavedKeyApplier = std::function<std::optional<std::string>(const keys::HotkeyConfig&)>;

// What listens for each feature's key now; an empty one means nothing does
// yet, and a saved key is only checked.
struct SavedKeyAppliers {
  SavedKeyApplier dictation;
  SavedKeyApplier speak;
};

// The picker's owner: Save stores the configuration under its feature's key,
// hands it to the feature's applier (or, with none, checks that it could be
// installed here) and brings the picker back with the reason when it cannot
// be installed; Test runs `trial` with the default limit. `store`, `trial`
// and `monitors` must outlive the picker's use of its callbacks.
void ownPickerWithStore(HotkeyPicker& picker, ports::DefaultsStore& store, HotkeyTrial& trial,
                        keys::KeyMonitors& monitors = keys::KeyMonitors::system(), SavedKeyAppliers appliers = {});

}  // namespace murla::dictation
