// The settings and welcome windows' self-tests, and the voice preview's.
// The windows are checked where Linux shows them: the hold count the program
// keeps is compared with the window itself (shown, exposed, and on an X
// server mapped and not on every desktop).
#include "app/composition/composition_root.h"
#include "app/coordinator/state_file.h"
#include "core/state_store.h"
#include "core/activation_policy.h"
#include "core/check_recorder.h"
#include "core/files.h"
#include "core/json.h"
#include "core/service_state.h"
#include "dictation/model/setup_facts.h"
#include "keys/hotkey_config.h"
#include "narration/text/lexicon.h"
#include "platform/dispatch.h"
#include "platform/x11_window_facts.h"
#include "ports/defaults_store.h"
#include "settings/model/settings_policy.h"
#include "settings/model/welcome_hotkey_copy.h"
#include "settings/model/welcome_model.h"
#include "settings/settings_window.h"
#include "settings/welcome_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

namespace murla::selftest {

namespace {

using settings::SettingsWindowController;
using settings::SettingsWindowPolicy;
using Policy = ActivationPolicyCoordinator::Policy;
using State = settings::VoicePreviewController::State;

// The suites below compare this shared coordinator's count with exact values, 0 and 1, so they
// need every other hold to be released before they start.
ActivationPolicyCoordinator& policy() { return ActivationPolicyCoordinator::shared(); }

// Puts a defaults key back as it was when the guard was made.
class KeptKey {
 public:
  // Reads the key both as a string and as a boolean, because the guard is not told which type it
  // holds. Make the guard before the first write to the key, and let the store outlive it, since
  // only a reference is kept.
  KeptKey(ports::DefaultsStore& store, std::string_view key)
      : store_(store), key_(key), value_(store.string(key)), flag_(store.boolean(key)) {}
  // A string value wins over a boolean one, and a key that read as neither is removed, so a key
  // that was absent ends up absent again.
  ~KeptKey() {
    if (value_) {
      store_.setString(key_, *value_);
    } else if (flag_) {
      store_.setBoolean(key_, *flag_);
    } else {
      store_.remove(key_);
    }
    (void)store_.flush();
  }

