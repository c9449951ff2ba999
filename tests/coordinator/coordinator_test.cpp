// The coordinator as the service runs it: attach refusals that leave
// everything as it was and say why, the caption status after an attach with
// and without a speech worker, the tailers' offsets, the tick's auto-attach
// and detach latch, and state writes that never hold the main queue long.
#include "app/composition/composition_root.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/session_rules.h"
#include "captions/caption_window.h"
#include "core/file_sink.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "playback/audio_queue.h"
#include "playback/ring_cache.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/sound_file_calls.h"
#include "search/session_index.h"
#include "speech/speech_worker.h"
#include "tests/coordinator/scratch_files.h"
#include "tests/unit/memory_state_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <semaphore>
#include <sstream>
#include <thread>

namespace murla::app {
namespace {

namespace fs = std::filesystem;

using scratch_files::home;
using scratch_files::logText;
using scratch_files::readFile;
using scratch_files::stateObject;
using scratch_files::writeFile;

std::string claudeTranscript(const std::string& cwd, const std::string& id) {
  return SessionRules::derivedTranscript(home(), cwd, id);
}

// Counts what the coordinator starts and stops instead of narrating.
struct CountingNarration : NarrationHandle {
  std::shared_ptr<std::atomic<int>> started, stopped;
  void start(transcripts::PrimedLookup) override { ++*started; }
  void stop() override { ++*stopped; }
};

struct Harness {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);
  bool spawnDisabled = true;
  std::shared_ptr<speech::SpeechWorker> worker;
  std::shared_ptr<StateStore> state;
  std::function<void(CoordinatorParts&)> configure;

