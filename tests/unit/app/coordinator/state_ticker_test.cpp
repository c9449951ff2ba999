// The state tick (state_ticker.cpp): auto-attach of the sole fresh session
// and the detach latch, volume, mute, pause and the agent's theme, errors
// cleared after their own four seconds, every change of the file seen, and
// the state read through the store handed in.
#include "captions/caption_window.h"
#include "core/json.h"
#include "core/service_state.h"
#include "platform/dispatch.h"
#include "playback/audio_queue.h"
#include "speak/speak_pipeline.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace murla::app {
namespace {

using namespace coordinator_harness;

TEST(CoordinatorTick, AutoAttachesTheSoleFreshDiscoveredSessionOnce) {
  Harness h;
  auto co = h.make();
  const std::string id = "5e551011-0000-0000-0000-000000000001";
  writeFile(claudeTranscript("/home/u/app", id), "{}\n");
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  writeFile(ServiceState::path(), Json{{"discoveredSessions",
                                        Json::array({{{"sessionId", id},
                                                      {"cwd", "/home/u/app"},
                                                      {"source", "claude-code"},
                                                      {"mtimeMs", now - 60'000}}})}}
                                      .dump());
  co->applyState();
  EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{id});
  EXPECT_EQ(co->activeNativeTailerCount(), 1u);
  co->applyState();
  EXPECT_EQ(*h.started, 1);
  co->_testFlushStateWrites();

  // The companion tool drops the entry: the tick latches and stands down.
  ServiceState::updateAt(ServiceState::path(), [](Json& obj) { obj["sessions"] = Json::array(); });
  co->applyState();
  EXPECT_TRUE(co->sessions().userDetachedThisRun());
  co->applyState();
  EXPECT_TRUE(co->currentAttachedIds().empty());
  EXPECT_EQ(*h.started, 1);
}

TEST(CoordinatorTick, AppliesVolumeMutePauseAndTheAgentsTheme) {
  Harness h;
  auto co = h.make();
  struct Case {
    const char* state;
    float volume;
    bool muted, paused;
    const char* theme;
  };
  const Case cases[] = {
      {R"({"volume": 50, "muted": true, "paused": true})", 0.5f, true, true, "claude-code"},
      {R"({"volume": 100, "sessions": [], "discoveredSessions": [{"id": "x", "source": "codex"}]})", 1.0f, false,
       false, "codex"},
      {R"({"sessions": [{"id": "a", "cwd": "", "source": "gemini"}], "discoveredSessions": [{"id": "x", "source": "codex"}]})",
       1.0f, false, false, "gemini"},
      {R"({"sessions": [{"id": "a", "cwd": "", "source": "nonsense"}]})", 1.0f, false, false, "claude-code"},
      {"not json at all", 1.0f, false, false, "claude-code"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    writeFile(ServiceState::path(), k.state);
    co->applyState();
    EXPECT_FLOAT_EQ(co->queue()->volume(), k.volume);
    EXPECT_EQ(co->queue()->muted(), k.muted);
    EXPECT_EQ(co->isPaused(), k.paused);
    EXPECT_EQ(co->captions().theme().id, k.theme);
  }
}

TEST(CoordinatorTick, AnErrorIsClearedFromTheFileFourSecondsAfterItWasFirstShown) {
  Harness h;
  auto co = h.make();
  writeFile(ServiceState::path(), R"({"lastSpeakError": "no voice", "synthesizing": true})");
  co->applyState();
  EXPECT_EQ(dynamic_cast<CaptionWindow&>(co->captions()).snippet(), "no voice");
  platform::runMainLoopFor(2.0);
  co->applyState();  // a later tick does not push the clear back
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] {
    co->_testFlushStateWrites();
    return json::getString(stateObject(), "lastSpeakError") == std::string();
  }));
  EXPECT_EQ(json::getBool(stateObject(), "synthesizing"), false);
}

// An error written with Markdown code spans is shown in the caption window
// without its backticks, as a message (not as words to come); the file
// keeps the message as written.
TEST(CoordinatorTick, AnErrorsCodeSpansAreShownWithoutTheirBackticks) {
  Harness h;
  auto co = h.make();
  const std::string message = speak::speak_messages::kNodeMissing;
  ASSERT_NE(message.find('`'), std::string::npos);
  writeFile(ServiceState::path(), Json{{"lastSpeakError", message}}.dump());
  co->applyState();
  const auto& window = dynamic_cast<CaptionWindow&>(co->captions());
  const std::string shown = window.snippet();
  EXPECT_TRUE(window.viewModel().textIsMessage());
  EXPECT_EQ(shown.find('`'), std::string::npos) << shown;
  EXPECT_NE(shown.find("Install it with sudo apt install nodejs, then"), std::string::npos) << shown;
  EXPECT_NE(shown.find("murla --speak-selection."), std::string::npos) << shown;
  EXPECT_EQ(json::getString(stateObject(), "lastSpeakError"), message);
}

// A second error written while the first one's clear is pending is shown
// for its own four seconds: the older clear once erased it a moment after it
// came. (Load can only lengthen the time measured here.)
TEST(CoordinatorTick, AnErrorWrittenWhileAnotherIsShownKeepsItsOwnFourSeconds) {
  Harness h;
  auto co = h.make();
  writeFile(ServiceState::path(), R"({"lastSpeakError": "no voice", "synthesizing": true})");
  co->applyState();
  platform::runMainLoopFor(3.0);
  writeFile(ServiceState::path(), R"({"lastSpeakError": "The selection is too large to read."})");
  co->applyState();
  const auto seen = std::chrono::steady_clock::now();
  EXPECT_EQ(dynamic_cast<CaptionWindow&>(co->captions()).snippet(), "The selection is too large to read.");
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
    co->_testFlushStateWrites();
    return json::getString(stateObject(), "lastSpeakError") != "The selection is too large to read.";
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - seen, std::chrono::milliseconds(AppCoordinator::kErrorClearMs - 100));
  EXPECT_EQ(json::getString(stateObject(), "lastSpeakError"), std::string());
  EXPECT_EQ(json::getBool(stateObject(), "synthesizing"), false);
}

// An error that comes back after another one was shown gets its own four
// seconds too: the clear scheduled when it was first shown no longer applies,
// though the file holds the very text it was scheduled for.
TEST(CoordinatorTick, AnErrorShownAgainAfterAnotherKeepsItsOwnFourSeconds) {
  Harness h;
  auto co = h.make();
  writeFile(ServiceState::path(), R"({"lastSpeakError": "no voice"})");
  co->applyState();
  platform::runMainLoopFor(1.0);
  writeFile(ServiceState::path(), R"({"lastSpeakError": "The selection is too large to read."})");
  co->applyState();
  platform::runMainLoopFor(1.0);
  writeFile(ServiceState::path(), R"({"lastSpeakError": "no voice"})");
  const auto shownAgain = std::chrono::steady_clock::now();
  co->applyState();
  EXPECT_EQ(dynamic_cast<CaptionWindow&>(co->captions()).snippet(), "no voice");
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
    co->_testFlushStateWrites();
    return json::getString(stateObject(), "lastSpeakError") != "no voice";
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - shownAgain, std::chrono::milliseconds(AppCoordinator::kErrorClearMs));
  EXPECT_EQ(json::getString(stateObject(), "lastSpeakError"), std::string());
}

// An error another program writes after the last tick saw the one shown
// (so that no tick has seen it yet) is not erased by the shown one's clear:
// the clear takes out only the error it was scheduled for. Its run is seen
// as the file being written anew (a write replaces the file even when it
// changes nothing).
TEST(CoordinatorTick, AClearLeavesAnErrorNoTickHasSeenYet) {
  Harness h;
  auto co = h.make();
  writeFile(ServiceState::path(), R"({"lastSpeakError": "no voice", "synthesizing": true})");
  co->applyState();
  ASSERT_EQ(dynamic_cast<CaptionWindow&>(co->captions()).snippet(), "no voice");
  co->_testFlushStateWrites();  // what the tick wrote lands before the other program's write
  writeFile(ServiceState::path(), R"({"lastSpeakError": "The selection is too large to read.", "synthesizing": true})");
  const auto inode = [] {
    struct stat st {};
    return ::stat(ServiceState::path().c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  const ino_t written = inode();
  ASSERT_NE(written, ino_t(0));
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
    co->_testFlushStateWrites();
    return inode() != written;
  })) << "the clear never ran";
  EXPECT_EQ(json::getString(stateObject(), "lastSpeakError"), "The selection is too large to read.");
  EXPECT_EQ(json::getBool(stateObject(), "synthesizing"), true);
}

// The tick keeps its last reading while the file stays put; every kind of
// change is still seen by the next tick, including same-size rewrites in
// place straight after one another.
TEST(CoordinatorTick, SeesEveryChangeOfTheStateFile) {
  Harness h;
  auto co = h.make();
  struct Step {
    const char* how;
    const char* text;
    int pauseMs;
    float volume;
  };
  const Step steps[] = {
      {"written", R"({"volume": 50})", 0, 0.5f},
      {"same size, in place, at once", R"({"volume": 60})", 0, 0.6f},
      {"unchanged, later", nullptr, 150, 0.6f},
      {"same size, in place, later", R"({"volume": 70})", 0, 0.7f},
      {"replaced by a rename", nullptr, 0, 0.3f},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.how);
    if (s.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
    if (s.text) writeFile(ServiceState::path(), s.text);
    else if (s.volume == 0.3f) ServiceState::updateAt(ServiceState::path(), [](Json& obj) { obj["volume"] = 30; });
    co->applyState();
    EXPECT_FLOAT_EQ(co->queue()->volume(), s.volume);
  }
}

// The tick reads the state through the store the root hands in, not the
// file behind it.
TEST(CoordinatorTick, ReadsTheStateThroughTheReaderItIsHandedIn) {
  OverItsOwnStore o;
  for (int volume : {35, 80}) {
    ASSERT_TRUE(o.store->write(StateChange().volume(volume)));
    o.co->applyState();
    EXPECT_FLOAT_EQ(o.co->queue()->volume(), volume / 100.0f);
  }
}

// Half through a rescan the index may hold one of two fresh sessions: that
// one is not the sole session, so auto-attach waits for the whole index.
TEST(CoordinatorTick, AutoAttachWaitsForARescanToEnd) {
  Harness h;
  const std::string first = "5e551011-0000-0000-0000-0000000000a1";
  const std::string second = "5e551011-0000-0000-0000-0000000000a2";
  writeFile(claudeTranscript("/home/u/one", first), "{}\n");
  writeFile(claudeTranscript("/home/u/two", second), "{}\n");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto stored = std::make_shared<std::vector<std::string>>(std::vector<std::string>{first});
  auto settled = std::make_shared<bool>(false);
  h.configure = [&](CoordinatorParts& parts) {
    parts.indexedSessions = [stored, now] {
      std::vector<IndexedSession> sessions;
      int age = 60;
      for (const auto& id : *stored) {
        const std::string cwd = id == stored->front() ? "/home/u/one" : "/home/u/two";
        sessions.push_back({id, cwd, "", claudeTranscript(cwd, id), now - age, "", "", "claude-code"});
        age += 60;
      }
      return sessions;
    };
    parts.indexSettled = [settled] { return *settled; };
  };
  auto co = h.make();

  co->applyState();  // one of the two stored so far
  EXPECT_TRUE(co->currentAttachedIds().empty());

  *stored = {first, second};
  *settled = true;
  co->applyState();  // the whole index: two fresh sessions, none is the sole one
  EXPECT_TRUE(co->currentAttachedIds().empty());
  EXPECT_EQ(*h.started, 0);

  *stored = {first};
  co->applyState();  // a whole index with one fresh session attaches it
  EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{first});
  EXPECT_EQ(*h.started, 1);
}

