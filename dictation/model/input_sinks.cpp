/*
 * Carries dictated text into the focused window by pasting it. A router picks a sink by the
 * focused program, the sink hands the text to Paster, and Paster passes it with a key chord to the
 * installed backend. The terminal sink may add a delayed Return, while the plain sink only pastes.
 * One table of programs decides both which sink applies and which chord is pressed.
 */
#include "dictation/model/input_sinks.h"

#include "core/check_recorder.h"
#include "ports/state_model.h"
#include "platform/dispatch.h"
#include "platform/x11_input.h"

#include <mutex>

namespace murla::dictation {

namespace {

// Guards only the snapshot source. The backend slot has no lock; install, paste and pressReturn
// assert the main thread instead.
std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
std::function<FocusTarget()>& snapshotSource() {
  static std::function<FocusTarget()> source;
  return source;
}

std::shared_ptr<PasteBackend>& backendSlot() {
  static std::shared_ptr<PasteBackend> backend;
  return backend;
}

}  // namespace

FocusTarget FocusTarget::snapshotFrontmost() {
  std::function<FocusTarget()> source;
  {
    // The source is copied under the lock and called after it is released, so a source that itself
    // calls setSnapshotSource does not deadlock.
    std::lock_guard lock(sourceMutex());
    source = snapshotSource();
  }
  if (source) return source();
  const platform::X11Window window = platform::x11FocusedWindow();
  FocusTarget target;
  target.bundleId = window.wmClass;
  target.windowId = window.id;
  return target;
}

void FocusTarget::setSnapshotSource(std::function<FocusTarget()> source) {
  std::lock_guard lock(sourceMutex());
  snapshotSource() = std::move(source);
}

bool FocusTarget::isStable(const FocusTarget& from, const FocusTarget& to) {
  // Another window of the same program (a second terminal) is a move too.
  if (from.windowId && to.windowId && *from.windowId != *to.windowId) return false;
  // Reached when the window ids match or one is unknown. A missing program name counts as no move,
  // so only two known, different names fail. Windows 7 and 9 of "kitty" have already failed above;
  // "kitty" with no window id against "Code" fails here.
  if (!from.bundleId || !to.bundleId) return true;
  return *from.bundleId == *to.bundleId;
}

// Adding a row does more than set a chord: the program also becomes one the terminal sink handles
// and the Claude Code adapter detects, so auto-submit can then press Return in it.
const std::vector<TerminalApp>& terminalApps() {
  using K = PasteKeys;
  static const std::vector<TerminalApp> table = {
      // The macOS ids, kept as they are.
      {"com.apple.Terminal", K::ctrlShiftV},
      {"com.googlecode.iterm2", K::ctrlShiftV},
      {"com.mitchellh.ghostty", K::ctrlShiftV},  // also Ghostty's WM_CLASS on Linux
      {"com.microsoft.VSCode", K::ctrlShiftV},
      {"com.vscodium", K::ctrlShiftV},
      {"dev.zed.Zed", K::ctrlShiftV},
      // Linux terminal emulators by WM_CLASS class.
      {"Gnome-terminal", K::ctrlShiftV},
      {"gnome-terminal-server", K::ctrlShiftV},
      {"kgx", K::ctrlShiftV},
      {"konsole", K::ctrlShiftV},
      {"Alacritty", K::ctrlShiftV},
      {"kitty", K::ctrlShiftV},
      {"org.wezfurlong.wezterm", K::ctrlShiftV},
      {"Tilix", K::ctrlShiftV},
      {"Xfce4-terminal", K::ctrlShiftV},
      {"Terminator", K::ctrlShiftV},
      {"Mate-terminal", K::ctrlShiftV},
      {"Lxterminal", K::ctrlShiftV},
      {"st-256color", K::ctrlShiftV},
      {"XTerm", K::shiftInsert},
      {"UXTerm", K::shiftInsert},
      {"URxvt", K::shiftInsert},
      // Code editors: one window holds editor panes and terminal panes and
      // X11 cannot tell which has the caret. The agent runs in the terminal
      // pane, so its chord wins (an editor pane ignores it).
      {"Code", K::ctrlShiftV},
      {"VSCodium", K::ctrlShiftV},
      {"Cursor", K::ctrlShiftV},
      {"Zed", K::ctrlShiftV},
  };
  return table;
}

// Ids are compared exactly, case included. "XTerm" gives shiftInsert, while an unlisted or missing
// id gives ctrlV.
PasteKeys pasteKeysFor(const std::optional<std::string>& appId) {
  if (appId)
    for (const TerminalApp& app : terminalApps())
      if (app.id == *appId) return app.keys;
  return PasteKeys::ctrlV;
}

// ---------------------------------------------------------------------------

std::optional<std::string> PasteInputSink::inject(const std::string& text, bool submit) {
  MURLA_ASSERT_MAIN_THREAD();
  return injectReporting(text, submit, {});
}

// The submit flag is ignored, so this sink never presses Return. The empty result does not mean
// the text arrived; a refusal is reported through onRefused.
std::optional<std::string> PasteInputSink::injectReporting(const std::string& text, bool, PasteRefused onRefused) {
  MURLA_ASSERT_MAIN_THREAD();
  Paster::paste(text, std::move(onRefused));
  return std::nullopt;
}

namespace {

// A supplied paste function takes only the text, so onRefused is dropped and never called on that
// path.
std::function<void(const std::string&, PasteRefused)> pasteWith(std::function<void(const std::string&)> impl) {
  if (impl) return [impl = std::move(impl)](const std::string& t, PasteRefused) { impl(t); };
  return [](const std::string& t, PasteRefused onRefused) { Paster::paste(t, std::move(onRefused)); };
}

}  // namespace

TerminalAgentSink::TerminalAgentSink(std::function<bool()> autoSubmitSettingEnabled,
                                     std::function<void(const std::string&)> pasteImpl,
                                     std::function<void()> returnImpl)
    : autoSubmitSettingEnabled_(std::move(autoSubmitSettingEnabled)),
      pasteImpl_(pasteWith(std::move(pasteImpl))),
      returnImpl_(returnImpl ? std::move(returnImpl) : [] { Paster::pressReturn(); }) {}

// Returns a question rather than a value: the state is read at each call, so a changed setting
// applies to the next injection. The closure shares ownership of the state model.
std::function<bool()> TerminalAgentSink::autoSubmitSetting(std::shared_ptr<const ports::StateModel> state) {
  return [state = std::move(state)] { return state->state().autoSubmitEnabled; };
}

const std::set<std::string>& TerminalAgentSink::terminalBundleIds() {
  static const std::set<std::string> ids = [] {
    std::set<std::string> s;
    for (const TerminalApp& app : terminalApps()) s.insert(std::string(app.id));
    return s;
  }();
  return ids;
}

bool TerminalAgentSink::canHandle(const FocusTarget& target) const {
  return target.bundleId && terminalBundleIds().count(*target.bundleId) > 0;
}

std::optional<std::string> TerminalAgentSink::inject(const std::string& text, bool submit) {
  MURLA_ASSERT_MAIN_THREAD();
  return injectReporting(text, submit, {});
}

std::optional<std::string> TerminalAgentSink::injectReporting(const std::string& text, bool submit,
                                                              PasteRefused onRefused) {
  MURLA_ASSERT_MAIN_THREAD();
  // An unset function counts as the setting being off.
  const bool setting = autoSubmitSettingEnabled_ && autoSubmitSettingEnabled_();
  pasteImpl_(text, std::move(onRefused));
  // Return waits for kPasteSettleDelay on the main queue instead of following at once, because the
  // paste is only requested above and the window still has to take the text in.
  if (shouldAutoSubmit(submit, setting)) platform::postMainAfter(kPasteSettleDelay, returnImpl_);
  return std::nullopt;
}

// ---------------------------------------------------------------------------

SinkRouter::SinkRouter(std::vector<std::shared_ptr<InputSink>> sinks) : sinks_(std::move(sinks)) {
  // Keeps the list from ever being empty, which resolve() needs for its back() fallback.
  if (sinks_.empty()) sinks_.push_back(std::make_shared<PasteInputSink>());
}

// Order matters: the first sink that accepts wins and the last is the fallback, so the terminal
// sink goes ahead of the plain one. RemoteInjectTarget also takes the front sink as its terminal
// sink.
SinkRouter SinkRouter::standard(std::function<bool()> autoSubmitSettingEnabled) {
  return SinkRouter({std::make_shared<TerminalAgentSink>(std::move(autoSubmitSettingEnabled)),
                     std::make_shared<PasteInputSink>()});
}

InputSink& SinkRouter::resolve(const FocusTarget& target) const {
  for (const auto& sink : sinks_)
    if (sink->canHandle(target)) return *sink;
  // The last sink is used even though its canHandle has just declined the target.
  return *sinks_.back();
}

std::optional<std::string> SinkRouter::inject(const std::string& text, bool submit, const FocusTarget& target,
                                              PasteRefused onRefused) const {
  MURLA_ASSERT_MAIN_THREAD();
  return resolve(target).injectReporting(text, submit, std::move(onRefused));
}

bool SinkRouter::injectIfFocusStable(const std::string& text, bool submit, const FocusTarget& recordingStart,
                                     const FocusTarget& frontmostNow) const {
  MURLA_ASSERT_MAIN_THREAD();
  if (!FocusTarget::isStable(recordingStart, frontmostNow)) {
    selftest::writeStderrLine("[sink-router] focus moved (" + recordingStart.bundleId.value_or("nil") + " -> " +
                              frontmostNow.bundleId.value_or("nil") + "); inject bailed");
    return false;
  }
  // The sink follows the program focused when recording began, but Paster takes its own snapshot
  // for the chord. True means the text was handed to a sink, not that it was typed.
  resolve(recordingStart).inject(text, submit);
  return true;
}

// ---------------------------------------------------------------------------

void Paster::install(std::shared_ptr<PasteBackend> backend) {
  MURLA_ASSERT_MAIN_THREAD();
  backendSlot() = std::move(backend);
}
std::shared_ptr<PasteBackend> Paster::installed() { return backendSlot(); }

void Paster::paste(const std::string& text, PasteRefused onRefused) {
  MURLA_ASSERT_MAIN_THREAD();
  // Empty text ends here without calling onRefused.
  if (text.empty()) {
    selftest::writeStderrLine("[paster] paste called with empty text; skipping");
    return;
  }
  // The local copy keeps the backend alive through the call even if another is installed
  // meanwhile.
  const auto backend = backendSlot();
  if (!backend || !backend->canPostKeys()) {
    selftest::writeStderrLine(
        "[paster] no X server with XTest to type into (a Wayland window cannot be typed into); paste was dropped");
    // friendlyDictationError looks for "xtest" in an error that says "text not typed", so
    // rewording this reason can change the message a pill shows.
    if (onRefused) onRefused({"there is no X server with XTest to type into", false});
    return;
  }
  // The chord is chosen from the focus at this moment, not from the target the router resolved.
  backend->paste(text, pasteKeysFor(FocusTarget::snapshotFrontmost().bundleId), std::move(onRefused));
}

void Paster::pressReturn() {
  MURLA_ASSERT_MAIN_THREAD();
  const auto backend = backendSlot();
  if (!backend || !backend->canPostKeys()) {
    selftest::writeStderrLine("[paster] no X server with XTest to type into; Return was dropped");
    return;
  }
  backend->pressReturn();
}

}  // namespace murla::dictation