  std::shared_ptr<AppCoordinator> make() {
    CoordinatorParts parts = composeCoordinatorParts();
    parts.narration = [s = started, t = stopped](NarrationArgs) -> std::unique_ptr<NarrationHandle> {
      auto n = std::make_unique<CountingNarration>();
      n->started = s;
      n->stopped = t;
      return n;
    };
    parts.spawnDisabled = [this] { return spawnDisabled; };
    if (worker) parts.worker = worker;
    if (state) parts.stateStore = state;
    if (configure) configure(parts);
    return AppCoordinator::create(home() + "/test.sock", std::move(parts));
  }
};

// ---------------------------------------------------------------- refusals

TEST(CoordinatorAttach, RefusedRequestsWriteNothingStartNothingAndSayWhy) {
  const std::string goodCwd = "/work/proj";
  const std::string goodId = "0123abcd-aaaa-bbbb-cccc-000000000001";
  writeFile(claudeTranscript(goodCwd, goodId), "{}\n");
  // A file outside the projects folder that a crafted id or folder would reach.
  writeFile(home() + "/.claude/secret.jsonl", "{}\n");
  writeFile(home() + "/fifo-dir/placeholder", "");
  const std::string fifo = home() + "/fifo-dir/pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = home() + "/fifo-dir";

  struct Case {
    const char* why;
    AttachRequest request;
    const char* logged;
  };
  const Case cases[] = {
      {"empty id", {"", goodCwd, "", "claude-code", "", ""}, "attach: empty session id"},
      {"id climbing out", {"../../secret", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id with a slash", {"a/b", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id of dots", {"..", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id with a newline", {"abc\ndef", goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id with NUL", {std::string("abc\0def", 7), goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"id far too long", {std::string(300, 'a'), goodCwd, "", "claude-code", "", ""}, "attach: invalid session id"},
      {"cwd with ..", {goodId, "/work/../..", "", "claude-code", "", ""}, "attach: invalid cwd"},
      {"cwd relative", {goodId, "work/proj", "", "claude-code", "", ""}, "attach: invalid cwd"},
      {"cwd with a control character", {goodId, "/work/\x01proj", "", "claude-code", "", ""}, "attach: invalid cwd"},
      {"cwd with NUL", {goodId, std::string("/work/proj\0/x", 13), "", "claude-code", "", ""}, "attach: invalid cwd"},
      {"unknown source", {goodId, goodCwd, "", "claude_code", "", ""}, "attach: unknown source"},
      {"nothing to derive from", {goodId, "", "", "codex", "", ""}, "attach: no transcript and no cwd"},
      {"transcript missing", {goodId, "/work/other", "", "claude-code", "", ""}, "attach: transcript missing on disk"},
      {"relative transcript", {goodId, "", "proj/x.jsonl", "codex", "", ""}, "attach: transcript path must be absolute"},
      {"transcript is a pipe", {goodId, "", fifo, "codex", "", ""}, "attach: transcript is not a regular file"},
      {"transcript is a folder", {goodId, "", folder, "codex", "", ""}, "attach: transcript is not a regular file"},
      {"OpenCode transcript is a file", {goodId, "", folder + "/placeholder", "opencode", "", ""},
       "attach: transcript is not a folder"},
  };

  Harness h;
  auto co = h.make();
  const std::string before = R"({"captions": false, "keep": "me", "sessions": []})";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    writeFile(ServiceState::path(), before);
    const auto logBefore = logText().size();
    const auto status = co->captions().status();
    co->attachSessionLocal(k.request.id, k.request.cwd, k.request.transcript, k.request.source, "", "");
    EXPECT_EQ(readFile(ServiceState::path()), before);
    EXPECT_EQ(co->activeNativeTailerCount(), 0u);
    EXPECT_EQ(*h.started, 0);
    EXPECT_EQ(co->captions().status(), status);
    EXPECT_FALSE(co->captions().isVisible());
    const std::string added = logText().substr(logBefore);
    EXPECT_NE(added.find(k.logged), std::string::npos) << added;
  }
}

// Whatever the id and folder hold, a request that passes the checks names a
// file inside the projects folder.
TEST(CoordinatorAttach, AcceptedRequestsStayInsideTheProjectsFolder) {
  const std::string root = fs::weakly_canonical(SessionRules::projectsRoot(home())).string();
  const std::pair<std::string, std::string> inputs[] = {
      {"plain", "/a/b"},        {"-", "/"},          {"...", "/x/y"},     {".hidden", "/.config"},
      {"a.b.c", "/a/./b"},      {"id", "//double"},  {"\u00e9t\u00e9", "/\u00fc/\u00f8"},
      {"x y", "/with space"},   {"dots..mid", "/p"}, {"id", "/a/b/"},
  };
  for (const auto& [id, cwd] : inputs) {
    SCOPED_TRACE(id + " @ " + cwd);
    const std::string path = claudeTranscript(cwd, id);
    writeFile(path, "{}\n");
    auto checked = SessionRules::checkAttach({id, cwd, "", "claude-code", "", ""}, home());
    ASSERT_TRUE(std::holds_alternative<AttachPlan>(checked));
    const std::string resolved = fs::weakly_canonical(std::get<AttachPlan>(checked).transcript).string();
    EXPECT_EQ(resolved.rfind(root + "/", 0), 0u) << resolved;
    EXPECT_EQ(fs::path(resolved).parent_path().parent_path().string(), root);
  }
}

// The attach reads nothing of the transcript for the message it narrates: it
// hands the narration a lookup (run off the main queue), which gives the
// newest message written before the cursor the narration starts from.
TEST(CoordinatorAttach, TheSeedIsLeftToTheNarrationToFindBeforeItsStartCursor) {
  struct Capturing : NarrationHandle {
    std::shared_ptr<transcripts::PrimedLookup> lookup;
    void start(transcripts::PrimedLookup primed) override { *lookup = std::move(primed); }
    void stop() override {}
  };
  auto lookup = std::make_shared<transcripts::PrimedLookup>();
  CoordinatorParts parts = composeCoordinatorParts();
  parts.narration = [lookup](NarrationArgs) -> std::unique_ptr<NarrationHandle> {
    auto n = std::make_unique<Capturing>();
    n->lookup = lookup;
    return n;
  };
  parts.spawnDisabled = [] { return true; };
  auto co = AppCoordinator::create(home() + "/seed.sock", std::move(parts));
  auto line = [](const std::string& id) {
    return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":"Reply )" + id +
           R"(, long enough to be spoken."}]}})" + "\n";
  };
  const std::string transcript = claudeTranscript("/work/seed", "seed-1");
  writeFile(transcript, line("u-old"));
  const auto atAttach = static_cast<std::int64_t>(fs::file_size(transcript));
  co->attachSessionLocal("seed-1", "/work/seed", "", "claude-code", "", "");
  ASSERT_TRUE(*lookup);

  std::ofstream(transcript, std::ios::app) << line("u-new");
  const auto seed = (*lookup)(transcripts::TailOffset::byte(atAttach));
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->messageId, "u-old");
  EXPECT_EQ(seed->text, "Reply u-old, long enough to be spoken.");
  EXPECT_EQ(seed->chunksHeard, 0);
  const auto later = (*lookup)(transcripts::TailOffset::byte(static_cast<std::int64_t>(fs::file_size(transcript))));
  EXPECT_EQ(later ? later->messageId : "", "u-new");
}

// ---------------------------------------------------------------- status after attach

TEST(CoordinatorAttach, WithSpawningDisabledTheStatusDoesNotStayOnWarmingUp) {
  Harness h;
  h.spawnDisabled = true;
  auto co = h.make();
  writeFile(claudeTranscript("/p", "s1"), "");
  co->attachSessionLocal("s1", "/p", "", "claude-code", "", "");
  EXPECT_EQ(co->captions().status(), NarrationStatus::idle());
  EXPECT_EQ(*h.started, 1);
}

