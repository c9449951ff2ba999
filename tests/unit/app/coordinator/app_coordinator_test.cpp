// The coordinator driven whole (app_coordinator.cpp): the first start's
// welcome window and the Settings row, the search panel's Return, "play" of
// a file, and the sound decoder loaded off the main queue.
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "platform/dispatch.h"
#include "platform/sound_file_calls.h"
#include "playback/audio_queue.h"
#include "playback/ring_cache.h"
#include "search/session_index.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace murla::app {
namespace {

namespace fs = std::filesystem;

using namespace coordinator_harness;

// A first start shows the welcome window once start-up is done; the menu's
// Settings row opens the settings window, made once and kept.
TEST(CoordinatorWindows, FirstRunWelcomeAndTheSettingsRow) {
  CoordinatorParts parts = testParts();
  parts.spawnDisabled = [] { return true; };
  int asked = 0;
  parts.welcomeWasShown = [&asked] {
    ++asked;
    return false;
  };
  auto co = testCoordinator(parts, "w.sock");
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

}  // namespace
}  // namespace murla::app
