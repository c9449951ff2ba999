/*
 * Tries a hot key by really installing it, either until it is pressed or time runs out, or just
 * long enough to learn whether it can be had. A trial's press and timeout callbacks both carry the
 * generation they were made for, and whichever arrives first ends the trial and so disarms the
 * other. The picker's Save and Test are wired to this at the end.
 */
#include "dictation/model/hotkey_trial.h"

#include "core/json.h"
#include "core/log.h"
#include "platform/dispatch.h"

namespace murla::dictation {

using keys::HotkeyConfig;
using keys::KeyMonitors;

HotkeyTrial::HotkeyTrial(KeyMonitors& monitors)
    : monitors_(monitors), self_(std::make_shared<HotkeyTrial*>(this)) {}

HotkeyTrial::~HotkeyTrial() {
  cancel();
  *self_ = nullptr;
}

// Raising the generation disarms callbacks already queued, which cannot be taken back. With a
// trial started at generation 5, cancelling makes it 6, and its timer later finds 5 and does
// nothing.
void HotkeyTrial::cancel() {
  ++generation_;
  if (controller_) controller_->teardown();
  controller_.reset();
}

void HotkeyTrial::run(const HotkeyConfig& config, std::chrono::milliseconds limit, std::function<void()> onFire,
                      std::function<void()> onTimeout, std::function<void(const std::string&)> onError) {
  MURLA_ASSERT_MAIN_THREAD();
  cancel();
  auto controller = std::make_unique<DictationHotkeyController>(config, monitors_);
  // The failed controller is never stored, so isRunning() stays false and no timer is started.
  if (const std::optional<std::string> why = controller->lastInitError()) {
    controller->teardown();
    if (onError) onError(*why);
    return;
  }
  const std::uint64_t generation = generation_;
  std::weak_ptr<HotkeyTrial*> weak = self_;
  // Runs `then` once, when this trial is still the running one.
  auto ending = [weak, generation](std::function<void()> then) {
    // The cell behind self_ is held weakly and also nulled by the destructor, so a callback that
    // outlives the trial returns here.
    return [weak, generation, then = std::move(then)] {
      auto self = weak.lock();
      if (!self || !*self || (**self).generation_ != generation) return;
      (**self).cancel();
      // Called last, after the trial has ended, so the callback may start another run or destroy
      // the trial.
      if (then) then();
    };
  };
  auto fire = ending(std::move(onFire));
  controller->onActivate = [fire] {
    // Ends the trial on a later turn: the controller is still inside its
    // own press handler here.
    platform::postMain(fire);
    return true;
  };
  controller_ = std::move(controller);
  platform::postMainAfter(limit, ending(std::move(onTimeout)));
}

std::optional<std::string> HotkeyTrial::installationProblem(const HotkeyConfig& config, KeyMonitors& monitors) {
  DictationHotkeyController controller(config, monitors);
  std::optional<std::string> problem = controller.lastInitError();
  controller.teardown();
  return problem;
}

void ownPickerWithStore(HotkeyPicker& picker, ports::DefaultsStore& store, HotkeyTrial& trial,
                        KeyMonitors& monitors, SavedKeyAppliers appliers) {
  picker.setOnSave([&picker, &store, &trial, &monitors, appliers = std::move(appliers)](
                       const HotkeyConfig& config, ports::HotkeyTarget target) {
    trial.cancel();  // a test still listening would hold the key being checked
    const bool speak = target == ports::HotkeyTarget::speak;
    // Stored before the check, so a key that cannot be installed remains the saved one while the
    // picker shows the problem.
    config.save(store, speak ? HotkeyConfig::speakStorageKey : HotkeyConfig::dictationStorageKey);
    const SavedKeyApplier& apply = speak ? appliers.speak : appliers.dictation;
    // A feature that listens checks by installing; otherwise a trial install
    // says whether the key could be had.
    const std::optional<std::string> problem =
        apply ? apply(config) : HotkeyTrial::installationProblem(config, monitors);
    if (!problem) return;
    Log::shared()->child({{"class", "HotkeyPicker"}})
        ->warn("saved hot key cannot be installed",
               {{"feature", speak ? "speak" : "dictation"}, {"key", config.binding.displayLabel()},
                {"error", *problem}});
    picker.showSaveProblem(*problem);
  });
  picker.setOnRunTest([&trial](const HotkeyConfig& config, std::function<void()> onFire,
                               std::function<void()> onTimeout, std::function<void(const std::string&)> onError) {
    trial.run(config, HotkeyTrial::kDefaultLimit, std::move(onFire), std::move(onTimeout), std::move(onError));
  });
}

}  // namespace murla::dictation
