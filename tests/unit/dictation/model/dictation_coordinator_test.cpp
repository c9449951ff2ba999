// Dictation's state machine over a microphone, a recogniser, a focus and a
// hot key of the test's own: what a transcript becomes, and what a refused
// or failed step leaves behind.
#include "dictation/model/dictation_coordinator.h"

#include "dictation/model/friendly_error.h"

#include "core/json.h"
#include "core/service_state.h"

#include "tests/unit/keys/fake_key_monitors.h"
#include "tests/unit/test_support.h"

#include "menubar/model/menu_model.h"
#include "platform/dispatch.h"
#include "tests/unit/memory_defaults_store.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/store_state_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace murla::dictation {

using keys::Binding;
using keys::FakeMonitors;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;
using keys::kFnUnavailable;
namespace {

using DictState = ports::DictationState;
namespace fs = std::filesystem;

using test_support::ScopedEnv;

// A microphone that records nothing real. The counters are atomic so that a test can read them
// whichever thread calls start() and stop().
struct ScriptedMic final : Microphone {
  std::atomic<int> starts{0}, stops{0};
  // Handed back by each start() until a test resets it; empty means the recording starts. A failed
  // start is counted in `starts` as well.
  std::optional<CaptureError> failure;
  bool keepWarm() const override { return false; }
  std::optional<CaptureError> warmUp() override { return std::nullopt; }
  std::optional<CaptureError> start() override {
    ++starts;
    return failure;
  }
  // The same bytes come back from each stop(), so one microphone serves several dictations in a
  // row.
  std::string pcm = std::string(6400, '\0');
  std::string stop() override {
    ++stops;
    return pcm;
  }
  void setOnLengthCap(std::function<void()>) override {}
};

// Ignores the audio it is given and answers with `text` as it stands at the end of the delay, so a
// test picks the transcript by setting a field, even after the coordinator is made.
struct ScriptedRecognizer final : SpeechRecognizer {
  std::string text;
  std::chrono::milliseconds delay{0};
  std::string_view id() const override { return "test"; }
  bool isOnDevice() const override { return true; }
  bool supportsStreaming() const override { return false; }
  Transcription transcribe(std::string_view, const std::optional<std::string>&) override {
    // Blocks the calling thread, which is how a test makes the transcription outlast the timeout.
    std::this_thread::sleep_for(delay);
    return {text, std::nullopt};
  }
};

// Fills in only the program and the window; the other fields keep their defaults. Two targets with
// one program and different ids stand for two windows of that program.
FocusTarget focusedWindow(const char* app, std::uint32_t id) {
  FocusTarget t;
  t.bundleId = app;
  t.windowId = id;
  return t;
}

// Each test sets the fields below, calls make(), then presses keys and turns the main loop. The
// lambdas in make() read `model`, `typing`, `sound`, `focus`, `voice` and `stt` when they are
// called, so changing these later takes effect on a live coordinator. `mic`, `timeout`,
// `settings`, `realRecognizer` and `voiceFromSettings` are read once in make() and must be set
// before it.
class DictationFlow : public ::testing::Test {
 protected:
  // Stored before any coordinator exists, so make() starts with F13 as a toggle. A test that wants
  // another key saves over this before it calls make().
  void SetUp() override {
    HotkeyConfig{Binding::function(FunctionKey::f13), Mode::toggle}.save(*defaults,
                                                                          HotkeyConfig::dictationStorageKey);
  }
  // With `recognizer` false the factory returns null and an error text, as when the program is
  // missing. The coordinator gets the address of `keys`, so the fixture has to outlive it.
  std::shared_ptr<DictationCoordinator> make(bool recognizer = true) {
    DictationCoordinator::Parts p;
    p.monitors = &keys;
    p.mic = mic;
    // Left unset for a real recogniser, so that the coordinator looks for whisper-cli by itself.
    if (!realRecognizer)
      p.makeRecognizer = [this, recognizer](std::string* error) -> std::shared_ptr<SpeechRecognizer> {
        if (recognizer) return stt;
        *error = "binaryNotFound(\"/nowhere\")";
        return nullptr;
      };
    p.hasModel = [this] { return model; };
    p.modelPath = [] { return std::string("/models/m.bin"); };
    p.canTypeIntoWindows = [this] { return typing; };
    p.microphone = [this] { return sound; };
    p.focus = [this] { return focus; };
    // Nothing is typed anywhere. The text, its target and the refusal callback are kept under the
    // same index in `typed` and `refusals`, and a test plays the refusing window by calling the
    // callback later.
    p.inject = [this](const std::string& text, const FocusTarget& target, PasteRefused onRefused) {
      typed.emplace_back(text, target);
      refusals.push_back(std::move(onRefused));
    };
    // Left unset when the settings are to decide; otherwise this function would answer in their
    // place.
    if (!voiceFromSettings) p.voiceCommandsEnabled = [this] { return voice; };
    p.transcriptionTimeout = timeout;
    auto d = DictationCoordinator::create(settings, defaults, p);
    // Both callbacks are attached before start(), so a state reported while starting is recorded
    // too.
    d->onStateChange = [this](const DictState& s) { states.push_back(s); };
    d->onVoiceCommand = [this](ports::VoiceCommand c) { commands.push_back(c); };
    d->start();
    return d;
  }
  // One press and one more press (toggle), then the outcome.
  void dictate(DictationCoordinator& d) {
    keys.down();
    // The second press has to find a running recording, or it would not be the one that stops it.
    platform::runMainLoopFor(5, [&] { return d.state().isRecording(); });
    // Marks where this dictation's later states begin. On a second dictation with the same
    // coordinator `states` already holds recording, transcribing, idle and the new recording, so
    // the mark is 4 and the old transcribing at index 1 is not counted.
    const std::size_t mark = states.size();
    keys.down();
    platform::runMainLoopFor(10, [&] {
      // Not being in transcription is also true before it has begun, so the wait asks for both: a
      // transcribing state seen since the mark, and a current state that has left it. The outcome
      // may be idle or an error.
      bool transcribed = false;
      for (std::size_t i = mark; i < states.size(); ++i) transcribed |= states[i].isTranscribing();
      return transcribed && !d.state().isTranscribing();
    });
  }

