/*
 * Turns a key choice into a running listener, or into null with the reason in whyNot.
 * KeyMonitors::system() hands out the one factory: a function key goes by its key code to a
 * platform KeyWatch, a chord goes through the key table to a GlobalHotkey, and fn ends at once
 * with kFnUnavailable. The monitor that comes back owns the platform object it wraps, so the
 * listener lasts no longer than the caller holds the monitor.
 */
#include "keys/key_monitors.h"

#include "keys/key_table.h"
#include "platform/global_hotkey.h"
#include "platform/key_watch.h"

#include <unistd.h>

namespace murla::keys {

namespace {

// The ! counts as a use of write's result; a bare cast to void does not quiet GCC's unused-result
// warning.
void writeStderr(std::string_view line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); }

class WatchMonitor final : public KeyMonitor {
 public:
  explicit WatchMonitor(std::unique_ptr<platform::KeyWatch> watch) : watch_(std::move(watch)) {}
  void stop() override { watch_->stop(); }

 private:
  std::unique_ptr<platform::KeyWatch> watch_;
};

class ChordMonitor final : public KeyMonitor {
 public:
  explicit ChordMonitor(std::unique_ptr<platform::GlobalHotkey> hotkey) : hotkey_(std::move(hotkey)) {}
  void stop() override { hotkey_->unregister(); }

 private:
  std::unique_ptr<platform::GlobalHotkey> hotkey_;
};

class X11Monitors final : public KeyMonitors {
 public:
  std::unique_ptr<KeyMonitor> fnKey(Action onDown, Action onUp, std::string* whyNot) override {
    return FnKeyMonitor::create(std::move(onDown), std::move(onUp), true, whyNot);
  }
  std::unique_ptr<KeyMonitor> functionKey(FunctionKey key, Action onDown, Action onUp, std::string* whyNot) override {
    // The key leaves here as its stored code and create() looks it up again, so row() and
    // functionKeyFromCode() must agree on that code.
    return FunctionKeyMonitor::create(row(key).keyCode, std::move(onDown), std::move(onUp), whyNot);
  }
  std::unique_ptr<KeyMonitor> chord(std::uint32_t keyCode, std::uint32_t modifiers, Action onPress,
                                    std::string* whyNot) override {
    const auto chord = chordFor(keyCode, modifiers);
    if (!chord) {
      if (whyNot) *whyNot = "no such key";
      return nullptr;
    }
    // The HotkeyPress is dropped here, since an Action takes no arguments.
    auto hotkey = platform::GlobalHotkey::create(
        *chord, [onPress = std::move(onPress)](const platform::HotkeyPress&) { onPress(); }, whyNot);
    if (!hotkey) return nullptr;
    return std::make_unique<ChordMonitor>(std::move(hotkey));
  }
  // The keys:: prefix picks the free function; the bare name would find this member and call
  // itself without end.
  bool keysHeardInEveryWindow() override { return keys::keysHeardInEveryWindow(); }
};

}  // namespace

std::string heardInX11WindowsOnly(const std::string& keyLabel) {
  return "the " + keyLabel +
         " key is heard only while an X11 window has the focus (Wayland); log in to an X11 session to use it "
         "everywhere";
}

bool keysHeardInEveryWindow() { return platform::keyListening() == platform::KeyListening::available; }

KeyMonitors& KeyMonitors::system() {
  static X11Monitors* monitors = new X11Monitors();  // stateless; lives for the process
  return *monitors;
}

std::unique_ptr<KeyMonitor> FnKeyMonitor::create(KeyMonitors::Action, KeyMonitors::Action, bool,
                                                 std::string* whyNot) {
  if (whyNot) *whyNot = std::string(kFnUnavailable);
  return nullptr;
}

std::unique_ptr<KeyMonitor> FunctionKeyMonitor::create(std::uint32_t keyCode, KeyMonitors::Action onDown,
                                                       KeyMonitors::Action onUp, std::string* whyNot) {
  const auto key = functionKeyFromCode(keyCode);
  if (!key) {
    if (whyNot) *whyNot = "not one of F13-F19";
    return nullptr;
  }
  auto watch = platform::KeyWatch::create(std::string(row(*key).xkbName), std::move(onDown), std::move(onUp), whyNot);
  if (!watch) return nullptr;
  // Asked after the null check, so a watch that could not be made prints no notice about a key
  // that will never fire.
  if (!keysHeardInEveryWindow())
    writeStderr(
        "[fkey-monitor] keys pressed in other windows cannot be heard in this session (Wayland); the chosen "
        "function key fires only while an X11 window has the focus.\n");
  return std::make_unique<WatchMonitor>(std::move(watch));
}

}  // namespace murla::keys
