// The session index with the agents' folders (the running service's
// discovery): one session of each agent is listed with its own source, id,
// folder, prompt and last reply; folders that do not exist yet are watched
// for, at any depth the agent writes; without the agents' folders the index
// knows Claude Code alone.
#include "platform/dispatch.h"
#include "search/session_index.h"
#include "transcripts/agents.h"

#include "tests/unit/search/agent_sessions_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace murla::search {
namespace {

namespace fs = std::filesystem;
using agent_fixture::Session;

std::shared_ptr<SessionIndex> indexFor(const agent_fixture::Home& h, bool agents) {
  auto index = SessionIndex::make(SessionIndexStore(h.home + "/cache"));
  if (agents) index->setAgentRoots(otherAgentRootDirs(h.home, h.data, h.config));
  return index;
}

void reconcile(SessionIndex& index, const agent_fixture::Home& h) {
  bool done = false;
  index.reconcile(h.home + "/.claude/projects", [&done] { done = true; });
  ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] { return done; }));
}

std::map<std::string, SessionMeta> byId(SessionIndex& index) {
  std::map<std::string, SessionMeta> out;
  for (auto& m : index.snapshot()) out[m.sessionId] = m;
  return out;
}

void expectListed(const std::map<std::string, SessionMeta>& held, const Session& s) {
  SCOPED_TRACE(s.source + " " + s.id);
  const auto it = held.find(s.id);
  ASSERT_NE(it, held.end());
  const SessionMeta& m = it->second;
  EXPECT_EQ(m.source, s.source);
  EXPECT_EQ(fs::weakly_canonical(m.jsonlPath), fs::weakly_canonical(s.transcript));
  EXPECT_EQ(m.cwd, s.cwd);
  EXPECT_EQ(m.firstUserPrompt, s.prompt);
  EXPECT_EQ(m.lastAssistantSnippet, s.snippet);
  EXPECT_GT(m.messageCount, 0);
  EXPECT_GT(m.mtime, 0);
}

TEST(SessionIndexAgents, EveryAgentsSessionIsListedWithItsOwnSourceAndSummary) {
  const auto h = agent_fixture::makeHome("index-agents");
  const auto sessions = agent_fixture::everyAgent(h);
  const Session sub = agent_fixture::claudeSubAgent(h);
  // Aider's history lives in a project folder: never found by a walk.
  test_support::writeFile(h.home + "/work/app/.aider.chat.history.md", "#### hi  \n\nHello.\n\n");

  auto index = indexFor(h, true);
  reconcile(*index, h);
  const auto held = byId(*index);
  EXPECT_EQ(held.size(), sessions.size() + 1);  // the sub-agent's file is listed, like any transcript
  for (const auto& s : sessions) expectListed(held, s);
  EXPECT_EQ(held.count(sub.id), 1u);
  for (const auto& [id, m] : held) EXPECT_NE(m.source, "aider");

  // A second reconcile finds nothing changed, folder transcripts included.
  const auto summariesBefore = index->_test_summaryCount();
  reconcile(*index, h);
  EXPECT_EQ(index->_test_summaryCount(), summariesBefore);

  // Without the agents' folders the index is Claude Code's alone.
  auto plain = indexFor(h, false);
  reconcile(*plain, h);
  for (const auto& [id, m] : byId(*plain)) EXPECT_EQ(m.source, "claude-code");
  EXPECT_EQ(byId(*plain).size(), 2u);
}

TEST(SessionIndexAgents, NewestIsTheSnapshotsHead) {
  const auto h = agent_fixture::makeHome("index-agents-newest");
  const auto sessions = agent_fixture::everyAgent(h);
  auto index = indexFor(h, true);
  reconcile(*index, h);
  const auto all = index->snapshot();
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, all.size(), all.size() + 4}) {
    const auto head = index->newest(n);
    ASSERT_EQ(head.size(), std::min(n, all.size()));
    for (std::size_t i = 0; i < head.size(); ++i) {
      EXPECT_EQ(head[i].sessionId, all[i].sessionId);
      EXPECT_EQ(head[i].source, all[i].source);
    }
  }
}