  FakeMonitors keys;
  std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  std::shared_ptr<ScriptedMic> mic = std::make_shared<ScriptedMic>();
  std::shared_ptr<ScriptedRecognizer> stt = std::make_shared<ScriptedRecognizer>();
  bool model = true;
  bool realRecognizer = false;  // whisper-cli where dictation looks for it
  bool voice = true;
  bool typing = true;
  SetupFact sound{true, "The sound server's default input records"};
  FocusTarget focus = focusedWindow("XTerm", 5);
  std::chrono::milliseconds timeout{30000};
  std::vector<std::pair<std::string, FocusTarget>> typed;
  std::vector<PasteRefused> refusals;  // one per typed text
  // Grows across all coordinators a test makes; a test that checks indexes or the count clears it
  // first.
  std::vector<DictState> states;
  std::vector<ports::VoiceCommand> commands;
  // The shared settings dictation is handed; with `voiceFromSettings` its
  // voice commands switch is theirs rather than `voice`.
  std::shared_ptr<const ports::StateModel> settings =
      std::make_shared<test_support::StoreStateModel>(std::make_shared<test_support::MemoryStateStore>());
  bool voiceFromSettings = false;
};

// Settings as the service's model gives them: what was set last, whatever
// the file says.
struct SettingsNow final : ports::StateModel {
  ServiceState now;
  ServiceState state() const override { return now; }
  // Ignored: the test writes `now` directly, and state() returns whatever it holds at that moment.
  void set(const StateChange&) override {}
};

TEST_F(DictationFlow, TranscriptBecomesTextCommandOrNothing) {
  // An empty `typed` or `command` means that this outcome must not happen.
  struct Row {
    std::string heard;
    bool voice;
    std::optional<std::string> typed;
    std::optional<ports::VoiceCommand> command;
  };
  // Surrounding space is trimmed, and a transcript that is only space or only a bracketed note
  // gives nothing. "Skip." counts as the command despite its capital and full stop, but only as
  // the whole transcript: "skip the boring part" is typed, and so is "skip" with the switch off.
  const std::vector<Row> rows = {
      {"  hello world \n", true, "hello world", std::nullopt},
      {"   \n ", true, std::nullopt, std::nullopt},
      {"[BLANK_AUDIO]", true, std::nullopt, std::nullopt},
      {" [ Music ] ", true, std::nullopt, std::nullopt},
      {"Skip.", true, std::nullopt, ports::VoiceCommand::skip},
      {"skip", false, "skip", std::nullopt},
      {"skip the boring part", true, "skip the boring part", std::nullopt},
  };
  for (const Row& r : rows) {
    // The rows share one fixture, so what the row before recorded has to go before the indexes and
    // counts below mean anything.
    typed.clear();
    commands.clear();
    states.clear();
    stt->text = r.heard;
    voice = r.voice;
    auto d = make();
    dictate(*d);
    EXPECT_TRUE(d->state().isIdle()) << r.heard;
    // Stops the test before it reads indexes that do not exist. The exact count further down then
    // rules out an extra state between or after the three.
    ASSERT_GE(states.size(), 3u);
    EXPECT_TRUE(states[0].isRecording());
    EXPECT_TRUE(states[1].isTranscribing());
    EXPECT_EQ(states.size(), 3u);
    if (r.typed) {
      ASSERT_EQ(typed.size(), 1u) << r.heard;
      EXPECT_EQ(typed[0].first, *r.typed);
      // The text is aimed at the window that had the focus, number 5 in the fixture.
      EXPECT_EQ(typed[0].second.windowId, std::optional<std::uint32_t>(5));
    } else {
      EXPECT_TRUE(typed.empty()) << r.heard;
    }
    EXPECT_EQ(commands.empty(), !r.command) << r.heard;
    if (r.command && !commands.empty()) {
      EXPECT_EQ(commands[0], *r.command);
    }
  }
}

// The voice commands switch is the settings' dictation is handed (in the
// program, the service's model of the state file), asked at each
// transcript: a switch changed between two dictations acts at the second.
TEST_F(DictationFlow, VoiceCommandsFollowTheSettingsHandedInAtEachTranscript) {
  auto now = std::make_shared<SettingsNow>();
  // Has to come before make(), which hands this pointer on. The test keeps `now` as well and
  // changes the settings through it while the coordinator lives.
  settings = now;
  voiceFromSettings = true;
  // The file says otherwise: what it says is not what the settings say.
  fs::create_directories(fs::path(ServiceState::path()).parent_path());
  // The file says on while the settings will say off. If the file were consulted, the first
  // "Skip." would become a command and the checks after the first dictation would fail.
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [](Json& o) { o["voiceCommandsEnabled"] = true; }));
  stt->text = "Skip.";
  auto d = make();
  now->now.voiceCommandsEnabled = false;
  dictate(*d);
  ASSERT_EQ(typed.size(), 1u) << "switched off: the words are typed";
  EXPECT_EQ(typed[0].first, "Skip.");
  EXPECT_TRUE(commands.empty());
  now->now.voiceCommandsEnabled = true;
  dictate(*d);
  // `typed` is not cleared in between, so a count still at 1 means the second "Skip." was not
  // typed.
  EXPECT_EQ(typed.size(), 1u);
  EXPECT_EQ(commands, std::vector<ports::VoiceCommand>{ports::VoiceCommand::skip}) << "switched on: a command";
}

