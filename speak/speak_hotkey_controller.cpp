/*
 * Turns one key binding into a live listener and passes its presses to onActivate. The constructor
 * and later changes both go through apply(), which drops the old listener, saves the configuration
 * and asks the monitors for a new one. When none comes back, the reason is kept and logged.
 */
#include "speak/speak_hotkey_controller.h"

#include "core/json.h"
#include "core/log.h"
#include "platform/dispatch.h"

namespace murla::speak {

using keys::Binding;
using keys::Chord;
using keys::HotkeyConfig;
using keys::KeyMonitors;
using keys::kFnUnavailable;

SpeakHotkeyController::SpeakHotkeyController(HotkeyConfig config, ports::DefaultsStore& store, KeyMonitors& monitors)
    : config_(std::move(config)), store_(store), monitors_(monitors),
      self_(std::make_shared<SpeakHotkeyController*>(this)) {
  apply(config_);
}

SpeakHotkeyController::~SpeakHotkeyController() {
  // After the listener has stopped, the cell behind self_ is nulled, so a callback that still
  // holds it finds no controller to call.
  teardown();
  *self_ = nullptr;
}

void SpeakHotkeyController::teardown() {
  if (monitor_) monitor_->stop();
  monitor_.reset();
}

void SpeakHotkeyController::press() {
  if (onActivate) onActivate();
}

void SpeakHotkeyController::apply(const HotkeyConfig& config) {
  MURLA_ASSERT_MAIN_THREAD();
  teardown();
  // The constructor passes config_ itself, so this can be a self-assignment; the code below reads
  // only config_.
  config_ = config;
  config_.save(store_, HotkeyConfig::speakStorageKey);
  lastInitError_.reset();

  std::weak_ptr<SpeakHotkeyController*> weak = self_;
  auto onPress = [weak] {
    // Two checks: the cell may be gone, or present but already nulled by the destructor.
    if (auto self = weak.lock(); self && *self) (*self)->press();
  };
  auto nothing = [] {};
  const Binding& b = config_.binding;
  std::string why;
  if (b.isFunction()) {
    monitor_ = monitors_.functionKey(b.functionKey(), onPress, nothing, &why);
    if (!monitor_) lastInitError_ = "Could not register " + b.label() + " listener" + (why.empty() ? "" : ": " + why);
  } else if (b.isChord()) {
    const Chord& c = b.chordValue();
    monitor_ = monitors_.chord(c.keyCode, c.modifiers, onPress, &why);
    if (!monitor_) lastInitError_ = "Could not register " + b.displayLabel() + " (" + (why.empty() ? "refused" : why) + ")";
  } else {
    monitor_ = monitors_.fnKey(onPress, nothing, &why);
    if (!monitor_) lastInitError_ = why.empty() ? std::string(kFnUnavailable) : why;
  }
  if (lastInitError_) {
    Log::shared()
        ->child({{"class", "SpeakHotkeyController"}})
        ->warn("speak hot key inactive", {{"detail", *lastInitError_}});
  }
}

}  // namespace murla::speak