// Every root is missing when the service starts: each is watched for, and
// what is written there later is listed without a rescan.
TEST(SessionIndexAgents, FoldersThatAppearLaterAreWatchedAtTheAgentsDepth) {
  const auto h = agent_fixture::makeHome("index-agents-late");
  fs::create_directories(h.home);
  auto index = indexFor(h, true);
  reconcile(*index, h);
  EXPECT_TRUE(index->snapshot().empty());
  index->startWatching(h.home + "/.claude/projects");
  ASSERT_TRUE(platform::runMainLoopFor(5.0, [&] { return index->isWatching(); }));

  const auto sessions = agent_fixture::everyAgent(h);  // written now, each root made on the way
  ASSERT_TRUE(platform::runMainLoopFor(15.0, [&] { return byId(*index).size() == sessions.size(); }))
      << byId(*index).size();
  const auto held = byId(*index);
  for (const auto& s : sessions) expectListed(held, s);

  // A second Claude Code session in a new project folder, and a new message
  // in the OpenCode session's folder.
  const Session second = agent_fixture::claudeCode(h, "7b2e0000-1111-2222-3333-444455556666");
  const std::string storage = h.data + "/opencode/storage";
  test_support::writeFile(storage + "/part/msg_a003/prt_a003.json",
                          R"({"id":"prt_a003","type":"text","text":"And the footer too."})");
  test_support::writeFile(
      storage + "/message/ses_fixture1/msg_a003.json",
      R"({"id":"msg_a003","role":"assistant","sessionID":"ses_fixture1","time":{"created":4,"completed":5}})");
  ASSERT_TRUE(platform::runMainLoopFor(15.0, [&] {
    const auto now = byId(*index);
    const auto it = now.find("ses_fixture1");
    return now.count(second.id) && it != now.end() && it->second.lastAssistantSnippet == "And the footer too.";
  }));

  // A root deleted and made again is watched again.
  fs::remove_all(h.home + "/.codex");
  ASSERT_TRUE(platform::runMainLoopFor(15.0, [&] { return !byId(*index).count(sessions[1].id); }));
  agent_fixture::codex(h);
  ASSERT_TRUE(platform::runMainLoopFor(15.0, [&] { return byId(*index).count(sessions[1].id) == 1; }));
  index->stopWatching();
}

TEST(SessionRoots, IdsComeFromTheNameAsEachAgentWritesIt) {
  const auto h = agent_fixture::makeHome("index-agents-ids");
  for (const auto& s : agent_fixture::everyAgent(h)) {
    SCOPED_TRACE(s.source);
    const auto* root = transcripts::findSessionRoot(*transcripts::historySourceFromId(s.source));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(transcripts::sessionIdOf(*root, s.transcript), s.id);
    const std::string name = fs::path(s.transcript).filename().string();
    EXPECT_TRUE(transcripts::isTranscriptName(*root, name)) << name;
  }
  EXPECT_EQ(transcripts::findSessionRoot(transcripts::HistorySource::Aider), nullptr);
  const auto& cc = *transcripts::findSessionRoot(transcripts::HistorySource::ClaudeCode);
  EXPECT_TRUE(transcripts::isSubAgentTranscript(cc, "/p/-w/agent-1a2b.jsonl"));
  EXPECT_FALSE(transcripts::isSubAgentTranscript(cc, "/p/-w/5a1e0000-1111-2222-3333-444455556666.jsonl"));
  const auto& codex = *transcripts::findSessionRoot(transcripts::HistorySource::Codex);
  EXPECT_EQ(transcripts::sessionIdOf(codex, "/s/rollout-notes.jsonl"), "rollout-notes");  // no UUID: the stem
  EXPECT_FALSE(transcripts::isTranscriptName(codex, "notes.jsonl"));
}

}  // namespace
}  // namespace murla::search
