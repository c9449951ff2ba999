// The sessions the coordinator finds through the session index
// (session_discovery.cpp, the index as the service runs it): the menu's
// recent rows, the lone fresh session attached by itself, a FIFO beside it,
// and a projects folder made after the start.
#include "core/json.h"
#include "core/service_state.h"
#include "platform/dispatch.h"
#include "search/session_index.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <vector>

namespace murla::app {
namespace {

namespace fs = std::filesystem;

using namespace coordinator_harness;

TEST(CoordinatorMenu, RecentSessionsAreTheEightNewestMarkedActiveByAge) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  CoordinatorParts parts = testParts();
  parts.spawnDisabled = [] { return true; };
  parts.indexedSessions = [now] {
    std::vector<IndexedSession> sessions;
    for (int i = 0; i < 12; ++i)
      sessions.push_back({"s" + std::to_string(i), "/p", "snip", "/p/s.jsonl", now - (i == 1 ? 1200 : 600),
                          "prompt", "main"});
    return sessions;
  };
  auto co = testCoordinator(parts, "t.sock");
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

// Here the in-memory index is where sessions are found. Auto-attach takes
// only the single recent Claude Code transcript (sub-agents, stale files and
// other agents' recent ones are passed over), the index writes nothing to
// state.json, and each recent menu row names its own agent.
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
  co->_testFlushStateWrites();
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

// The main queue reads the index for the menu's rows, the search panel's
// corpus and the sessions a tick may attach: each answers while the index
// queue is busy (here held by a task of the test's, which lets go by itself
// after ten seconds should a reader wait for it), from what it last
// published.
TEST(CoordinatorDiscovery, TheMenuAndTheSearchPanelDoNotWaitForABusyIndex) {
  Harness h;
  const std::string id = "b05e0000-0000-0000-0000-000000000005";
  writeFile(claudeTranscript("/home/u/busy", id),
            R"({"type":"user","cwd":"/home/u/busy","message":{"role":"user","content":"go"}})" "\n");
  writeFile(ServiceState::path(), R"({"captions": false})");
  auto co = h.make();
  co->start();
  ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] {
    return co->sessionIndex()->lookup(id).has_value() && !co->sessionIndex()->reconcileProgress().inFlight;
  }));

  std::promise<void> gate;
  auto over = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  co->sessionIndex()->_test_onIndexQueue([opened = gate.get_future().share(), over, entered] {
    entered->store(true);
    opened.wait_for(std::chrono::seconds(10));
    over->store(true);
  });
  ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] { return entered->load(); }));
  const auto rows = co->recentSessionsForMenu();
  const auto corpus = co->corpusSource()();
  co->applyState();
  const bool heldThroughout = !over->load();
  gate.set_value();

  EXPECT_TRUE(heldThroughout) << "the main queue waited for the index queue";
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  ASSERT_TRUE(corpus);
  EXPECT_EQ(corpus->size(), 1u);
  EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{id});
}

}  // namespace
}  // namespace murla::app