// The worker's start-up blocks off the main queue; the status moves on once
// it is over, whether the worker came up or not.
TEST(CoordinatorAttach, WarmingLastsUntilTheWorkerStartUpEnds) {
  struct GatedWorker : speech::SpeechWorker {
    std::binary_semaphore gate{0};
    std::atomic<int> stops{0};
    bool startAndWaitReady() override {
      gate.acquire();
      return false;
    }
    bool readyNow() const override { return false; }
    bool synthCombinedToFile(const std::string&, const std::string&, double, const std::string&,
                             std::string*) override {
      return false;
    }
    void stop() override { ++stops; }
  };
  auto worker = std::make_shared<GatedWorker>();
  Harness h;
  h.spawnDisabled = false;
  h.worker = worker;
  auto co = h.make();
  writeFile(claudeTranscript("/p", "s2"), "");
  co->attachSessionLocal("s2", "/p", "", "claude-code", "", "");
  EXPECT_EQ(co->captions().status(), NarrationStatus::warming());
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(co->captions().status(), NarrationStatus::warming());
  worker->gate.release();
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] {
    return co->captions().status() == NarrationStatus::idle();
  }));
  // The last detach stops the worker.
  co->detachSessionLocal("s2");
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return worker->stops.load() == 1; }));
}

// ---------------------------------------------------------------- offsets

TEST(CoordinatorOffsets, AnUnchangedOffsetIsNotWrittenAgain) {
  Harness h;
  auto co = h.make();
  writeFile(claudeTranscript("/p", "s3"), "{}\n");
  co->attachSessionLocal("s3", "/p", "", "claude-code", "", "");
  auto offsetOf = [] {
    const Json obj = stateObject();
    const Json* sessions = json::getArray(obj, "sessions");
    return sessions && !sessions->empty() ? json::getInteger((*sessions)[0], "offset").value_or(-1) : -1;
  };
  EXPECT_EQ(offsetOf(), 3);

  co->persistTailOffset("s3", transcripts::TailOffset::byte(40));
  co->_testFlushStateWrites();
  EXPECT_EQ(offsetOf(), 40);

  // Changed behind the service's back: the same offset again writes nothing.
  ServiceState::updateAt(ServiceState::path(), [](Json& obj) { obj["sessions"][0]["offset"] = 7; });
  for (int i = 0; i < 5; ++i) co->persistTailOffset("s3", transcripts::TailOffset::byte(40));
  co->_testFlushStateWrites();
  EXPECT_EQ(offsetOf(), 7);

  co->persistTailOffset("s3", transcripts::TailOffset::byte(41));
  co->_testFlushStateWrites();
  EXPECT_EQ(offsetOf(), 41);
}

// ---------------------------------------------------------------- a stuck peer

TEST(CoordinatorStateWrites, AStuckLockHoldsTheMainQueueOnlyBriefly) {
  Harness h;
  auto co = h.make();
  writeFile(ServiceState::path(), R"({"paused": false})");
  // Another process's lock: held by a thread of ours that never lets go
  // while the calls below run.
  std::binary_semaphore held{0}, done{0};
  std::thread peer([&] {
    StateLock::acquireBlocking(ServiceState::path(), 1);
    held.release();
    done.acquire();
    StateLock::release(ServiceState::path());
  });
  held.acquire();
  const auto t0 = std::chrono::steady_clock::now();
  co->togglePause();
  co->setVolume(40);
  writeFile(claudeTranscript("/p", "s4"), "");
  co->attachSessionLocal("s4", "/p", "", "claude-code", "", "");
  co->detachSessionLocal("s4");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done.release();
  peer.join();
  // Each call gives up after its short wait; had any waited the full lock
  // time-out, the calls together would take longer than that.
  EXPECT_LT(seconds, StateLock::defaultTimeout);
  // The in-memory change stands; the file keeps what it had.
  EXPECT_TRUE(co->isPaused());
  EXPECT_FLOAT_EQ(co->queue()->volume(), 0.4f);
  EXPECT_EQ(json::getBool(stateObject(), "paused"), false);
  EXPECT_EQ(co->activeNativeTailerCount(), 0u);
}

// ---------------------------------------------------------------- the tick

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

}  // namespace
}  // namespace murla::app

