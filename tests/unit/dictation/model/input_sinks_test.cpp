// Where injected text goes: focus stability with window ids, the router's
// choice, the terminal sink's two gates for Return, and the paste chords.
#include "dictation/model/input_sinks.h"

#include "core/state_store.h"
#include "platform/dispatch.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/store_state_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace murla::dictation {
namespace {

// Leaving out the window gives a target known by its program alone, which the stability rows tell
// apart from one with a window id.
FocusTarget sinkTarget(std::optional<std::string> id, std::optional<std::uint32_t> window = std::nullopt) {
  FocusTarget t;
  t.bundleId = std::move(id);
  t.windowId = window;
  return t;
}

// Counts what a terminal sink would type, without touching a display. The sinks it makes hold a
// pointer to it, so a Spy has to outlive both the sink and a Return that is still pending.
struct Spy {
  std::vector<std::string> pasted;
  int returns = 0;
  std::shared_ptr<TerminalAgentSink> sink(bool setting) {
    return std::make_shared<TerminalAgentSink>([setting] { return setting; },
                                               [this](const std::string& t) { pasted.push_back(t); },
                                               [this] { ++returns; });
  }
};

TEST(FocusTarget, Stability) {
  struct Row {
    FocusTarget from, to;
    bool stable;
    const char* why;
  };
  // A difference counts as a move only when both sides are known. XTerm window 7 against XTerm
  // window 9 is a move, but window 7 against no window is not, and an unknown program on either
  // side is let through. Windows 7 and 9 differ even when both programs are unknown.
  const std::vector<Row> rows = {
      {sinkTarget("XTerm"), sinkTarget("XTerm"), true, "same application"},
      {sinkTarget("XTerm"), sinkTarget("Gedit"), false, "application changed"},
      {sinkTarget(std::nullopt), sinkTarget("Gedit"), true, "unknown start"},
      {sinkTarget("XTerm"), sinkTarget(std::nullopt), true, "unknown now"},
      {sinkTarget(std::nullopt), sinkTarget(std::nullopt), true, "both unknown"},
      {sinkTarget("XTerm", 7), sinkTarget("XTerm", 7), true, "same window"},
      {sinkTarget("XTerm", 7), sinkTarget("XTerm", 9), false, "another window of the same program"},
      {sinkTarget(std::nullopt, 7), sinkTarget(std::nullopt, 9), false, "windows differ, classes unknown"},
      {sinkTarget("XTerm", 7), sinkTarget("XTerm"), true, "window unknown now"},
  };
  for (const Row& r : rows) EXPECT_EQ(FocusTarget::isStable(r.from, r.to), r.stable) << r.why;
}

TEST(SinkRouter, StandardRouterResolvesTerminalsAndFallsBackToPaste) {
  const SinkRouter router = SinkRouter::standard([] { return false; });
  // An ASSERT, since the two lines after it index the list. The terminal sink comes first and the
  // paste sink last, as the fallback.
  ASSERT_EQ(router.sinks().size(), 2u);
  EXPECT_EQ(router.sinks()[0]->id(), "terminal");
  EXPECT_EQ(router.sinks()[1]->id(), "paste");
  // macOS bundle ids and X11 window classes share one field, so both kinds must resolve. Matching
  // is by exact case: XTerm is a terminal here, while xterm in the next loop falls back to paste.
  for (const char* id : {"com.apple.Terminal", "com.googlecode.iterm2", "com.mitchellh.ghostty",
                         "com.microsoft.VSCode", "XTerm", "Gnome-terminal", "konsole", "kitty", "Code"})
    EXPECT_EQ(router.resolve(sinkTarget(id)).id(), "terminal") << id;
  for (auto id : {std::optional<std::string>("com.apple.TextEdit"), std::optional<std::string>("xterm"),
                  std::optional<std::string>("Gedit"), std::optional<std::string>()})
    EXPECT_EQ(router.resolve(sinkTarget(id)).id(), "paste") << id.value_or("nil");
}

// Terminals need their own chord, and not all the same one: XTerm takes Shift+Insert where
// Gnome-terminal takes Ctrl+Shift+V. An unknown program gets the plain Ctrl+V.
TEST(PasteKeys, PerTarget) {
  EXPECT_EQ(pasteKeysFor(std::string("Gnome-terminal")), PasteKeys::ctrlShiftV);
  EXPECT_EQ(pasteKeysFor(std::string("XTerm")), PasteKeys::shiftInsert);
  EXPECT_EQ(pasteKeysFor(std::string("Code")), PasteKeys::ctrlShiftV);
  EXPECT_EQ(pasteKeysFor(std::string("Gedit")), PasteKeys::ctrlV);
  EXPECT_EQ(pasteKeysFor(std::nullopt), PasteKeys::ctrlV);
}

TEST(TerminalAgentSink, ReturnOnlyWhenCallerAndSettingAgree) {
  struct Row {
    bool setting, submit;
    int returns;
  };
  // The whole truth table of setting and submit; only true with true may press Return, while the
  // text is pasted in all four rows.
  for (const Row& r : std::vector<Row>{{false, false, 0}, {false, true, 0}, {true, false, 0}, {true, true, 1}}) {
    Spy spy;
    // The sink is a temporary whose last outside reference goes at the end of this statement, so
    // the delayed Return must not depend on the caller keeping the sink.
    spy.sink(r.setting)->inject("hello", r.submit);
    // A Return that is due may come late on a loaded machine; one that is
    // not is given as long as it would take when due on an idle one.
    platform::runMainLoopFor(r.returns > 0 ? 10 : 0.6, [&] { return spy.returns > 0; });
    EXPECT_EQ(spy.pasted, std::vector<std::string>{"hello"});
    EXPECT_EQ(spy.returns, r.returns) << "setting " << r.setting << " submit " << r.submit;
  }
}

TEST(TerminalAgentSink, ReturnComesAfterThePaste) {
  Spy spy;
  spy.sink(true)->inject("hello", true);
  // Checked before the main loop has run, so a Return sent from within inject would show up here
  // as 1.
  EXPECT_EQ(spy.returns, 0);  // not at once: the program first takes the paste
  platform::runMainLoopFor(2.0, [&] { return spy.returns > 0; });
  EXPECT_EQ(spy.returns, 1);
}

TEST(SinkRouter, FocusMovedTypesNothing) {
  Spy spy;
  SinkRouter router({spy.sink(true), std::make_shared<PasteInputSink>()});
  // Submit and the setting are both on, so nothing but the focus check holds the text and the
  // Return back. The first call changes the program, the second only the window, from 1 to 2.
  EXPECT_FALSE(router.injectIfFocusStable("hi", true, sinkTarget("com.apple.Terminal"), sinkTarget("com.apple.TextEdit")));
  EXPECT_FALSE(router.injectIfFocusStable("hi", true, sinkTarget("XTerm", 1), sinkTarget("XTerm", 2)));
  // Return is sent late, so the loop must run for a while before a count of 0 means anything.
  platform::runMainLoopFor(0.2);
  EXPECT_TRUE(spy.pasted.empty());
  EXPECT_EQ(spy.returns, 0);
  // The same router with an unchanged target does paste, which shows that the refusals above came
  // from the focus and not from a sink that never works.
  EXPECT_TRUE(router.injectIfFocusStable("hi", false, sinkTarget("com.apple.Terminal"), sinkTarget("com.apple.Terminal")));
  EXPECT_EQ(spy.pasted, std::vector<std::string>{"hi"});
}

// The paster leaves everything alone when it cannot type.
struct RecordingBackend : PasteBackend {
  // Set to false to play a display on which keys cannot be posted.
  bool keys = true;
  std::vector<std::pair<std::string, PasteKeys>> pastes;
  int returns = 0;
  PasteRefused lastRefused;
  bool canPostKeys() override { return keys; }
  void paste(const std::string& text, PasteKeys k, PasteRefused onRefused) override {
    pastes.emplace_back(text, k);
    // Kept rather than called, so a test decides when the backend refuses and with what words.
    lastRefused = std::move(onRefused);
  }
  void pressReturn() override { ++returns; }
};

TEST(Paster, UsesTheFocusedProgramsChordAndSkipsWhatItCannotType) {
  auto backend = std::make_shared<RecordingBackend>();
  Paster::install(backend);
  FocusTarget::setSnapshotSource([] { return sinkTarget("XTerm", 3); });
  // Empty text must stop before the backend, or an empty paste would be recorded here.
  Paster::paste("");
  EXPECT_TRUE(backend->pastes.empty());
  Paster::paste("hi");
  ASSERT_EQ(backend->pastes.size(), 1u);
  // The paste call names no target, so the chord can only come from the focus snapshot, which says
  // XTerm.
  EXPECT_EQ(backend->pastes[0].second, PasteKeys::shiftInsert);
  // With keys off, neither the paste nor the Return may reach the backend, so the counts stay at 1
  // and 0.
  backend->keys = false;
  Paster::paste("again");
  Paster::pressReturn();
  EXPECT_EQ(backend->pastes.size(), 1u);
  EXPECT_EQ(backend->returns, 0);
  // The snapshot source and the backend are static and would outlive this test, so both are taken
  // out again for the tests that follow.
  FocusTarget::setSnapshotSource({});
  Paster::install(nullptr);
}

TEST(Paster, ARefusalReachesWhoeverAskedThroughEitherSinkAndNoKeysIsOne) {
  auto backend = std::make_shared<RecordingBackend>();
  Paster::install(backend);
  FocusTarget::setSnapshotSource([] { return sinkTarget("Gedit", 3); });
  SinkRouter router({std::make_shared<TerminalAgentSink>([] { return false; }), std::make_shared<PasteInputSink>()});
  std::vector<PasteRefusal> heard;
  const auto listen = [&heard](const PasteRefusal& r) { heard.push_back(r); };
  // XTerm goes through the terminal sink and Gedit through the paste sink; each must hand the
  // listener on to the backend.
  for (const char* app : {"XTerm", "Gedit"}) {
    SCOPED_TRACE(app);
    heard.clear();
    router.inject("dictated words", false, sinkTarget(app, 3), listen);
    ASSERT_TRUE(backend->lastRefused);
    EXPECT_TRUE(heard.empty()) << "nothing is said before the backend refuses";
    backend->lastRefused({"the clipboard holds more than 32 MiB", true});
    EXPECT_EQ(heard, (std::vector<PasteRefusal>{{"the clipboard holds more than 32 MiB", true}}));
  }
  heard.clear();
  // The fake backend never refuses by itself, so this refusal has to come from the code in front
  // of it, and before inject returns. The text was put nowhere, hence keptInSelection is false.
  backend->keys = false;
  router.inject("dictated words", false, sinkTarget("Gedit", 3), listen);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_FALSE(heard[0].keptInSelection);
  EXPECT_NE(heard[0].why.find("XTest"), std::string::npos) << heard[0].why;
  FocusTarget::setSnapshotSource({});
  Paster::install(nullptr);
}

// The program's auto-submit setting is the state model's, asked at each
// submit: a change reaches the next dictation without a new sink.
TEST(TerminalAgentSink, AutoSubmitFollowsTheStateModel) {
  auto state = std::make_shared<test_support::StoreStateModel>(std::make_shared<test_support::MemoryStateStore>());
  // Writes the setting through the store, as a change made elsewhere in the program would arrive.
  // The ASSERT leaves only this lambda, not the test.
  auto autoSubmit = [&state](bool on) {
    ASSERT_TRUE(state->store()->update([on](Json& obj) { obj[state_keys::autoSubmitEnabled] = on; }));
  };
  Spy spy;
  // Built before the setting is first written, so a value read once at construction would miss
  // both changes below.
  TerminalAgentSink sink(TerminalAgentSink::autoSubmitSetting(state),
                         [&](const std::string& t) { spy.pasted.push_back(t); }, [&] { ++spy.returns; });
  autoSubmit(false);
  sink.inject("first", true);
  autoSubmit(true);
  sink.inject("second", true);
  // Both injects ask for a Return, but the setting was off for the first, so one Return is waited
  // for while both texts are pasted.
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return spy.returns == 1; }));
  EXPECT_EQ(spy.pasted, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace murla::dictation