TEST_F(DictationFlow, ARefusedPasteShowsWhyAndWhereTheTextIsUnlessANewRecordingHasThePill) {
  stt->text = "a long thought";
  auto d = make();
  dictate(*d);
  ASSERT_EQ(refusals.size(), 1u);
  ASSERT_TRUE(d->state().isIdle());
  // Called directly, as the paste would on being refused. With true as the second member, the
  // message ends by saying that the text is in the middle-click selection.
  refusals[0]({"the clipboard holds more than 32 MiB, which could not be put back", true});
  EXPECT_TRUE(d->state().isIdle()) << "said on the main queue's next turn, after the idle of this one";
  platform::runMainLoopFor(10, [&] { return !d->state().isIdle(); });
  const std::string said =
      "Text not typed: the clipboard holds more than 32 MiB, which could not be put back. It is in the middle-click "
      "selection.";
  EXPECT_EQ(d->state(), DictState::error(said));
  // The long message stays in the state, and the short title and hint are derived from that same
  // string, so rewording the message can break this mapping.
  EXPECT_EQ(friendlyDictationError(said), (FriendlyError{"Clipboard too large", "Middle-click to paste it"}));

  // A refusal that comes while the next recording runs leaves its pill be.
  keys.down();
  platform::runMainLoopFor(5, [&] { return d->state().isRecording(); });
  refusals[0]({"the clipboard could not be saved (its owner did not answer in full within 300 ms)", false});
  // The refusal is shown only on a later turn of the main loop. Checking at once would pass even
  // if it went on to replace the recording.
  platform::runMainLoopFor(0.3);
  EXPECT_TRUE(d->state().isRecording());
}

