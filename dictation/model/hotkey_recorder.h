#pragma once
// What the hot-key picker records and the contract its window implements.
//
// A key press becomes a binding: F13-F19 alone become a function-key
// binding (recognised by the key's XKB name, since a stock keymap gives
// them other symbols); a key held with Super, Ctrl, Alt or Shift becomes a
// chord stored as a Mac key code and Carbon mask, labelled with the Mac
// glyphs the stored form keeps ("⌃⌥⇧⌘" then the key); anything else is
// not a binding and recording goes on. fn never arrives on Linux.

#include "keys/hotkey_config.h"
#include "ports/dictation_control.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace murla::dictation {

struct RecordedKey {
  std::uint32_t keysym = 0;  // the key's unshifted X key symbol
  std::string xkbName;       // its XKB name ("FK13"), empty when unknown
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
};

std::optional<keys::Binding> bindingForKey(const RecordedKey& key);

// The hot-key picker as its owner sees it. It applies nothing itself: Save
// hands the configuration and its feature to onSave, Test runs through
// onRunTest. Main queue only.
class HotkeyPicker {
 public:
  using SaveHandler = std::function<void(const keys::HotkeyConfig&, ports::HotkeyTarget)>;
  // (configuration, fired, timed out, failed with a message)
  using TestHandler = std::function<void(const keys::HotkeyConfig&, std::function<void()>, std::function<void()>,
                                         std::function<void(const std::string&)>)>;

  virtual ~HotkeyPicker() = default;
  virtual void setOnSave(SaveHandler handler) = 0;
  virtual void setOnRunTest(TestHandler handler) = 0;
  // Loads the stored configuration of `target`, discarding unsaved edits,
  // and records again.
  virtual void setTarget(ports::HotkeyTarget target) = 0;
  virtual void show() = 0;
  // What the owner found wrong with the configuration just saved (a chord
  // another program holds, a key that cannot be heard here): the window
  // comes back with it in its note.
  virtual void showSaveProblem(const std::string& message) = 0;
};

}  // namespace murla::dictation