namespace murla::app {
namespace {

TEST(CoordinatorMenu, RecentSessionsAreTheEightNewestMarkedActiveByAge) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  CoordinatorParts parts = composeCoordinatorParts();
  parts.spawnDisabled = [] { return true; };
  parts.indexedSessions = [now] {
    std::vector<IndexedSession> sessions;
    for (int i = 0; i < 12; ++i)
      sessions.push_back({"s" + std::to_string(i), "/p", "snip", "/p/s.jsonl", now - (i == 1 ? 1200 : 600),
                          "prompt", "main"});
    return sessions;
  };
  auto co = AppCoordinator::create(home() + "/t.sock", parts);
  const auto rows = co->recentSessionsForMenu();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].id, "s0");
  EXPECT_EQ(rows[7].id, "s7");
  EXPECT_TRUE(rows[0].active);   // ten minutes old
  EXPECT_FALSE(rows[1].active);  // twenty minutes old
  EXPECT_EQ(rows[0].title, "prompt");
  EXPECT_EQ(rows[0].source, "claude-code");
  EXPECT_EQ(rows[0].transcript, "/p/s.jsonl");
}

}  // namespace
}  // namespace murla::app

namespace murla::app {
namespace {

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

// A coordinator over a store of the test's own, with a default file behind
// it that says something else.
struct OverItsOwnStore {
  std::shared_ptr<test_support::MemoryStateStore> store = std::make_shared<test_support::MemoryStateStore>();
  Harness h;
  std::shared_ptr<AppCoordinator> co;
  OverItsOwnStore() {
    writeFile(ServiceState::path(), R"({"volume": 10})");
    h.state = store;
    co = h.make();
  }
};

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

// What the coordinator writes goes to the store it is handed, never to the
// default file behind it.
TEST(CoordinatorStateWrites, GoToTheStoreItIsHandedIn) {
  OverItsOwnStore o;
  o.co->setVolume(45);
  o.co->showCaptions();
  o.co->playback().setSpeed(1.25);
  o.co->_testFlushStateWrites();
  const Json obj = o.store->object();
  EXPECT_EQ(obj.value("volume", 0), 45);
  EXPECT_EQ(obj.value("captions", false), true);
  EXPECT_EQ(obj.value("speed", 0.0), 1.25);
  EXPECT_EQ(readFile(ServiceState::path()), R"({"volume": 10})");
}

}  // namespace
}  // namespace murla::app

namespace murla::app {
namespace {

QWidget* topLevelNamed(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == name && w->isVisible()) return w;
  }
  return nullptr;
}

// A first start shows the welcome window once start-up is done; the menu's
// Settings row opens the settings window, made once and kept.
TEST(CoordinatorWindows, FirstRunWelcomeAndTheSettingsRow) {
  CoordinatorParts parts = composeCoordinatorParts();
  parts.spawnDisabled = [] { return true; };
  int asked = 0;
  parts.welcomeWasShown = [&asked] {
    ++asked;
    return false;
  };
  auto co = AppCoordinator::create(home() + "/w.sock", parts);
  co->start();
  EXPECT_EQ(topLevelNamed("WelcomeWindow"), nullptr);  // not before start-up is done
  EXPECT_TRUE(platform::runMainLoopFor(5, [] { return topLevelNamed("WelcomeWindow") != nullptr; }));
  EXPECT_EQ(asked, 1);
  topLevelNamed("WelcomeWindow")->close();

  co->openSettings();
  QWidget* settings = topLevelNamed("SettingsWindow");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->windowTitle(), "Settings");
  settings->close();
  co->openSettings();
  EXPECT_EQ(topLevelNamed("SettingsWindow"), settings);
  settings->close();
}

