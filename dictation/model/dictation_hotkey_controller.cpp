/*
 * Gets a monitor for a function key, a chord or the Fn key from KeyMonitors and turns what it
 * reports into start and stop calls. install() picks the monitor by the binding and hands it
 * callbacks to press() and release(), which decide from the mode and the active flag whether to
 * call the owner.
 */
#include "dictation/model/dictation_hotkey_controller.h"

#include "platform/dispatch.h"

namespace murla::dictation {

using keys::Binding;
using keys::Chord;
using keys::HotkeyConfig;
using keys::KeyMonitors;
using keys::Mode;
using keys::heardInX11WindowsOnly;
using keys::kFnUnavailable;

DictationHotkeyController::DictationHotkeyController(HotkeyConfig config, KeyMonitors& monitors)
    : config_(std::move(config)), monitors_(monitors), self_(std::make_shared<DictationHotkeyController*>(this)) {
  install();
}

// Clearing the shared cell matters to a callback that has already locked it: it then finds null
// instead of a destroyed controller.
DictationHotkeyController::~DictationHotkeyController() {
  teardown();
  *self_ = nullptr;
}

void DictationHotkeyController::apply(const HotkeyConfig& config) {
  MURLA_ASSERT_MAIN_THREAD();
  // After a failed install monitor_ is null, so applying the same configuration tries again.
  if (config == config_ && monitor_) return;
  teardown();
  config_ = config;
  // The flag is dropped without calling onDeactivate, so an owner that is recording must end that
  // itself.
  active_ = false;
  install();
}

void DictationHotkeyController::teardown() {
  if (monitor_) monitor_->stop();
  monitor_.reset();
}

void DictationHotkeyController::install() {
  lastInitError_.reset();
  std::weak_ptr<DictationHotkeyController*> weak = self_;
  auto call = [weak](void (DictationHotkeyController::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock(); self && *self) ((**self).*method)();
    };
  };
  const Binding& b = config_.binding;
  std::string why;
  if (b.isFunction()) {
    const std::string label = b.label();
    monitor_ = monitors_.functionKey(b.functionKey(), call(&DictationHotkeyController::press),
                                     call(&DictationHotkeyController::release), &why);
    if (!monitor_)
      lastInitError_ = "Could not register " + label + " listener" + (why.empty() ? "" : ": " + why);
    else if (!monitors_.keysHeardInEveryWindow())
      lastInitError_ = heardInX11WindowsOnly(label);
  } else if (b.isChord()) {
    const Chord& c = b.chordValue();
    monitor_ = monitors_.chord(c.keyCode, c.modifiers, call(&DictationHotkeyController::press), &why);
    if (!monitor_) lastInitError_ = "Could not register " + b.displayLabel() + " (" + (why.empty() ? "refused" : why) + ")";
  } else {
    monitor_ = monitors_.fnKey(call(&DictationHotkeyController::press), call(&DictationHotkeyController::release),
                               &why);
    if (!monitor_) lastInitError_ = why.empty() ? std::string(kFnUnavailable) : why;
  }
}

void DictationHotkeyController::press() {
  // A chord reports no release, so it toggles whatever mode is stored.
  const bool hold = config_.mode == Mode::hold && config_.binding.supportsHoldMode();
  if (active_ && hold) return;
  if (active_) {
    active_ = false;
    if (onDeactivate) onDeactivate();
    return;
  }
  // Set before the call, so isActive() is already true inside onActivate; a refusal takes it back.
  active_ = true;
  if (onActivate && !onActivate()) active_ = false;
}

void DictationHotkeyController::release() {
  const bool hold = config_.mode == Mode::hold && config_.binding.supportsHoldMode();
  // After setActive(false) during a hold, the later release ends here and onDeactivate is not
  // called a second time.
  if (!hold || !active_) return;
  active_ = false;
  if (onDeactivate) onDeactivate();
}

}  // namespace murla::dictation