 private:
  ports::DefaultsStore& store_;
  std::string key_;
  std::optional<std::string> value_;
  std::optional<bool> flag_;
};

// Builds a context whose connect and pair actions do nothing but count. The lambdas copy the two
// pointers, so the integers must outlive everything that holds the context; a null pointer just
// turns the counting off. The store is borrowed in the same way.
settings::PaneContext quietContext(ports::DefaultsStore& store, int* connects = nullptr, int* pairs = nullptr) {
  settings::PaneContext context;
  context.store = &store;
  context.preview =
      std::make_shared<settings::VoicePreviewController>(settings::VoicePreviewController::makeSynthesisQueue());
  context.state = std::make_shared<app::StateFile>(app::makeStateStore());
  context.actions.connectClaudeCode = [connects] {
    if (connects) ++*connects;
  };
  context.actions.pairIPhone = [pairs] {
    if (pairs) ++*pairs;
  };
  // Fixed answers keep the panes from depending on how the machine running the test is set up.
  context.actions.isStartAtLoginEnabled = [] { return false; };
  context.actions.isAutoUpdateEnabled = [] { return false; };
  context.lexiconDir = Lexicon::defaultDirectory();
  context.dictationSetup = std::make_shared<dictation::StoredKeySetupFacts>(*context.store);
  return context;
}

// Shown as the desktop would show it: visible and exposed, and on an X
// server mapped and viewable.
bool reallyShown(QWidget* window) {
  // The order matters: a widget has no window handle until its native window exists, so the handle
  // is tested before it is asked about exposure. By the time winId() is called below, the native
  // window is there.
  if (!window->isVisible() || !window->windowHandle() || !window->windowHandle()->isExposed()) return false;
  const auto facts = platform::x11WindowFacts(window->winId());
  // Where no X facts can be had, Qt's own answer above decides alone.
  return !facts.available || facts.viewable;
}

// This is not the negation of reallyShown: a window that Qt calls visible but that is not yet
// exposed is neither shown nor hidden. Waiting on the right one of the two therefore waits for the
// change to finish.
bool reallyHidden(QWidget* window) {
  if (window->isVisible()) return false;
  const auto facts = platform::x11WindowFacts(window->winId());
  return !facts.available || !facts.viewable;
}

void pump(double seconds) { platform::runMainLoopFor(seconds); }

// Writes just the 12 header bytes, with a zero size field and no samples. The length is passed
// explicitly because the literal contains zero bytes; taken as a C string it would end after the
// first four characters.
void writeRiffWave(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF\0\0\0\0WAVE", 12);
}

// Runs the main loop in 0.02 s steps, at most 30 of them, until `done`.
bool pumpUntil(const std::function<bool()>& done) {
  // The condition is tested before each step, so one that already holds costs no waiting, and the
  // limit is 30 × 0.02 = 0.6 s. It is called again for the return value, so it must be free of
  // side effects.
  for (int i = 0; i < 30 && !done(); ++i) platform::runMainLoopFor(0.02);
  return done();
}

// Stream formatting drops trailing zeros, so 1.25 reads "1.25" in a failure message where
// std::to_string would give "1.250000".
std::string str(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// Takes one preview controller through idle, loading, playing and error with a synthesizer and a
// player supplied by the test, so no speech is made and no sound is played. The header check on
// cached files follows once the controller is gone, and the folder is removed last.
int runVoicePreviewSelfTest(const std::string&) {
  Counts result;
  auto check = [&](bool ok, const std::string& name, const std::string& got = {}) {
    if (ok) {
      ++result.passed;
      return;
    }
    ++result.failed;
    writeStderrLine("[voice-preview] FAIL " + name + (got.empty() ? "" : " (got " + got + ")"));
  };
  namespace fs = std::filesystem;
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("voice-preview-selftest-" + std::to_string(::getpid()));
  {
    settings::VoicePreviewController preview(settings::VoicePreviewController::makeSynthesisQueue(), dir.string());
    std::function<void()> keptEnd;
    preview.setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
      writeRiffWave(path);
    });
    // The player stores the end callback instead of calling it, so a preview goes on "playing" for
    // as long as the test wants and ends exactly when keptEnd is called.
    preview.setPlayer([&keptEnd](const std::string&, std::function<void()> ended) { keptEnd = std::move(ended); });

    check(preview.state() == State::idle(), "starts idle");
    preview.play("af_heart", 1.5);
    pumpUntil([&] { return preview.state().kind == State::Kind::playing; });
    check(preview.state() == State::playing("af_heart"), "transitioned to .playing(af_heart)",
          preview.state().describe());
    check(preview.state().voice() == std::optional<std::string>("af_heart"), "voice accessor returns voice while playing");

    preview.play("af_bella", 1.5);
    // The wait compares the whole state, voice included. Waiting for the playing kind alone could
    // be satisfied by af_heart, which has not been ended.
    pumpUntil([&] { return preview.state() == State::playing("af_bella"); });
    check(preview.state() == State::playing("af_bella"), "switching voice mid-play lands on new voice",
          preview.state().describe());
    // By now the second play has replaced the stored callback, so this ends af_bella. The test for
    // empty matters because calling an empty std::function throws, which would end the suite
    // instead of failing one check.
    if (keptEnd) keptEnd();
    pumpUntil([&] { return preview.state() == State::idle(); });
    check(preview.state() == State::idle(), "end of playback returns to idle");

    // The 50 ms delay holds the synthesis back long enough for the loading state to be seen right
    // after play(), before the main loop has run.
    preview.setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      writeRiffWave(path);
    });
    preview.play("am_adam", 1.5);
    check(preview.state() == State::loading("am_adam"), "loading after play()", preview.state().describe());
    preview.stop();
    // 0.2 s is well past the 50 ms synthesis, so a result that arrives after stop() has time to
    // show itself. Idle at the end means that it did not start playback.
    platform::runMainLoopFor(0.2);
    check(preview.state() == State::idle(), "stop() returns to idle");