TEST_F(DictationFlow, FocusThatMovedDropsTheTranscript) {
  stt->text = "meant for the terminal";
  auto d = make();
  keys.down();
  platform::runMainLoopFor(5, [&] { return d->state().isRecording(); });
  // Changed between the two presses: the recording began over window 5 and ends over window 6. The
  // program is the same, so comparing programs alone would let the text through.
  focus = focusedWindow("XTerm", 6);  // another window of the same program
  keys.down();
  platform::runMainLoopFor(10, [&] { return d->state().isIdle(); });
  EXPECT_TRUE(typed.empty());
}

TEST_F(DictationFlow, MissingModelRefusesAndTheNextPressAsksAgain) {
  model = false;
  auto d = make();
  keys.down();
  // Checked without turning the main loop: the refusal is already in the state when the press
  // returns, and the microphone has not been started.
  EXPECT_EQ(d->state(), DictState::error("Whisper model not downloaded"));
  EXPECT_EQ(mic->starts, 0);
  model = true;
  stt->text = "now it works";
  dictate(*d);  // a refused press left the toggle ready to start
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].first, "now it works");
}

TEST_F(DictationFlow, MicrophoneFailureIsAnErrorAndKeepsTheToggleInStep) {
  mic->failure = CaptureError{CaptureError::Kind::engineFailed, "no microphone found"};
  auto d = make();
  keys.down();
  // Unlike a missing model, a failed start is waited for on the main loop rather than expected at
  // once.
  platform::runMainLoopFor(5, [&] { return !d->state().isIdle(); });
  EXPECT_EQ(d->state(), DictState::error("engineFailed(\"no microphone found\")"));
  mic->failure.reset();
  stt->text = "once more, please";
  dictate(*d);
  // Had the toggle stayed active after the failure, the first press in dictate() would have
  // counted as a stop, and nothing would have been typed.
  EXPECT_EQ(typed.size(), 1u);
}

TEST_F(DictationFlow, RecogniserIsMadeEvenWhenTheHotKeyCannotBeHeard) {
  // fn cannot be seen on Linux: the key fails, dictation must not be dead.
  HotkeyConfig::fnKey().save(*defaults, HotkeyConfig::dictationStorageKey);
  auto d = make();
  EXPECT_EQ(d->state(), DictState::error(std::string(kFnUnavailable)));
  // The state carries the key's error, while the recogniser has none of its own; the two are kept
  // apart.
  EXPECT_FALSE(d->engineInitError());
  // A key that can be heard clears the error without a new coordinator. This one is in hold mode,
  // so the release below ends the recording, not a second press.
  d->applyHotkey(HotkeyConfig{Binding::function(FunctionKey::f14), Mode::hold});
  EXPECT_TRUE(d->state().isIdle());
  stt->text = "works after picking a key";
  keys.down();
  platform::runMainLoopFor(5, [&] { return d->state().isRecording(); });
  keys.up();
  platform::runMainLoopFor(10, [&] { return d->state().isIdle(); });
  EXPECT_EQ(typed.size(), 1u);
}

TEST_F(DictationFlow, NoRecogniserIsAnErrorSaidInWords) {
  auto d = make(false);
  keys.down();
  // The factory's raw text, binaryNotFound with a path, is turned into words before it reaches the
  // state. friendlyDictationError then shortens those words for display.
  EXPECT_EQ(d->state(), DictState::error("whisper-cli is not installed"));
  EXPECT_EQ(friendlyDictationError(d->state().message).message, "whisper-cli is missing");
  EXPECT_EQ(mic->starts, 0);
}

