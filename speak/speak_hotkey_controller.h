#pragma once
// The speak-selection hot key: installs the listener its configuration
// needs (a chord, one of F13-F19, or fn, which Linux cannot see) and calls
// onActivate on every press, whatever the mode: releases do nothing. Each
// applied configuration is saved, so the stored one is always the one in
// effect. Main queue only.

#include "keys/hotkey_config.h"
#include "keys/key_monitors.h"
#include "ports/defaults_store.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::speak {

class SpeakHotkeyController {
 public:
  // Applies `config` at once.
  SpeakHotkeyController(keys::HotkeyConfig config, ports::DefaultsStore& store,
                        keys::KeyMonitors& monitors = keys::KeyMonitors::system());
  ~SpeakHotkeyController();
  SpeakHotkeyController(const SpeakHotkeyController&) = delete;
  SpeakHotkeyController& operator=(const SpeakHotkeyController&) = delete;

  // What a press does; presses before it is set do nothing.
  std::function<void()> onActivate;

  const keys::HotkeyConfig& config() const { return config_; }
  bool isInstalled() const { return monitor_ != nullptr; }
  // Why the last applied configuration has no listener, or is heard only
  // in part; nothing when it works.
  const std::optional<std::string>& lastInitError() const { return lastInitError_; }

  // Removes the current listener, stores and saves `config`, and installs
  // its listener. A listener that cannot be made leaves the key inactive
  // (the reason in lastInitError(), and a warning in the log).
  void apply(const keys::HotkeyConfig& config);
  // Removes the listener; a second call does nothing.
  void teardown();

 private:
  void press();

  keys::HotkeyConfig config_;
  ports::DefaultsStore& store_;
  keys::KeyMonitors& monitors_;
  std::unique_ptr<keys::KeyMonitor> monitor_;
  std::optional<std::string> lastInitError_;
  // Callbacks handed to monitors hold this weakly.
  std::shared_ptr<SpeakHotkeyController*> self_;
};

}  // namespace murla::speak
