#pragma once
// Typing text into another program. The focused program is a FocusTarget
// (on X11 its application id is the WM_CLASS class of the focused window,
// and the window id is kept beside it). A SinkRouter picks the first of its
// InputSinks that accepts the target: the terminal sink for the terminals
// and code editors where an agent's prompt runs (it may press Return after
// the text), else the paste sink. Both deliver through the Paster: the text
// goes on the clipboard and the target's paste chord is posted.
//
// Main queue only, except where a member says otherwise.

#include "core/log.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murla::ports {
class StateModel;
}  // namespace murla::ports

namespace murla::dictation {

struct FocusTarget {
  std::optional<std::string> bundleId;  // the application id: WM_CLASS class on X11
  std::optional<std::string> title;
  std::optional<std::string> axRole;
  std::optional<std::uint32_t> windowId;  // the X window, when known

  // The window that has the keyboard now; only the application id and the
  // window id are filled. Any thread, like the setter below.
  static FocusTarget snapshotFrontmost();
  // Replaces where snapshots come from (tests); unset: X11.
  static void setSnapshotSource(std::function<FocusTarget()> source);

  // Whether text meant for `from` may go to `to`: an unknown application on
  // either side proceeds, a changed one does not; and two known window ids
  // must be the same window.
  static bool isStable(const FocusTarget& from, const FocusTarget& to);
};

// How a program takes a paste from the keyboard.
enum class PasteKeys {
  ctrlV,        // most programs
  ctrlShiftV,   // terminals, where Ctrl+V is a control character
  shiftInsert,  // terminals without a clipboard paste key: from PRIMARY
};

struct TerminalApp {
  std::string_view id;
  PasteKeys keys;
};

// The terminals and code editors an agent's prompt runs in: the macOS ids
// the suites check, then the WM_CLASS classes of Linux terminal emulators
// and editors (exact, case-sensitive).
const std::vector<TerminalApp>& terminalApps();
// The paste chord for an application id: its row's, else Ctrl+V.
PasteKeys pasteKeysFor(const std::optional<std::string>& appId);

// Why a paste typed nothing, and where the text was left instead.
struct PasteRefusal {
  // What stopped it: "the clipboard holds more than 32 MiB, which could
  // not be put back".
  std::string why;
  // The text is in the PRIMARY selection, where a middle click pastes it.
  bool keptInSelection = false;
  bool operator==(const PasteRefusal&) const = default;
};
// Called once, on the main queue, when a paste was refused.
using PasteRefused = std::function<void(const PasteRefusal&)>;

class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual std::string id() const = 0;
  virtual bool canHandle(const FocusTarget& target) const = 0;
  // Hands the text over; what happens later (the paste, a Return) is
  // scheduled on the main queue. An error comes back as its text.
  virtual std::optional<std::string> inject(const std::string& text, bool submit) = 0;
  // The same, and `onRefused` hears of a paste that typed nothing. Sinks
  // that do not paste never call it.
  virtual std::optional<std::string> injectReporting(const std::string& text, bool submit, PasteRefused onRefused) {
    (void)onRefused;
    return inject(text, submit);
  }
};

// Pastes into anything; `submit` is ignored.
class PasteInputSink : public InputSink {
 public:
  std::string id() const override { return "paste"; }
  bool canHandle(const FocusTarget&) const override { return true; }
  std::optional<std::string> inject(const std::string& text, bool submit) override;
  std::optional<std::string> injectReporting(const std::string& text, bool submit, PasteRefused onRefused) override;
};

// Sends text to an agent running in a terminal or editor pane by pasting it;
// Return follows after a short settle only when both the caller and the
// user's auto-submit setting want the prompt sent.
class TerminalAgentSink : public InputSink {
 public:
  static constexpr std::chrono::milliseconds kPasteSettleDelay{80};

  // `autoSubmitSettingEnabled` is asked at each submit (autoSubmitSetting in
  // the program; empty: never submitted). Unset: Paster::paste and Paster::pressReturn.
  explicit TerminalAgentSink(std::function<bool()> autoSubmitSettingEnabled,
                             std::function<void(const std::string&)> pasteImpl = {},
                             std::function<void()> returnImpl = {});

  // The autoSubmitEnabled key of the settings `state` answers, read when
  // asked.
  static std::function<bool()> autoSubmitSetting(std::shared_ptr<const ports::StateModel> state);

  static const std::set<std::string>& terminalBundleIds();
  static bool shouldAutoSubmit(bool callerWantsSubmit, bool settingEnabled) {
    return callerWantsSubmit && settingEnabled;
  }

  std::string id() const override { return "terminal"; }
  bool canHandle(const FocusTarget& target) const override;
  std::optional<std::string> inject(const std::string& text, bool submit) override;
  std::optional<std::string> injectReporting(const std::string& text, bool submit, PasteRefused onRefused) override;

 private:
  std::function<bool()> autoSubmitSettingEnabled_;
  std::function<void(const std::string&, PasteRefused)> pasteImpl_;
  std::function<void()> returnImpl_;
};

class SinkRouter {
 public:
  // At least one sink; the last is the fallback.
  explicit SinkRouter(std::vector<std::shared_ptr<InputSink>> sinks);
  // [terminal, paste], the terminal sink asking `autoSubmitSettingEnabled`.
  static SinkRouter standard(std::function<bool()> autoSubmitSettingEnabled);

  const std::vector<std::shared_ptr<InputSink>>& sinks() const { return sinks_; }
  InputSink& resolve(const FocusTarget& target) const;
  // `onRefused`, when set, hears of a paste that typed nothing.
  std::optional<std::string> inject(const std::string& text, bool submit, const FocusTarget& target,
                                    PasteRefused onRefused = {}) const;
  // Injects through the sink of `recordingStart` unless the focus moved
  // (isStable false): then nothing is typed and the answer is false.
  bool injectIfFocusStable(const std::string& text, bool submit, const FocusTarget& recordingStart,
                           const FocusTarget& frontmostNow) const;

 private:
  std::vector<std::shared_ptr<InputSink>> sinks_;
};

// What puts text on the clipboard and posts the keys; the program installs
// the X11 one. Main queue only.
class PasteBackend {
 public:
  virtual ~PasteBackend() = default;
  // Whether keys can be posted at all (an X server with XTest).
  virtual bool canPostKeys() = 0;
  // Snapshots the clipboard, sets `text`, posts `keys` once the user's
  // modifiers are up, and restores the clipboard once the paste was served
  // or after a short wait. A paste that cannot be made without losing the
  // user's clipboard (or cannot be made at all) types nothing, leaves the
  // text where the user can take it, and says so to `onRefused` (when set).
  virtual void paste(const std::string& text, PasteKeys keys, PasteRefused onRefused) = 0;
  // Presses Return, once the last paste was served; never after a paste
  // nobody took.
  virtual void pressReturn() = 0;
};

struct Paster {
  static void install(std::shared_ptr<PasteBackend> backend);
  static std::shared_ptr<PasteBackend> installed();
  // Pastes into the focused window with its chord. Empty text, or no way to
  // post keys: a line on standard error and the clipboard untouched (the
  // latter is also told to `onRefused`).
  static void paste(const std::string& text, PasteRefused onRefused = {});
  static void pressReturn();
};

}  // namespace murla::dictation