// whisper-cli installed as the README says while the service runs: the next
// press of the dictation key uses it. A start without it says nothing on
// standard error, and the tray's state row says the fact in words.
TEST_F(DictationFlow, ARecogniserInstalledAfterTheStartIsUsedAtTheNextPress) {
  // The stand-in whisper-cli the scratch home names (tests/scratch-env).
  const char* standIn = std::getenv("TTS_WHISPER_CLI");
  if (!standIn || !fs::exists(standIn)) GTEST_SKIP() << "no stand-in whisper-cli named by TTS_WHISPER_CLI";
  // Copied into a path before the environment is changed below, since a pointer from getenv need
  // not stay valid after that.
  const fs::path source = standIn;
  const fs::path bin = fs::path(std::getenv("TMPDIR")) / "late-bin";
  fs::create_directories(bin);
  ScopedEnv pinned("TTS_WHISPER_CLI", nullptr);
  // The directory is on the search path from the start but still empty, so copying a program into
  // it later is all that installing takes.
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  // A whisper-cli found elsewhere would make the "not installed" half of this test meaningless.
  ASSERT_FALSE(WhisperCppRecognizer::programPath()) << "a whisper-cli is installed on this machine already";
  realRecognizer = true;
  mic->pcm = std::string(6400, '\x10');  // speech, to the stand-in
  // Captures only what making and starting the coordinator prints, not the later presses.
  testing::internal::CaptureStderr();
  auto d = make();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("WhisperCppRecognizer"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("whisper"), std::string::npos) << printed;

  keys.down();
  EXPECT_EQ(d->state(), DictState::error("whisper-cli is not installed"));
  const std::string row = menubar::rowState(menubar::RowId::dictationStatus, {{}, d->status()}).title;
  EXPECT_EQ(row, "Dictation: whisper-cli is not installed");
  EXPECT_EQ(row.find("binaryNotFound"), std::string::npos);
  EXPECT_EQ(mic->starts, 0);

  fs::copy_file(source, bin / "whisper-cli");
  // Adds the owner's execute bit to the permissions the copy already has, so that the file can be
  // run as a program.
  fs::permissions(bin / "whisper-cli", fs::perms::owner_exec, fs::perm_options::add);
  dictate(*d);
  ASSERT_EQ(typed.size(), 1u) << d->state().message;
  // `stt->text` is empty here, so these words can only come from the program just copied in, used
  // by the same coordinator that refused the press before.
  EXPECT_EQ(typed[0].first, "Hello world.");
  EXPECT_FALSE(d->engineInitError());
  fs::remove_all(bin);
}

// What the coordinator answers when asked is what its menu status shows.
// A sound input not known to be there stops no press: the recording finds
// out for itself and says why.
TEST_F(DictationFlow, EachSetupQuestionHasOneAnswer) {
  struct Row {
    bool typing;
    bool sound;
  };
  // All four combinations, so an answer that mixed up the two facts would show in the rows where
  // they differ.
  for (const Row r : {Row{true, true}, Row{false, true}, Row{true, false}, Row{false, false}}) {
    typing = r.typing;
    sound.ok = r.sound;
    auto d = make();
    const ports::DictationStatus status = d->status();
    EXPECT_EQ(d->canTypeIntoWindows(), r.typing) << r.typing << r.sound;
    EXPECT_EQ(status.canTypeIntoWindows, r.typing) << r.typing << r.sound;
    EXPECT_EQ(d->hasMicrophone(), r.sound) << r.typing << r.sound;
    EXPECT_EQ(status.hasMicrophone, r.sound) << r.typing << r.sound;
  }
  sound = {false, "No sound server: start PulseAudio or PipeWire"};
  mic->failure = CaptureError{CaptureError::Kind::engineFailed, "no sound server"};
  auto d = make();
  keys.down();
  platform::runMainLoopFor(5, [&] { return !d->state().isIdle(); });
  // No row above pressed a key, so the count of 1 is this press: it reached the microphone
  // although the sound check had said no.
  EXPECT_EQ(mic->starts, 1);
  EXPECT_EQ(d->state(), DictState::error("engineFailed(\"no sound server\")"));
}

TEST_F(DictationFlow, SlowRecogniserTimesOutAndItsLateTextIsDropped) {
  timeout = std::chrono::milliseconds(1000);
  // 1600 ms against a limit of 1000 ms: the error comes first, and the text arrives about 600 ms
  // later. The 1.5 s of main loop after the error leaves time for it to turn up and be dropped.
  stt->delay = std::chrono::milliseconds(1600);
  stt->text = "too late";
  auto d = make();
  dictate(*d);
  EXPECT_EQ(d->state(), DictState::error("timed out after 1s"));
  platform::runMainLoopFor(1.5);
  EXPECT_TRUE(typed.empty());
}