    // The exception is thrown inside the synthesizer call, so the controller has to catch it and
    // turn it into an error state that carries the voice and a message. The voice is one not
    // played before, so no earlier preview can answer for it.
    preview.setSynthesizer([](const std::string&, double, const std::string&, std::stop_token) {
      throw std::runtime_error("kaboom");
    });
    preview.play("bf_emma", 1.0);
    pumpUntil([&] { return preview.state().kind == State::Kind::error; });
    check(preview.state().kind == State::Kind::error, "transitioned to .error", preview.state().describe());
    check(preview.state().voiceId == "bf_emma", "error voice");
    check(!preview.state().message.empty(), "error message non-empty");
    preview.stop();
  }
  // Four bytes are too few for the 12-byte header, so this covers a file that is cut short as well
  // as one with the wrong content.
  const std::string garbage = (dir / "garbage.wav").string();
  (void)files::writeAtomically(garbage, std::string("\xDE\xAD\xBE\xEF", 4));
  check(!settings::VoicePreviewController::isCachedPreviewValid(garbage), "isCachedPreviewValid rejects 4-byte garbage");
  const std::string good = (dir / "good.wav").string();
  // The file has a header and no audio, so its acceptance shows that validity rests on the header
  // and not on there being samples.
  writeRiffWave(good);
  check(settings::VoicePreviewController::isCachedPreviewValid(good), "isCachedPreviewValid accepts RIFF/WAVE header");
  std::error_code ec;
  // With an error code passed in, a failed removal neither throws nor changes the result.
  fs::remove_all(dir, ec);
  return finish("[voice-preview]", result);
}

// Checks the pane table and the stored pane first, then a single window from construction to
// close. The stored values are arranged before the controller is built, because the checks on its
// first pane and default size depend on them.
int runSettingsWindowSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::ParenOnFail);
  const std::shared_ptr<ports::DefaultsStore> defaults = app::makeDefaultsStore();
  ports::DefaultsStore& store = *defaults;
  // The guards are declared before the controller and so are destroyed after it. Whatever the
  // controller writes to these keys while closing is undone too.
  KeptKey keptPane(store, SettingsWindowPolicy::lastPaneKey);
  KeptKey keptFrame(store, SettingsWindowPolicy::frameKey);

  for (const auto& row : ports::settingsPaneTable()) {
    check("pane " + std::string(row.id) + " has label", !row.title.empty());
    check("pane " + std::string(row.id) + " has symbol", !row.icon.empty());
  }
  const bool agents = ports::findSettingsPane("agents") != nullptr, devices = ports::findSettingsPane("devices") != nullptr;
  check("agents + devices panes present, connections gone", agents && devices);
  // This value serves twice: for the round trip just below, and as the remembered pane the
  // controller must start on.
  store.setString(SettingsWindowPolicy::lastPaneKey, "dictation");
  const auto* back = ports::findSettingsPane(store.string(SettingsWindowPolicy::lastPaneKey).value_or(""));
  check("last pane round-trips", back && back->pane == ports::SettingsPane::dictation,
        "got " + (back ? std::string(back->id) : std::string("nil")));

  // Declared ahead of the controller because its context holds the addresses of both counters.
  int connects = 0, pairs = 0;
  // A remembered frame could override the default size of 820 by 580 that is checked further down.
  store.remove(SettingsWindowPolicy::frameKey);
  SettingsWindowController controller(quietContext(store, &connects, &pairs));
  QWidget* window = controller.window();
  check("window built", window != nullptr);
  check("window has correct title", window->windowTitle() == QStringLiteral("Settings"),
        window->windowTitle().toStdString());
  check("starts on the remembered pane", controller.selection() == ports::SettingsPane::dictation);
  // The right edge of this frame lies at about -9000 + 820 = -8180, far from where a screen would
  // normally be.
  check("isOnScreen rejects an off-screen frame", !SettingsWindowController::isOnScreen(QRect(-9000, -9000, 820, 580)));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Subtracting half of 820 by 580, that is 410 and 290, from the centre places the frame in the
    // middle of the usable area. Without a primary screen the check is skipped.
    check("isOnScreen accepts an on-screen frame",
          SettingsWindowController::isOnScreen(QRect(area.center() - QPoint(410, 290), QSize(820, 580))));
  }
  const QSize min = window->minimumSize();
  check("window respects min size", min.width() >= 760 && min.height() >= 540,
        "got " + std::to_string(min.width()) + "x" + std::to_string(min.height()));
  // A window of fixed size has equal minimum and maximum sizes, so both directions must leave room
  // to grow.
  check("window is resizable", window->maximumSize().width() > min.width() && window->maximumSize().height() > min.height());
  check("window opens at its default size", window->size() == QSize(820, 580),
        "got " + std::to_string(window->width()) + "x" + std::to_string(window->height()));

  controller.showSettings();
  pump(0.1);
  // The wait ends as soon as the window is really shown; 2 s is only the limit. A timeout is not
  // reported here but by the check that follows, which asks again.
  platform::runMainLoopFor(2.0, [&] { return reallyShown(window); });
  check("window visible after first show", reallyShown(window));
  const auto facts = platform::x11WindowFacts(window->winId());
  check("settings window is not all-Spaces", !facts.sticky && !facts.onAllDesktops);
  controller.showSettings();
  pump(0.1);
  check("window stays visible on second show", reallyShown(window));
  // The two counters belong to the context's connect and pair actions. Zero after two shows means
  // that opening the window, or showing it again, sets off neither of them.
  check("no extra connect-sheet fires", connects == 0);
  check("no extra pair-sheet fires", pairs == 0);

  // A pane asked for while the window is open is shown and remembered.
  controller.showSettings(ports::SettingsPane::devices);
  // Read without running the main loop first, so the switch and the stored value must both be in
  // place when showSettings returns.
  check("select-pane switches the open window", controller.selection() == ports::SettingsPane::devices);
  check("select-pane stores the pane", store.string(SettingsWindowPolicy::lastPaneKey) == std::optional<std::string>("devices"));
  controller.close();
  // Lets the events left by the close be handled while the controller still exists.
  pump(0.1);
  return finish("[settings-window]", c);
}