// The Agents pane shows the plugin's real install text, and the Devices pane
// the phones of the bridge daemon's list.
TEST(CoordinatorWindows, TheSettingsPanesReadTheIntegrationsTexts) {
  fs::create_directories(home() + "/.claude/tts");
  writeFile(home() + "/.claude/tts/bridge-tokens.json",
            R"({"tokens":[{"label":"Ana's iPhone","createdAt":1765000000000,"token":"ab12cd34ef56"}]})");
  CoordinatorParts parts = composeCoordinatorParts();
  parts.spawnDisabled = [] { return true; };
  parts.windows->showSettings(ports::SettingsPane::agents);
  QWidget* settings = topLevelNamed("SettingsWindow");
  ASSERT_NE(settings, nullptr);
  QWidget* card = settings->findChild<QWidget*>("terminalSkill");
  ASSERT_NE(card, nullptr);
  const QString install = card->findChild<QLabel*>("command")->text();
  EXPECT_TRUE(install.startsWith("claude plugin")) << install.toStdString();
  EXPECT_EQ(install.count('\n'), 1);
  parts.windows->showSettings(ports::SettingsPane::devices);
  EXPECT_NE(settings->findChild<QWidget*>("device-ab12cd34"), nullptr);
  settings->close();
  fs::remove(home() + "/.claude/tts/bridge-tokens.json");
}

void setAgeMinutes(const std::string& path, double minutes) {
  const auto when = std::chrono::system_clock::now() - std::chrono::duration<double>(minutes * 60);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// No companion tool lists sessions on Linux: the session index does, in
// memory. The lone fresh Claude Code session is attached by itself (a
// sub-agent's transcript, an old session and another agent's fresh one do
// not count), nothing of the index reaches the state file, and the menu's
// recent rows carry each session's own agent.
TEST(CoordinatorDiscovery, TheIndexStandsInForTheCompanionToolsDiscovery) {
  Harness h;
  const std::string id = "d15c0000-0000-0000-0000-000000000001";
  const std::string transcript = claudeTranscript("/home/u/app", id);
  writeFile(transcript, R"({"type":"user","cwd":"/home/u/app","message":{"role":"user","content":"go"}})" "\n");
  writeFile(fs::path(transcript).parent_path().string() + "/agent-5ub.jsonl",
            R"({"type":"user","isSidechain":true,"message":{"role":"user","content":"look"}})" "\n");
  const std::string old = claudeTranscript("/home/u/old", "01d00000-0000-0000-0000-000000000002");
  writeFile(old, "{}\n");
  setAgeMinutes(old, 60);
  const std::string codexId = "c0de0000-0000-4000-8000-000000000003";
  writeFile(home() + "/.codex/sessions/2026/05/02/rollout-2026-05-02T09-00-00-" + codexId + ".jsonl",
            R"({"type":"session_meta","payload":{"id":"x","cwd":"/home/u/c"}})" "\n");
  writeFile(ServiceState::path(), R"({"captions": false})");

  auto co = h.make();
  co->start();
  ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] {
    // Auto-attach waits for the index's first rescan to end.
    return co->sessionIndex()->lookup(id) && co->sessionIndex()->lookup(codexId) &&
           !co->sessionIndex()->reconcileProgress().inFlight;
  }));
  co->applyState();
  EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{id});
  EXPECT_EQ(*h.started, 1);
  const Json state = stateObject();
  EXPECT_FALSE(state.contains("discoveredSessions"));
  EXPECT_EQ(json::getString(state["sessions"][0], "transcript"), transcript);

  std::map<std::string, std::string> sourceOf;
  for (const auto& row : co->recentSessionsForMenu()) sourceOf[row.id] = row.source;
  EXPECT_EQ(sourceOf[codexId], "codex");
  EXPECT_EQ(sourceOf[id], "claude-code");
}

// A FIFO named like a transcript beside the lone fresh session is no second
// candidate: the session is attached by itself.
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

TEST(CoordinatorDiscovery, AFifoNamedLikeATranscriptDoesNotBlockAutoAttach) {
  Harness h;
  const std::string id = "f1f0aaaa-0000-0000-0000-000000000001";
  const std::string transcript = claudeTranscript("/home/u/fifo", id);
  writeFile(transcript, R"({"type":"user","cwd":"/home/u/fifo","message":{"role":"user","content":"go"}})" "\n");
  const std::string fifo = fs::path(transcript).parent_path().string() + "/f1f0bbbb-0000-0000-0000-000000000002.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto co = h.make();
  co->start();
  ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] {
    return co->sessionIndex()->lookup(id).has_value() && !co->sessionIndex()->reconcileProgress().inFlight;
  }));
  co->applyState();
  EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{id});
  EXPECT_EQ(*h.started, 1);
}

