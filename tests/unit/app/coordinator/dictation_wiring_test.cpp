// Dictation as the coordinator ties it in: narration held while the user
// speaks and given back after, spoken commands on the audio queue and the
// state file, the inject command's spoken commands, and the indicator.
#include "app/coordinator/app_coordinator.h"
#include "core/json.h"
#include "core/service_state.h"
#include "dictation/model/dictation_coordinator.h"
#include "playback/audio_queue.h"
#include "platform/paths.h"
#include "tests/unit/app/coordinator/test_coordinator.h"
#include "tests/unit/memory_defaults_store.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/store_state_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace murla::app {
namespace {

using State = ports::DictationState;

// Drives a coordinator through fakes for dictation, its indicator, the typing target and the menu.
// The tests fire the callbacks the coordinator installed in those fakes, or send it an inject
// command, then look at the audio queue, the state file and what the fakes recorded. Settings are
// written to the state file before the coordinator is made, and pending state writes are flushed
// before the file is read back. The last test needs no coordinator: it checks the rule for
// fetching the model as a plain function of its inputs.
struct FakeDictation : ports::DictationControl {
  std::function<void(const State&)> onState;
  std::function<void(ports::VoiceCommand)> onCommand;
  State state;
  void start() override {}
  ports::DictationStatus status() const override {
    ports::DictationStatus s;
    s.state = state;
    // This label has to travel from the status to the indicator's hint, where the first test looks
    // for it.
    s.hotkeyLabel = "F13";
    return s;
  }
  MicTestOutcome runMicTest() override { return {}; }
  void setOnStateChange(std::function<void(const State&)> f) override { onState = std::move(f); }
  void setOnVoiceCommand(std::function<void(ports::VoiceCommand)> f) override { onCommand = std::move(f); }
  // Stores the state before calling back, so a status() call made from inside the callback already
  // sees it. It may be used only once the coordinator has installed onState: calling an empty
  // std::function throws.
  void become(State s) {
    state = s;
    onState(s);
  }
};

// Keeps every state in order but only the last hint.
struct Indicator : ports::DictationIndicator {
  std::vector<State> states;
  std::string hint;
  void update(const State& s) override { states.push_back(s); }
  void setHotkeyHint(const std::string& label) override { hint = label; }
  void setTheme(const std::string&) override {}
};

// Records text instead of typing it. An empty list after an inject therefore means the text was
// taken as a spoken command.
struct Typed : ports::InjectTarget {
  std::vector<std::pair<std::string, bool>> calls;
  void inject(const std::string& text, bool submit) override { calls.emplace_back(text, submit); }
};

// Replaces the whole state file, so settings left out of `json` are gone from it. The folder is
// made first because ofstream does not create one, and the temporary stream closes at the end of
// its statement, so the text is written out on return.
void writeState(const std::string& json) {
  std::filesystem::create_directories(std::filesystem::path(ServiceState::path()).parent_path());
  std::ofstream(ServiceState::path(), std::ios::binary) << json;
}

// Shares its fakes with the coordinator, so a test can fire events and read records from outside.
// The state file should be written before one is made if the coordinator is to begin with those
// settings.
struct Wired {
  std::shared_ptr<FakeDictation> dictation = std::make_shared<FakeDictation>();
  std::shared_ptr<Indicator> indicator = std::make_shared<Indicator>();
  std::shared_ptr<Typed> typed = std::make_shared<Typed>();
  std::shared_ptr<AppCoordinator> co;
  Wired() {
    CoordinatorParts parts = composeCoordinatorParts(testQueues());
    parts.dictation = dictation;
    parts.dictationIndicator = indicator;
    parts.seams.inject = typed;
    co = testCoordinator(std::move(parts), "dictation.sock");
  }
};

TEST(CoordinatorDictation, NarrationHoldsWhileDictatingWhenTheUserWantsIt) {
  struct Case {
    const char* state;
    bool duck;
  };
  // Each case writes its setting first and then makes a new coordinator, so no pause carries over
  // from the case before.
  for (const Case& k : {Case{R"({"duckOnDictation": true})", true}, Case{R"({"duckOnDictation": false})", false}}) {
    SCOPED_TRACE(k.state);
    writeState(k.state);
    Wired w;
    EXPECT_FALSE(w.co->isPaused());
    w.dictation->become(State::recording());
    EXPECT_EQ(w.co->isPaused(), k.duck);
    w.dictation->become(State::transcribing());
    EXPECT_EQ(w.co->isPaused(), k.duck);  // still held until the text is in
    w.dictation->become(State::idle());
    EXPECT_FALSE(w.co->isPaused());
    w.dictation->become(State::recording());
    // An error has to release the hold just as idle does; otherwise a failed dictation would leave
    // narration paused.
    w.dictation->become(State::error("Whisper model not downloaded"));
    EXPECT_FALSE(w.co->isPaused());
    // back() on an empty vector is undefined, hence the assert.
    ASSERT_FALSE(w.indicator->states.empty());
    EXPECT_EQ(w.indicator->states.back(), State::error("Whisper model not downloaded"));
    EXPECT_EQ(w.indicator->hint, "F13");
  }
}

// A step is ten points, then clamped: 95 + 10 = 105 is stored as 100, 5 - 10 = -5 as 0, and 50 +
// 10 as a plain 60.
TEST(CoordinatorDictation, SpokenVolumeStepsStayWithinBounds) {
  struct Case {
    int volume;
    ports::VoiceCommand command;
    int stored;
  };
  for (const Case& k : {Case{95, ports::VoiceCommand::louder, 100}, Case{5, ports::VoiceCommand::quieter, 0},
                        Case{50, ports::VoiceCommand::louder, 60}}) {
    writeState(R"({"volume": )" + std::to_string(k.volume) + "}");
    Wired w;
    w.dictation->onCommand(k.command);
    // The flush comes before the read, which would otherwise depend on whether the write had
    // already reached the file.
    w.co->_testFlushStateWrites();
    EXPECT_EQ(ServiceState::read().volume, k.stored);
    // The file holds a percentage and the queue a fraction, so a stored 60 must be 0.6 on the
    // queue.
    EXPECT_FLOAT_EQ(w.co->queue()->volume(), static_cast<float>(k.stored) / 100.0f);
  }
}

// Repeats pause and mute, because a command that merely toggled would undo itself the second time.
TEST(CoordinatorDictation, PauseAndMuteChangeOnlyWhatDiffers) {
  writeState(R"({"paused": false, "muted": false})");
  Wired w;
  w.dictation->onCommand(ports::VoiceCommand::pause);
  EXPECT_TRUE(w.co->isPaused());
  w.co->_testFlushStateWrites();
  EXPECT_TRUE(ServiceState::read().paused);
  w.dictation->onCommand(ports::VoiceCommand::pause);
  EXPECT_TRUE(w.co->isPaused());
  w.dictation->onCommand(ports::VoiceCommand::mute);
  w.dictation->onCommand(ports::VoiceCommand::mute);
  EXPECT_TRUE(w.co->queue()->muted());
  w.co->_testFlushStateWrites();
  EXPECT_TRUE(ServiceState::read().muted);
  w.dictation->onCommand(ports::VoiceCommand::resume);
  EXPECT_FALSE(w.co->isPaused());
}

TEST(CoordinatorDictation, InjectedSpokenCommandsRunUnlessTurnedOff) {
  writeState(R"({"voiceCommandsEnabled": true})");
  Wired w;
  // The phrase matches in spite of its outer spaces, capital letter and full stop.
  w.co->_selftestDispatchIPC(Json{{"proto", 1}, {"cmd", "inject"}, {"text", " Pause. "}});
  EXPECT_TRUE(w.co->isPaused());
  EXPECT_TRUE(w.typed->calls.empty());
  // This only begins with a command word, so the whole text is typed, and its submit flag must
  // arrive with it.
  w.co->_selftestDispatchIPC(Json{{"proto", 1}, {"cmd", "inject"}, {"text", "pause the build"}, {"submit", true}});
  ASSERT_EQ(w.typed->calls.size(), 1u);
  EXPECT_EQ(w.typed->calls[0], std::make_pair(std::string("pause the build"), true));

  // The setting changes under a live coordinator, and the next inject must obey it with no state
  // tick in between.
  writeState(R"({"voiceCommandsEnabled": false})");
  w.co->_selftestDispatchIPC(Json{{"proto", 1}, {"cmd", "inject"}, {"text", "resume"}});
  ASSERT_EQ(w.typed->calls.size(), 2u);
  EXPECT_EQ(w.typed->calls[1].first, "resume");
  // The pause from the first inject still stands, which shows that "resume" was typed and not also
  // carried out.
  EXPECT_TRUE(w.co->isPaused());
}

// The rows share one coordinator and depend on their order: "play" undoes the pause before it,
// "unmute" the mute, and the volume goes from 50 to 60 and back to 50. Moving a row changes what
// the following ones should expect.
TEST(CoordinatorDictation, SpokenPhrasesActOnNarration) {
  struct Row {
    const char* phrase;
    // The pause and mute checks want the live coordinator and the state file to agree; the volume
    // checks read the file only.
    std::function<bool(AppCoordinator&)> effect;
    const char* what;
  };
  const Row rows[] = {
      {"Pause.", [](AppCoordinator& c) { return c.isPaused() && ServiceState::read().paused; }, "paused"},
      {"play", [](AppCoordinator& c) { return !c.isPaused() && !ServiceState::read().paused; }, "playing"},
      {"mute", [](AppCoordinator& c) { return c.queue()->muted() && ServiceState::read().muted; }, "muted"},
      {"unmute", [](AppCoordinator& c) { return !c.queue()->muted() && !ServiceState::read().muted; }, "unmuted"},
      {"go louder", [](AppCoordinator&) { return ServiceState::read().volume == 60; }, "volume 60"},
      {"volume down", [](AppCoordinator&) { return ServiceState::read().volume == 50; }, "volume 50"},
  };
  writeState(R"({"volume": 50, "voiceCommandsEnabled": true})");
  Wired w;
  for (const Row& r : rows) {
    w.co->_selftestDispatchIPC(Json{{"proto", 1}, {"cmd", "inject"}, {"text", r.phrase}});
    w.co->_testFlushStateWrites();
    EXPECT_TRUE(r.effect(*w.co)) << r.phrase << " should leave narration " << r.what;
  }
  EXPECT_TRUE(w.typed->calls.empty()) << "a spoken command is never typed";
}

// Keeps the actions the coordinator hands over, so a test can pick a place as the tray would, and
// lists the place shown at each dictation update.
struct DictationMenu : ports::MenuTarget {
  ports::MenuActions actions;
  std::vector<std::string> shownPlaces;
  void setActions(ports::MenuActions a) override { actions = std::move(a); }
  void reflect(const ports::MenuReflection&) override {}
  void setSynthesizing(bool) override {}
  void setPlaying(bool, bool) override {}
  void reflectDictation(const ports::DictationStatus& status) override {
    shownPlaces.push_back(status.overlayPosition);
  }
};

// The place the tray picks for the indicator is kept in the defaults store
// the coordinator is handed, the one dictation reads it from: dictation's
// own status and the menu's tick both show each pick at once. Without
// dictation the menu reads the place from that store itself.
TEST(CoordinatorDictation, TheTraysIndicatorPlaceIsWhatDictationReads) {
  for (const bool withDictation : {true, false}) {
    SCOPED_TRACE(withDictation ? "with dictation" : "without dictation");
    const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
    auto menu = std::make_shared<DictationMenu>();
    CoordinatorParts parts = testParts();
    parts.defaults = defaults;
    parts.menu = menu;
    std::shared_ptr<dictation::DictationCoordinator> dictation;
    if (withDictation) {
      // A real dictation coordinator is used here because its status() has to read the place from
      // the shared store; FakeDictation would not.
      dictation = dictation::DictationCoordinator::create(std::make_shared<test_support::StoreStateModel>(std::make_shared<test_support::MemoryStateStore>()), defaults);
      parts.dictation = dictation;
    } else {
      parts.dictation = nullptr;
      parts.dictationIndicator = nullptr;
    }
    auto co = testCoordinator(std::move(parts), "tray-place.sock");
    co->start();
    // Calling an unset action would throw, so its presence is asserted first.
    ASSERT_TRUE(menu->actions.onDictationOverlayPosition);
    // Last to first, so the first pick already differs from the default.
    for (auto place = ports::kOverlayPlaces.rbegin(); place != ports::kOverlayPlaces.rend(); ++place) {
      const std::string raw(place->raw);
      menu->actions.onDictationOverlayPosition(raw);
      // No event loop runs between the pick and these checks, so the store, the status and the
      // menu must all be up to date when the action returns.
      EXPECT_EQ(defaults->string(ports::kOverlayPositionKey), raw);
      if (dictation) {
        EXPECT_EQ(dictation->status().overlayPosition, raw);
      }
      ASSERT_FALSE(menu->shownPlaces.empty());
      EXPECT_EQ(menu->shownPlaces.back(), raw);
    }
  }
}

// Lets the test decide whether the menu is open and fire the opening callback itself. The shown
// values are optionals, so one that was never reflected is not equal to false and fails the checks
// for false.
struct OpeningMenu : ports::MenuTarget {
  bool open = false;
  std::function<void()> opening;
  std::optional<bool> shownStartAtLogin;
  std::optional<bool> shownHasModel;
  bool isOpen() const override { return open; }
  void setOnOpening(std::function<void()> f) override { opening = std::move(f); }
  void reflect(const ports::MenuReflection& r) override { shownStartAtLogin = r.startAtLogin; }
  void setSynthesizing(bool) override {}
  void setPlaying(bool, bool) override {}
  void reflectDictation(const ports::DictationStatus& status) override { shownHasModel = status.hasModel; }
};

struct ModelDictation : FakeDictation {
  bool hasModel = false;
  // Counts calls to status(), which stand for looks at the disk. It is mutable because status() is
  // const.
  mutable int looks = 0;
  ports::DictationStatus status() const override {
    ++looks;
    ports::DictationStatus s = FakeDictation::status();
    s.hasModel = hasModel;
    return s;
  }
};

// The autostart entry and the dictation model change on the disk, not
// through the service: the state tick does not look for them while the menu
// is closed and nobody sees them. The menu opening looks, so it shows what
// is there now, and so does every tick while it is open.
TEST(CoordinatorMenu, DiskFactsAreLookedAtAsTheMenuOpensAndWhileOpenNotAtClosedTicks) {
  auto menu = std::make_shared<OpeningMenu>();
  auto dictation = std::make_shared<ModelDictation>();
  bool entry = false;
  int entryLooks = 0;
  CoordinatorParts parts = testParts();
  parts.menu = menu;
  parts.dictation = dictation;
  // Captures locals by reference, so `entry` and `entryLooks` must stay declared before `co`: they
  // are then destroyed after it.
  parts.startAtLogin = [&] {
    ++entryLooks;
    return entry;
  };
  auto co = testCoordinator(std::move(parts), "menu-facts.sock");
  co->start();
  ASSERT_TRUE(menu->opening);
  co->applyState();
  EXPECT_EQ(menu->shownStartAtLogin, false);
  EXPECT_EQ(menu->shownHasModel, false);

  // Installed and downloaded while the menu is closed: the ticks look at
  // neither.
  entry = true;
  dictation->hasModel = true;
  // The counts are taken only now, since starting and the first tick may look as well; what
  // matters is that they do not grow afterwards.
  const int entryBefore = entryLooks, dictationBefore = dictation->looks;
  for (int i = 0; i < 3; ++i) co->applyState();
  EXPECT_EQ(entryLooks, entryBefore);
  EXPECT_EQ(dictation->looks, dictationBefore);

  // Opening shows both.
  menu->opening();
  EXPECT_EQ(menu->shownStartAtLogin, true);
  EXPECT_EQ(menu->shownHasModel, true);

  // While it is open, each tick looks.
  menu->open = true;
  // Both facts go back to false, because a stale true from the opening would otherwise pass for a
  // fresh look.
  entry = false;
  dictation->hasModel = false;
  co->applyState();
  EXPECT_EQ(menu->shownStartAtLogin, false);
  EXPECT_EQ(menu->shownHasModel, false);
}

// The model (hundreds of MiB) is fetched by itself only for a dictation that
// could use it: whisper-cli there, the key heard, helper programs allowed,
// and no model yet.
TEST(CoordinatorDictation, TheModelIsFetchedAtStartOnlyForADictationThatCouldUseIt) {
  struct Case {
    bool spawnDisabled, hasModel, hasRecognizer, hotkeyHeard, fetched;
  };
  // The first row is the only one that fetches. Each of the next four changes a single input from
  // it, so each condition is shown to block the fetch by itself; the last row has neither
  // recognizer nor key.
  const Case cases[] = {
      {false, false, true, true, true},   {true, false, true, true, false},  {false, true, true, true, false},
      {false, false, false, true, false}, {false, false, true, false, false}, {false, false, false, false, false},
  };
  for (const Case& c : cases) {
    ports::DictationStatus status;
    status.hasModel = c.hasModel;
    status.hasRecognizer = c.hasRecognizer;
    status.hotkeyHeard = c.hotkeyHeard;
    EXPECT_EQ(AppCoordinator::shouldFetchModelAtStart(c.spawnDisabled, status), c.fetched)
        << c.spawnDisabled << c.hasModel << c.hasRecognizer << c.hotkeyHeard;
  }
}

}  // namespace
}  // namespace murla::app