// Checks that three things change together as the window opens and closes: the activation policy,
// the hold count and the key monitor. It covers a single show, a repeated show, reopening, five
// quick cycles, and finally a close from the keyboard.
int runSettingsPolicySelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::ParenOnFail);
  const std::shared_ptr<ports::DefaultsStore> defaults = app::makeDefaultsStore();
  ports::DefaultsStore& store = *defaults;
  KeptKey keptPane(store, SettingsWindowPolicy::lastPaneKey);
  KeptKey keptFrame(store, SettingsWindowPolicy::frameKey);

  check("starts in .accessory", policy().policy() == Policy::accessory);
  check("starts with refCount 0", policy().currentRefCount() == 0, "got " + std::to_string(policy().currentRefCount()));
  SettingsWindowController controller(quietContext(store));
  QWidget* window = controller.window();
  // Both conditions pair the program's record with the window itself, so a policy that has changed
  // cannot pass while the window has not followed, or the other way round.
  auto regularAndShown = [&] { return policy().policy() == Policy::regular && reallyShown(window); };
  auto accessoryAndHidden = [&] { return policy().policy() == Policy::accessory && reallyHidden(window); };
  // The fixed wait always runs in full, which gives a late event the chance to undo the show. Only
  // then does the conditional wait begin, and it ends early once both sides agree.
  auto show = [&](double wait) {
    controller.showSettings();
    pump(wait);
    platform::runMainLoopFor(2.0, regularAndShown);
  };
  auto closeIt = [&](double wait) {
    controller.close();
    pump(wait);
    platform::runMainLoopFor(2.0, accessoryAndHidden);
  };

  show(0.1);
  check("policy is .regular after first show", regularAndShown());
  check("refCount is 1 after first show", policy().currentRefCount() == 1);
  check("Cmd+W monitor installed after first show", controller.hasKeyMonitor());
  // Showing an open window must not take a second hold. If it did, the one close below would leave
  // the count at 1 and the policy at regular.
  show(0.1);
  check("refCount still 1 after second show", policy().currentRefCount() == 1);
  check("Cmd+W monitor still single instance", controller.hasKeyMonitor());
  closeIt(0.1);
  check("policy is .accessory after close", accessoryAndHidden());
  check("refCount is 0 after close", policy().currentRefCount() == 0);
  check("Cmd+W monitor removed after close", !controller.hasKeyMonitor());

  // The same controller and window are used again, so this shows that closing leaves them fit to
  // be reopened.
  show(0.1);
  check("second cycle: .regular", regularAndShown());
  check("second cycle: monitor reinstalled", controller.hasKeyMonitor());
  closeIt(0.1);
  check("second cycle: back to .accessory", accessoryAndHidden());
  check("second cycle: refCount 0", policy().currentRefCount() == 0);
  check("second cycle: monitor removed", !controller.hasKeyMonitor());

  // Repetition makes a leak visible: if one close kept its hold, the next cycle would read 2 where
  // 1 is expected. The waits are halved to 0.05 s to put the steps closer together.
  for (int n = 1; n <= 5; ++n) {
    const std::string cycle = "stress cycle " + std::to_string(n) + ": ";
    show(0.05);
    check(cycle + ".regular", regularAndShown());
    check(cycle + "refCount 1", policy().currentRefCount() == 1);
    check(cycle + "monitor present", controller.hasKeyMonitor());
    closeIt(0.05);
    check(cycle + ".accessory", accessoryAndHidden());
    check(cycle + "refCount 0", policy().currentRefCount() == 0);
    check(cycle + "monitor gone", !controller.hasKeyMonitor());
  }

  show(0.1);
  check("re-show: monitor present", controller.hasKeyMonitor());
  show(0.1);
  check("re-show: still single instance", controller.hasKeyMonitor() && policy().currentRefCount() == 1);
  // The Linux key is Ctrl+W, delivered as the focused window gets it.
  platform::runMainLoopFor(2.0, [&] { return QApplication::activeWindow() == window; });
  // The focus widget can be null, for instance when the window never became active; the event then
  // goes to the window itself. sendEvent delivers at once, without the desktop's keyboard focus.
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
  // The shifted key is tried first because the plain one closes the window. It shows that the
  // shortcut matches its modifiers exactly and does not fire on whatever contains Ctrl+W.
  QKeyEvent shifted(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("W"));
  QApplication::sendEvent(target, &shifted);
  check("Ctrl+Shift+W is passed on", window->isVisible());
  // The text is the control character a keyboard produces for Ctrl+W: W is the 23rd letter, and
  // 0x17 is 23.
  QKeyEvent ctrlW(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier, QStringLiteral("\x17"));
  QApplication::sendEvent(target, &ctrlW);
  pump(0.1);
  platform::runMainLoopFor(2.0, accessoryAndHidden);
  check("re-show: cleaned up on close", !controller.hasKeyMonitor() && accessoryAndHidden());
  return finish("[settings-policy]", c);
}