// The search panel's Return on a row: the session the index holds is
// attached with its own agent and transcript (a Codex and a Gemini session,
// and a Claude Code session of a folder whose project folder Claude Code
// names with "-" for "." and "_"); one the index lacks is attached with the
// transcript its folder gives, as before.
TEST(CoordinatorSearchPanel, ReturnAttachesTheSessionTheIndexHolds) {
  Harness h;
  struct Row {
    std::string id, cwd, transcript, source;
  };
  const std::string codexId = "5ea7c000-0000-4000-8000-000000000001";
  const Row rows[] = {
      {codexId, "/home/u/c",
       home() + "/.codex/sessions/2026/06/06/rollout-2026-06-06T10-00-00-" + codexId + ".jsonl", "codex"},
      {"session-2026-06-06T10-00-5ea7c002", "",
       home() + "/.gemini/tmp/4f2b/chats/session-2026-06-06T10-00-5ea7c002.json", "gemini"},
      {"5ea7c000-0000-4000-8000-000000000003", "/home/u/my_app.v2",
       home() + "/.claude/projects/-home-u-my-app-v2/5ea7c000-0000-4000-8000-000000000003.jsonl", "claude-code"},
  };
  writeFile(rows[0].transcript, R"({"type":"session_meta","payload":{"id":"x","cwd":"/home/u/c"}})" "\n");
  writeFile(rows[1].transcript, R"({"messages":[{"id":"u","type":"user","content":"hi"}]})");
  writeFile(rows[2].transcript, R"({"type":"user","cwd":"/home/u/my_app.v2","message":{"role":"user","content":"hi"}})" "\n");
  for (const auto& r : rows) setAgeMinutes(r.transcript, 120);  // none attaches by itself
  // Not in the index's folders: its transcript is the one its folder gives.
  const std::string derivedId = "5ea7c000-0000-4000-8000-000000000004";
  writeFile(claudeTranscript("/home/u/d", derivedId), "{}\n");
  setAgeMinutes(claudeTranscript("/home/u/d", derivedId), 120);

  auto co = h.make();
  co->start();
  ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] {
    for (const auto& r : rows)
      if (!co->sessionIndex()->lookup(r.id)) return false;
    return true;
  }));
  const auto host = co->searchPanelHost();
  auto entryOf = [&](const std::string& id) -> std::optional<Json> {
    const Json state = stateObject();
    if (state.contains("sessions"))
      for (const auto& e : state["sessions"])
        if (json::getString(e, "id") == id) return e;
    return std::nullopt;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.source);
    host->attachSession(r.id, r.cwd);
    ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] { return entryOf(r.id).has_value(); }));
    const Json entry = *entryOf(r.id);
    EXPECT_EQ(json::getString(entry, "source"), r.source);
    EXPECT_EQ(fs::weakly_canonical(json::getString(entry, "transcript").value_or("")), fs::weakly_canonical(r.transcript));
    EXPECT_EQ(json::getString(entry, "cwd"), r.cwd);
  }
  host->attachSession(derivedId, "/home/u/d");
  ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] { return entryOf(derivedId).has_value(); }));
  EXPECT_EQ(json::getString(*entryOf(derivedId), "transcript"), claudeTranscript("/home/u/d", derivedId));
  EXPECT_EQ(*h.started, 4);
}

// The projects folder does not exist when the service starts: it is watched
// for, and a session written there later is attached by itself.
TEST(CoordinatorDiscovery, AProjectsFolderMadeAfterTheStartIsWatched) {
  Harness h;
  fs::remove_all(home() + "/.claude/projects");
  auto co = h.make();
  co->start();
  ASSERT_TRUE(platform::runMainLoopFor(5.0, [&] { return co->sessionIndex()->isWatching(); }));
  const std::string id = "1a7e0000-0000-0000-0000-000000000004";
  writeFile(claudeTranscript("/home/u/late", id), R"({"type":"user","cwd":"/home/u/late"})" "\n");
  EXPECT_TRUE(platform::runMainLoopFor(10.0, [&] {
    co->applyState();
    return co->currentAttachedIds() == std::set<std::string>{id};
  }));
}


std::string chunkFile(const std::string& name) {
  const std::string path = platform::tempDir() + name;
  writeFile(path, "RIFF");
  return path;
}

// Detaching stops the session's synthesis and deletes what it made that
// nobody heard: the chunks waiting in the queue, and any that come back from
// the synthesis afterwards.
TEST(CoordinatorDetach, ChunksNotPlayedYetAreDeletedWithTheSession) {
  auto captured = std::make_shared<std::vector<NarrationArgs>>();
  CoordinatorParts parts = composeCoordinatorParts();
  parts.narration = [captured](NarrationArgs args) -> std::unique_ptr<NarrationHandle> {
    captured->push_back(args);
    auto n = std::make_unique<CountingNarration>();
    n->started = std::make_shared<std::atomic<int>>(0);
    n->stopped = std::make_shared<std::atomic<int>>(0);
    return n;
  };
  parts.spawnDisabled = [] { return true; };
  auto co = AppCoordinator::create(home() + "/detach.sock", std::move(parts));
  const std::string id = "de7ac400-0000-0000-0000-000000000001";
  writeFile(claudeTranscript("/home/u/d", id), "{}\n");
  co->attachSessionLocal(id, "/home/u/d", "", "claude-code", "", "");
  ASSERT_EQ(captured->size(), 1u);
  const NarrationArgs& args = captured->front();
  ASSERT_TRUE(args.backlog);

  co->queue()->setPaused(true);
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(chunkFile("detach-" + std::to_string(i) + ".wav"));
    args.enqueue(AudioChunk{files.back(), "t", "Claude", "TTS", "", id, "m", true});
  }
  EXPECT_EQ(args.backlog->waiting(), co->queue()->queuedCount());
  co->detachSessionLocal(id);
  EXPECT_EQ(co->queue()->queuedCount(), 0);
  EXPECT_EQ(args.backlog->waiting(), 0);
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_FALSE(fs::exists(files[i])) << files[i];

  const std::string late = chunkFile("detach-late.wav");
  args.enqueue(AudioChunk{late, "t", "Claude", "TTS", "", id, "m2", true});
  EXPECT_FALSE(fs::exists(late));
  EXPECT_EQ(co->queue()->queuedCount(), 0);
  co->queue()->clear();
}