TEST_F(DictationFlow, PressesWhileBusyChangeNothingAndApplyHotkeyDropsTheRecording) {
  stt->delay = std::chrono::milliseconds(300);
  stt->text = "x";
  auto d = make();
  keys.down();
  platform::runMainLoopFor(5, [&] { return d->state().isRecording(); });
  // Asked directly while recording, the coordinator declines, which tells the hot-key side that no
  // new recording began.
  EXPECT_FALSE(d->handleActivate());
  // The very configuration already in use; applying it still ends the recording.
  d->applyHotkey(HotkeyConfig{Binding::function(FunctionKey::f13), Mode::toggle});
  EXPECT_TRUE(d->state().isIdle());
  // Longer than the recogniser's 300 ms delay, so a transcription begun by mistake would have
  // typed its text by now. The microphone was stopped, but its audio went nowhere.
  platform::runMainLoopFor(0.5);
  EXPECT_TRUE(typed.empty());
  EXPECT_EQ(mic->stops, 1);
}

TEST_F(DictationFlow, HotkeyTestRestoresTheLiveBindingBeforeFiring) {
  auto d = make();
  const HotkeyConfig live = d->hotkeyConfig();
  int fired = 0, timedOut = 0;
  d->runHotkeyTest(HotkeyConfig{Binding::chord(2, 0x100, "Super+D"), Mode::toggle}, 5.0,
                   [&] {
                     // Compared inside the callback, because a check after it could not tell
                     // whether the live key came back before or after the firing.
                     EXPECT_EQ(d->hotkeyConfig(), live);
                     ++fired;
                   },
                   [&] { ++timedOut; }, {});
  keys.down();  // the test's chord
  platform::runMainLoopFor(2, [&] { return fired > 0; });
  EXPECT_EQ(fired, 1);
  // A superseded test never calls back.
  d->runHotkeyTest(HotkeyConfig{Binding::chord(2, 0x100, "Super+D"), Mode::toggle}, 0.2, [&] { ++fired; },
                   [&] { ++timedOut; }, {});
  d->runHotkeyTest(HotkeyConfig{Binding::chord(2, 0x100, "Super+D"), Mode::toggle}, 0.3, [&] { ++fired; },
                   [&] { ++timedOut; }, {});
  // Outlasts both limits, 0.2 and 0.3, so a count of 1 means that only the second test reported
  // its timeout.
  platform::runMainLoopFor(1.0);
  EXPECT_EQ(timedOut, 1);
  EXPECT_EQ(d->hotkeyConfig(), live);
}

TEST_F(DictationFlow, MicrophoneTestSaysWhatItHeardOrWhyNot) {
  // `ok` means that the test recording could be made, not that speech was heard: silence is still
  // a successful test with its own text.
  struct Row {
    bool model;
    std::string heard;
    bool ok;
    const char* title;
    const char* text;
  };
  const Row rows[] = {
      {true, " Hello world.\n", true, "Microphone test", "Heard: Hello world."},
      {true, "  ", true, "Microphone test", "No speech detected in the 2 second test recording."},
      {false, "", false, "Whisper model not downloaded",
       "Open Settings \u2192 Dictation and choose Download under Setup to fetch the small.en model (~466 MB)."},
  };
  for (const Row& r : rows) {
    model = r.model;
    stt->text = r.heard;
    states.clear();
    auto d = make();
    // runMicTest() waits for its result, so it gets a thread of its own while this one keeps the
    // main loop turning. The lambda holds its own pointer to the coordinator, which keeps it alive
    // for the call.
    auto running = std::async(std::launch::async, [d] { return d->runMicTest(); });
    // A wait of zero only polls. Calling get() straight away would block this thread and with it
    // the main loop.
    platform::runMainLoopFor(10, [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const auto outcome = running.get();
    // Lets state changes still queued for the main loop arrive before they are counted.
    platform::runMainLoopFor(0.1);
    EXPECT_EQ(outcome.heard, r.ok);
    EXPECT_EQ(outcome.title, r.title);
    if (r.text) {
      EXPECT_EQ(outcome.text, r.text);
    }
    if (r.ok) {
      ASSERT_EQ(states.size(), 3u);
      EXPECT_TRUE(states[0].isRecording());
      EXPECT_TRUE(states[1].isTranscribing());
      EXPECT_TRUE(states[2].isIdle());
    } else {
      // Without a model the test is refused before any recording, so the state never changes.
      EXPECT_TRUE(states.empty());
    }
  }
}

}  // namespace
}  // namespace murla::dictation