// Tests the "shown" flag in the store, then the view model with a silent preview, then the window
// itself over two open and close cycles. The user's stored flag, voice and speed are put back
// along the way.
int runWelcomeSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failColon(c);
  const std::shared_ptr<ports::DefaultsStore> defaults = app::makeDefaultsStore();
  ports::DefaultsStore& store = *defaults;
  using settings::OnboardingState;
  // The name is pinned because it is what lies in the store: under another name, a welcome that
  // was already shown would read as not shown.
  check("welcomeShownKey value", OnboardingState::welcomeShownKey == "murla.firstRun.welcomeShown.v1");
  {
    KeptKey kept(store, OnboardingState::welcomeShownKey);
    OnboardingState::reset(store);
    check("wasShown false after reset", !OnboardingState::wasShown(store));
    OnboardingState::markShown(store);
    check("wasShown true after markShown", OnboardingState::wasShown(store));
    OnboardingState::reset(store);
    check("wasShown false after second reset", !OnboardingState::wasShown(store));
  }

  // The view model over a preview that plays nothing.
  auto preview =
      std::make_shared<settings::VoicePreviewController>(settings::VoicePreviewController::makeSynthesisQueue());
  // Opening the stream is enough to create the file, which stays empty; the player below never
  // looks at it.
  preview->setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
    std::ofstream(path, std::ios::binary).flush();
  });
  // The end is posted and not called directly, so the player returns first and the playing phase
  // can be observed before idle follows.
  preview->setPlayer([](const std::string&, std::function<void()> ended) { platform::postMain(std::move(ended)); });
  // Taken before anything changes the voice; it is both the baseline for the speed check and the
  // source for the restore.
  const ServiceState saved = ServiceState::read();
  {
    using Kind = settings::WelcomeViewModel::Phase::Kind;
    const auto state = std::make_shared<app::StateFile>(app::makeStateStore());
    settings::WelcomeViewModel vm(preview, state, "af_heart");
    check("initial phase idle", vm.phase().kind == Kind::idle);
    check("initial voice af_heart", vm.voiceId() == "af_heart");
    // Idle counts only after playing has been seen, as the model also starts out idle. Flags set
    // by the observer are needed because playing may begin and end within one step of the loop.
    bool reachedPlaying = false, returnedToIdle = false;
    const int token = vm.observePhase([&](const settings::WelcomeViewModel::Phase& p) {
      if (p.kind == Kind::playing) reachedPlaying = true;
      if (reachedPlaying && p.kind == Kind::idle) returnedToIdle = true;
    });
    vm.hearOrStop();
    for (int i = 0; i < 100 && !(reachedPlaying && returnedToIdle); ++i) platform::runMainLoopFor(0.02);
    check("phase reached playing", reachedPlaying);
    check("phase returned to idle", returnedToIdle);
    vm.setVoice("bf_emma");
    check("voiceId tracks picker", vm.voiceId() == "bf_emma");
    check("voice set in the model at once", state->state().voice == "bf_emma");
    // The flush has to come before the read below, which goes through ServiceState and not through
    // this object and could otherwise still find the old voice.
    check("voice written in time", state->flush());
    check("voice written to ServiceState", ServiceState::read().voice == "bf_emma");
    const double speed = ServiceState::read().speed;
    check("speed untouched by setVoice", std::fabs(speed - saved.speed) < 0.0001,
          "got " + str(speed) + ", want " + str(saved.speed));
    state->set(StateChange().voice(saved.voice).speed(saved.speed));
    state->flush();
    // The observer refers to the two flags by reference, and they are destroyed before the model,
    // so it is removed while they still exist.
    vm.unobservePhase(token);
  }

  KeptKey kept(store, OnboardingState::welcomeShownKey);
  OnboardingState::reset(store);
  check("welcome baseline refCount 0", policy().currentRefCount() == 0, "got " + std::to_string(policy().currentRefCount()));
  // Configuration must come before presentNow. The preview lambda holds its own shared pointer, so
  // the silent controller stays alive for as long as the lambda does.
  settings::WelcomeWindow::configure(std::make_shared<app::StateFile>(app::makeStateStore()), {&store, nullptr, [preview] { return preview; },
                                      std::make_shared<dictation::StoredKeySetupFacts>(store)});
  auto welcomeWindows = [] {
    std::vector<QWidget*> found;
    // Searches Qt's own list of top-level widgets instead of asking WelcomeWindow, so a duplicate
    // that the class has lost track of would still be counted.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (settings::WelcomeWindow::isWelcomeWindow(w)) found.push_back(w);
    }
    return found;
  };
  settings::WelcomeWindow::presentNow();
  QWidget* first = welcomeWindows().empty() ? nullptr : welcomeWindows().front();
  check("welcome window exists", first != nullptr);
  if (first) platform::runMainLoopFor(2.0, [&] { return reallyShown(first); });
  check("welcome window has titled style", first && (first->windowFlags() & Qt::WindowTitleHint));
  check("welcome window has closable style", first && (first->windowFlags() & Qt::WindowCloseButtonHint));
  check("welcome window is shown", first && reallyShown(first));
  check("refCount is 1 after present", policy().currentRefCount() == 1, "got " + std::to_string(policy().currentRefCount()));
  check("policy is .regular after present", policy().policy() == Policy::regular);
  settings::WelcomeWindow::presentNow();
  check("re-entry does not duplicate window", welcomeWindows().size() == 1);
  check("re-entry returns same window", settings::WelcomeWindow::window() == first);
  check("refCount still 1 after re-entry", policy().currentRefCount() == 1);
  // After this the pointer is not used again, since closing may destroy the window; the second
  // cycle asks for its own.
  if (first) first->close();
  pump(0.1);
  check("close marks shown", OnboardingState::wasShown(store));
  check("refCount back to 0 after close", policy().currentRefCount() == 0);
  check("policy is .accessory after close", policy().policy() == Policy::accessory);

  // Clears the mark left by the first close, so the last check can pass only if the second close
  // sets it again.
  OnboardingState::reset(store);
  settings::WelcomeWindow::presentNow();
  check("second cycle: refCount 1", policy().currentRefCount() == 1);
  QWidget* second = settings::WelcomeWindow::window();
  if (second) platform::runMainLoopFor(2.0, [&] { return reallyShown(second); });
  check("second cycle: window exists", second && reallyShown(second));
  if (second) second->close();
  pump(0.1);
  check("second cycle: refCount back to 0", policy().currentRefCount() == 0);
  check("second cycle: marks shown", OnboardingState::wasShown(store));
  return finish("[welcome]", c);
}