// A 16-bit mono WAV header for `dataBytes` of samples; the samples themselves
// are left to the caller (a sparse file holds zeros).
std::string wavHeader(std::uint32_t dataBytes) {
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff); };
  u32(36 + dataBytes);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(24000);
  u32(48000);
  u16(2);
  u16(16);
  h += "data";
  u32(dataBytes);
  return h;
}

std::string wavFile(const std::string& name, std::uint32_t dataBytes) {
  const std::string path = home() + "/" + name;
  writeFile(path, wavHeader(dataBytes));
  fs::resize_file(path, 44 + dataBytes);
  return path;
}

AudioChunk playChunk(const std::string& path, const std::string& messageId) {
  return AudioChunk{path, "played", "Title", "Artist", "", "", messageId, false};
}

// "play" looks at its file off the main queue: what the output cannot decode
// is refused with the reason, a recording too long for the history ring is
// played without a copy, and the rest is copied into the ring (off the main
// queue too) and played.
TEST(CoordinatorPlay, FilesAreCheckedAndCopiedOffTheMainQueueAndTheRingKeepsOnlyWhatFits) {
  struct Started : PlaybackListener {
    std::vector<std::string> urls;
    void chunkStarted(const PlaybackStatus& s) override {
      if (s.chunk) urls.push_back(s.chunk->url);
    }
  };
  Harness h;
  auto co = h.make();
  auto started = std::make_shared<Started>();
  co->queue()->addListener(started);
  const auto sink = Log::shared()->fileSink();

  writeFile(home() + "/notes.txt", "not audio at all");
  co->play(playChunk(home() + "/notes.txt", "p-text"));
  const std::string small = wavFile("small.wav", 4800);
  co->play(playChunk(small, "p-small"));
  const std::string large = wavFile("large.wav", static_cast<std::uint32_t>(RingCacheProvider::kMaxChunkBytes + 4800));
  co->play(playChunk(large, "p-large"));
  // Nothing was looked at on the main queue: the calls returned at once.
  EXPECT_TRUE(started->urls.empty());
  EXPECT_EQ(co->queue()->queuedCount(), 0);

  ASSERT_TRUE(platform::runMainLoopFor(30.0, [&] { return started->urls.size() == 2; }));
  EXPECT_EQ(started->urls, (std::vector<std::string>{small, large}));
  const auto ring = co->messageHistoryQueue()->ring();
  ASSERT_TRUE(ring->cachedChunks("p-small"));
  EXPECT_NE(ring->cachedChunks("p-small")->front().url, small);
  EXPECT_EQ(fs::file_size(ring->cachedChunks("p-small")->front().url), fs::file_size(small));
  EXPECT_FALSE(ring->cachedChunks("p-large"));
  EXPECT_FALSE(ring->cachedChunks("p-text"));
  for (const auto& e : fs::directory_iterator(ring->ringDirPath()))
    EXPECT_EQ(e.path().filename().string().rfind(".incoming-", 0), std::string::npos) << e.path();
  if (sink) {
    sink->flush();
    const std::string log = readFile(sink->filePath());
    EXPECT_NE(log.find("play: not audio the output can decode"), std::string::npos);
    EXPECT_NE(log.find("play: not kept in the history ring"), std::string::npos);
  }
  co->queue()->clear();
}


// ---------------------------------------------------------------- narrated chunks