// While the state file is refused (a pipe stands at its path) an attach
// could not be recorded: the sole fresh session is not attached, nor tried
// at every tick, until a file that can be read stands there again.
TEST(CoordinatorTick, AutoAttachWaitsWhileTheStateFileIsRefused) {
  Harness h;
  const std::string id = "5e551011-0000-0000-0000-0000000000b1";
  writeFile(claudeTranscript("/home/u/pipe", id), "{}\n");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  h.configure = [&](CoordinatorParts& parts) {
    parts.indexedSessions = [id, now] {
      return std::vector<IndexedSession>{
          {id, "/home/u/pipe", "", claudeTranscript("/home/u/pipe", id), now - 60, "", "", "claude-code"}};
    };
    parts.indexSettled = [] { return true; };
  };
  auto co = h.make();
  const auto tries = [] {
    const std::string log = logText();
    std::size_t n = 0;
    for (auto at = log.find("auto-attach sole session"); at != std::string::npos;
         at = log.find("auto-attach sole session", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = tries();
  ::unlink(ServiceState::path().c_str());
  ASSERT_EQ(::mkfifo(ServiceState::path().c_str(), 0600), 0);
  for (int i = 0; i < 3; ++i) co->applyState();
  EXPECT_EQ(tries(), before) << "tried while the file is refused";
  EXPECT_TRUE(co->currentAttachedIds().empty());
  EXPECT_EQ(*h.started, 0);

  ASSERT_EQ(::unlink(ServiceState::path().c_str()), 0);
  writeFile(ServiceState::path(), "{}");
  co->applyState();
  EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{id});
  EXPECT_EQ(*h.started, 1);
  EXPECT_EQ(tries(), before + 1);
}

// The sole fresh session's paths cannot be kept in the state file (nor on
// one line of the log or the menu): its home folder holds a line break and
// a byte that is no UTF-8. It is not attached, and the tick, which tries it
// again every 1.5 s, says the real cause once while it stays so; another
// cause, or the same after a tick without the candidate (a spell of it, none,
// then it again), is said anew.
TEST(CoordinatorTick, AnAutoAttachRefusedForPathsThatCannotBeKeptSaysTheCauseOncePerSpell) {
  Harness h;
  const std::string id = "5e551011-0000-0000-0000-0000000000c1";
  const std::string oddHome = home() + "/we\nird\xff";           // as the file system holds it
  const std::string oddCwd = home() + "/we\nird\ufffd/app";      // as the agent's records name it
  const std::string oddTranscript = oddHome + "/.claude/projects/-app/" + id + ".jsonl";
  const std::string byteTranscript = home() + "/caf\xe9/.claude/projects/-app/" + id + ".jsonl";  // Latin-1
  writeFile(oddTranscript, "{}\n");
  writeFile(byteTranscript, "{}\n");
  writeFile(claudeTranscript("/home/u/fine", id), "{}\n");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto rows = std::make_shared<std::vector<IndexedSession>>();
  h.configure = [&](CoordinatorParts& parts) {
    parts.indexedSessions = [rows] { return *rows; };
    parts.indexSettled = [] { return true; };
  };
  auto co = h.make();
  const auto count = [](const std::string& msg) {
    const std::string log = logText();
    const std::string needle = "\"msg\":\"" + msg + "\"";
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  const std::string cwdCause = "attach: invalid cwd, it holds a control character (a line break, say)";
  const std::string byteCause = "attach: transcript path is not UTF-8 text";
  const std::string tried = "auto-attach sole session";
  const struct Spell {
    const char* what;
    std::vector<IndexedSession> rows;
    // How often each is said by the end of this spell.
    std::size_t cwdSaid, byteSaid, triedSaid;
  } spells[] = {
      {"the home's line break in its working folder",
       {{id, oddCwd, "", oddTranscript, now - 60, "", "", "claude-code"}}, 1, 0, 1},
      // The same cause right after a spell without the candidate: said anew.
      {"no candidate after the first", {}, 1, 0, 1},
      {"the first right after it went", {{id, oddCwd, "", oddTranscript, now - 60, "", "", "claude-code"}}, 2, 0, 2},
      {"a byte that is no UTF-8 in its transcript's path", {{id, "", "", byteTranscript, now - 60, "", "", "claude-code"}},
       2, 1, 3},
      {"no candidate", {}, 2, 1, 3},
      {"the first again", {{id, oddCwd, "", oddTranscript, now - 60, "", "", "claude-code"}}, 3, 1, 4},
  };
  const std::string wrongCause = "attach: invalid cwd, expected absolute path without '..'";
  const std::size_t cwdBefore = count(cwdCause), byteBefore = count(byteCause), triedBefore = count(tried),
                    wrongBefore = count(wrongCause);
  for (const auto& spell : spells) {
    SCOPED_TRACE(spell.what);
    *rows = spell.rows;
    for (int tick = 0; tick < 4; ++tick) co->applyState();
    EXPECT_TRUE(co->currentAttachedIds().empty());
    EXPECT_EQ(*h.started, 0);
    EXPECT_EQ(count(cwdCause) - cwdBefore, spell.cwdSaid);
    EXPECT_EQ(count(byteCause) - byteBefore, spell.byteSaid);
    EXPECT_EQ(count(tried) - triedBefore, spell.triedSaid);
  }
  EXPECT_EQ(count(wrongCause) - wrongBefore, 0u) << "the wrong cause";
  co->_testFlushStateWrites();
  EXPECT_EQ(readFile(ServiceState::path()).find("\xff"), std::string::npos);

  // A session whose paths can be kept is attached at the next tick.
  *rows = {{id, "/home/u/fine", "", claudeTranscript("/home/u/fine", id), now - 60, "", "", "claude-code"}};
  co->applyState();
  EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{id});
  EXPECT_EQ(*h.started, 1);
}

}  // namespace
}  // namespace murla::app