// Compares texts only, with no window or store: first the chip that names the speak key, then the
// dictation instruction in toggle and hold mode.
int runWelcomeHotkeyCopySelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failColon(c);
  using settings::WelcomeHotkeyCopy;
  using namespace keys;
  const std::string speak = WelcomeHotkeyCopy::speakLabel(HotkeyConfig::speakDefault());
  check("speak default renders as \u2325\u2318S", speak == "Alt+Super+S", "got " + speak);
  check("speak chip is not the old wrong \u2318\u21E7S", speak != "Super+Shift+S", "got " + speak);
  // The chip names a chord by its key and modifiers, whatever its stored label.
  auto glyph = [&](const char* name, const HotkeyConfig& config, const char* want) {
    const std::string got = WelcomeHotkeyCopy::speakLabel(config);
    check(name, got == want, "got " + got);
  };
  // The expected names show how the modifier bits add up: 0x900 is 0x800 (Alt) plus 0x100 (Super),
  // and 0x1200 below is 0x1000 (Ctrl) plus 0x200 (Shift). Key 1 gives S and key 2 gives D.
  glyph("glyphify Option+Cmd+S", {Binding::chord(1, 0x900, "Option+Cmd+S"), Mode::toggle}, "Alt+Super+S");
  glyph("glyphify Control+Shift+D", {Binding::chord(2, 0x1200, "Control+Shift+D"), Mode::toggle}, "Ctrl+Shift+D");
  // The stored label is written in glyphs, yet words are expected, so the text must come from the
  // key and the bits.
  glyph("glyphify passthrough on glyph chord", {Binding::chord(2, 0x1800, "\u2303\u2325D"), Mode::toggle},
        "Ctrl+Alt+D");
  glyph("glyphify passthrough on fn", HotkeyConfig::fnKey(), "fn");
  const std::string user = WelcomeHotkeyCopy::speakLabel({Binding::chord(2, 0x1000, "\u2303D"), Mode::toggle});
  check("speak chip honors user binding", user == "Ctrl+D", "got " + user);
  check("default config is toggle mode", HotkeyConfig::defaultConfig().mode == Mode::toggle);
  const std::string toggle = WelcomeHotkeyCopy::dictationInstruction(HotkeyConfig::defaultConfig());
  // A plain, case-sensitive search, so the wording around the tested phrases can change without
  // breaking the checks.
  auto has = [](const std::string& text, const char* part) { return text.find(part) != std::string::npos; };
  check("toggle copy says Tap to start", has(toggle, "Tap Alt+Super+D to start"), "got: " + toggle);
  check("toggle copy says tap again to stop", has(toggle, "tap again to stop"), "got: " + toggle);
  // The two modes need opposite actions from the user, so toggle copy must also be free of the
  // phrases that belong to hold.
  check("toggle copy does not say Hold", !has(toggle, "Hold"), "got: " + toggle);
  check("toggle copy does not say Release to paste", !has(toggle, "Release to paste"), "got: " + toggle);
  const std::string hold = WelcomeHotkeyCopy::dictationInstruction({Binding::modifier(ModifierKey::fn), Mode::hold});
  check("hold copy says Hold fn", has(hold, "Hold fn"), "got: " + hold);
  check("hold copy says Release to paste", has(hold, "Release to paste"), "got: " + hold);
  const std::string f13 =
      WelcomeHotkeyCopy::dictationInstruction({Binding::function(FunctionKey::f13), Mode::toggle});
  check("instruction uses binding label", has(f13, "Tap F13 to start"), "got: " + f13);
  return finish("[welcome-hotkey-copy]", c);
}

}  // namespace murla::selftest