// A narrated chunk reaches the history ring as a copy made before the chunk
// is posted to the main queue (on the narration's own queue): the main queue
// only renames it into place, however many megabytes a chunk of a long
// reply is. A copy whose chunk comes back after its session was detached is
// removed, not left in the ring's folder.
TEST(CoordinatorNarration, TheRingsCopyOfANarratedChunkIsMadeBeforeTheMainQueueGetsIt) {
  auto captured = std::make_shared<NarrationArgs>();
  Harness h;
  h.configure = [captured, &h](CoordinatorParts& parts) {
    parts.narration = [captured, s = h.started, t = h.stopped](NarrationArgs args) -> std::unique_ptr<NarrationHandle> {
      *captured = std::move(args);
      auto n = std::make_unique<CountingNarration>();
      n->started = s;
      n->stopped = t;
      return n;
    };
  };
  auto co = h.make();
  const std::string id = "c0b1e500-0000-0000-0000-000000000001";
  writeFile(claudeTranscript("/work/ring", id), "{}\n");
  co->attachSessionLocal(id, "/work/ring", "", "claude-code", "", "");
  ASSERT_TRUE(captured->beforeRecord);
  ASSERT_TRUE(captured->recordLive);
  const auto ring = co->messageHistoryQueue()->ring();
  auto incoming = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(ring->ringDirPath()))
      n += e.path().filename().string().rfind(".incoming-", 0) == 0 ? 1 : 0;
    return n;
  };
  auto narrated = [&](const std::string& messageId) {
    AudioChunk chunk{wavFile(messageId + ".wav", 96000), "spoken", "Claude", "TTS", "", id, messageId, true};
    std::thread([&] { captured->beforeRecord(chunk); }).join();
    return chunk;
  };

  const AudioChunk chunk = narrated("n-1");
  const auto bytes = fs::file_size(chunk.url);
  fs::remove(chunk.url);  // the main queue has nothing left to copy from
  captured->recordLive(chunk);
  const auto kept = ring->cachedChunks("n-1");
  ASSERT_TRUE(kept) << "the copy was not made before the chunk reached the main queue";
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(fs::file_size(kept->front().url), bytes);
  EXPECT_EQ(incoming(), 0);

  const AudioChunk late = narrated("n-2");
  EXPECT_EQ(incoming(), 1);
  co->detachSessionLocal(id);
  captured->recordLive(late);
  EXPECT_FALSE(ring->cachedChunks("n-2"));
  EXPECT_EQ(incoming(), 0);
}

bool soundFileModuleMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(platform::kSoundFileModule) != std::string::npos) return true;
  return false;
}

// The sound file decoder (libsndfile and its codecs) is loaded once a
// session is to be narrated, away from the main queue: the first chunk's
// start, a main-queue task, does not load it.
TEST(CoordinatorAttach, AnAttachLoadsTheSoundDecoderOffTheMainQueue) {
  if (soundFileModuleMapped()) GTEST_SKIP() << "the decoder was loaded by an earlier test of this process";
  Harness h;
  auto co = h.make();
  const std::string id = "dec0de00-0000-0000-0000-000000000001";
  writeFile(claudeTranscript("/work/decoder", id), "{}\n");
  EXPECT_FALSE(soundFileModuleMapped()) << "a start with nothing to say loads no decoder";
  co->attachSessionLocal(id, "/work/decoder", "", "claude-code", "", "");
  ASSERT_EQ(*h.started, 1);
  // The main queue runs nothing meanwhile: whatever loads it runs elsewhere.
  bool loaded = false;
  for (int i = 0; i < 3000 && !loaded; ++i) {
    loaded = soundFileModuleMapped();
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(loaded);
  EXPECT_FALSE(co->queue()->currentChunk());
}

// A state file replaced by garbage is reset, and the sessions the service
// narrates are written back with it: they stay visible and detachable.
TEST(CoordinatorStateReset, AResetFilePutsTheNarratedSessionsBack) {
  Harness h;
  auto co = h.make();
  const std::string id = "5e7ba0c0-0000-0000-0000-000000000001";
  const std::string transcript = claudeTranscript("/home/u/r", id);
  writeFile(transcript, "{}\n");
  co->attachSessionLocal(id, "/home/u/r", "", "claude-code", "main", "the title");
  ASSERT_EQ(co->currentAttachedIds(), std::set<std::string>{id});

  // By the tick, with nothing else to write.
  writeFile(ServiceState::path(), "{ not json at all");
  co->applyState();
  co->_testFlushStateWrites();
  Json state = stateObject();
  ASSERT_TRUE(state.contains("sessions")) << readFile(ServiceState::path());
  EXPECT_EQ(json::getString(state["sessions"][0], "id"), id);
  EXPECT_EQ(json::getString(state["sessions"][0], "transcript"), transcript);
  EXPECT_EQ(json::getString(state["sessions"][0], "branch"), "main");
  EXPECT_EQ(readFile(ServiceState::path() + ".corrupt"), "{ not json at all");

  // By any other write: an offset, which the entry then carries.
  writeFile(ServiceState::path(), "[1, 2, 3]");
  co->persistTailOffset(id, transcripts::TailOffset::byte(42));
  co->_testFlushStateWrites();
  state = stateObject();
  ASSERT_EQ(state["sessions"].size(), 1u);
  EXPECT_EQ(json::getInteger(state["sessions"][0], "offset"), 42);

  // Detached, it is not put back by a later reset.
  co->detachSessionLocal(id);
  writeFile(ServiceState::path(), "garbage again");
  ServiceState::updateAt(ServiceState::path(), [](Json& obj) { obj["volume"] = 40; });
  EXPECT_FALSE(stateObject().contains("sessions"));
}

}  // namespace
}  // namespace murla::app
