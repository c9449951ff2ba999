// The session index with the agents' folders (the running service's
// discovery): one session of each agent is listed with its own source, id,
// folder, prompt and last reply; folders that do not exist yet are watched
// for, at any depth the agent writes; without the agents' folders the index
// knows Claude Code alone.
#include "core/heap.h"
#include "platform/dispatch.h"
#include "search/session_index.h"
#include "search/summarizer.h"
#include "transcripts/opencode.h"
#include "transcripts/agents.h"

#include "tests/unit/search/agent_sessions_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace murla::search {
namespace {

namespace fs = std::filesystem;
using agent_fixture::Session;

// `summaries`, when given, counts the transcripts the index reads.
std::shared_ptr<SessionIndex> indexFor(const agent_fixture::Home& h, bool agents,
                                       std::shared_ptr<std::atomic<std::int64_t>> summaries = nullptr) {
  SessionIndex::Summarize summarize;
  if (summaries)
    summarize = [summaries, read = SessionIndex::summarizer()](const std::string& path,
                                                              const transcripts::SessionRoot& root) {
      summaries->fetch_add(1);
      return read(path, root);
    };
  auto index = SessionIndex::make(SessionIndexStore(h.home + "/cache"), std::move(summarize));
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

  const auto summaries = std::make_shared<std::atomic<std::int64_t>>(0);
  auto index = indexFor(h, true, summaries);
  reconcile(*index, h);
  const auto held = byId(*index);
  EXPECT_EQ(held.size(), sessions.size() + 1);  // the sub-agent's file is listed, like any transcript
  for (const auto& s : sessions) expectListed(held, s);
  EXPECT_EQ(held.count(sub.id), 1u);
  for (const auto& [id, m] : held) EXPECT_NE(m.source, "aider");

  // A second reconcile finds nothing changed, folder transcripts included.
  const auto summariesBefore = summaries->load();
  EXPECT_GT(summariesBefore, 0);
  reconcile(*index, h);
  EXPECT_EQ(summaries->load(), summariesBefore);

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

// A FIFO named like a transcript (beside a real one, in Claude Code's and
// in Codex's folders) is no session: neither a rescan, a lookup by its id
// nor the watch lists it, and none of them waits on it.
TEST(SessionIndexAgents, AFifoNamedLikeATranscriptIsNoSession) {
  const auto h = agent_fixture::makeHome("index-agents-fifo");
  const Session real = agent_fixture::claudeCode(h);
  const std::string fifoId = "f1f00000-1111-2222-3333-444455556666";
  const std::string projectFifo = h.home + "/.claude/projects/-work-app/" + fifoId + ".jsonl";
  ASSERT_EQ(::mkfifo(projectFifo.c_str(), 0600), 0);
  const std::string codexFifoId = "f1f00000-c0de-4000-8000-000000000002";
  fs::create_directories(h.home + "/.codex/sessions/2026/05/02");
  const std::string codexFifo = h.home + "/.codex/sessions/2026/05/02/rollout-2026-05-02T09-00-00-" + codexFifoId + ".jsonl";
  ASSERT_EQ(::mkfifo(codexFifo.c_str(), 0600), 0);

  auto index = indexFor(h, true);
  reconcile(*index, h);
  auto held = byId(*index);
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(held.count(real.id), 1u);
  EXPECT_FALSE(index->find(fifoId, h.home + "/.claude/projects"));
  EXPECT_FALSE(index->find(codexFifoId, h.home + "/.claude/projects"));
  EXPECT_FALSE(Summarizer::summarize(projectFifo));

  // Made while watched, then a real session after it: once the real one is
  // listed, the FIFO has been seen and left out.
  index->startWatching(h.home + "/.claude/projects");
  ASSERT_TRUE(platform::runMainLoopFor(5.0, [&] { return index->isWatching(); }));
  const std::string lateFifo = h.home + "/.claude/projects/-work-app/f1f00000-1111-2222-3333-000000000009.jsonl";
  ASSERT_EQ(::mkfifo(lateFifo.c_str(), 0600), 0);
  const Session later = agent_fixture::claudeCode(h, "7b2e0000-1111-2222-3333-444455556666");
  ASSERT_TRUE(platform::runMainLoopFor(15.0, [&] { return byId(*index).count(later.id) == 1; }));
  held = byId(*index);
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(held.count("f1f00000-1111-2222-3333-000000000009"), 0u);
  index->stopWatching();
}

// OpenCode names a session's folder in the session's own record from the
// start; its messages name it only once the model has answered.
TEST(SessionIndexAgents, AnOpenCodeSessionHasItsFolderBeforeItsFirstAnswer) {
  const auto h = agent_fixture::makeHome("index-agents-opencode-new");
  const Session s = agent_fixture::openCodeNewSession(h);
  auto index = indexFor(h, true);
  reconcile(*index, h);
  const auto held = byId(*index);
  ASSERT_EQ(held.count(s.id), 1u);
  EXPECT_EQ(held.at(s.id).cwd, "/home/dev/shop");
  EXPECT_EQ(held.at(s.id).firstUserPrompt, "add a cart badge");
  EXPECT_EQ(transcripts::OpenCodeReader::sessionDirectory(s.transcript), std::optional<std::string>("/home/dev/shop"));
  EXPECT_EQ(transcripts::OpenCodeReader::sessionDirectory(h.data + "/opencode/storage/message/ses_unknown"), std::nullopt);
}

// What a launch asks before it hands a link over: whether a transcript of
// the id is on disk, by names alone (the cache is not read: a stale cache
// entry of a deleted file counts for nothing).
TEST(SessionIndexAgents, ATranscriptIsFoundByItsNameWithoutTheIndex) {
  const auto h = agent_fixture::makeHome("index-agents-names");
  const auto sessions = agent_fixture::everyAgent(h);
  const auto roots = otherAgentRootDirs(h.home, h.data, h.config);
  const std::string projects = h.home + "/.claude/projects";
  for (const auto& s : sessions) EXPECT_TRUE(SessionIndex::hasTranscript(s.id, projects, roots)) << s.source;
  // Claude Code's sessions only in the projects folder, the others only in theirs.
  EXPECT_FALSE(SessionIndex::hasTranscript(sessions[1].id, projects, {}));
  EXPECT_FALSE(SessionIndex::hasTranscript(sessions[0].id, h.home + "/nowhere", roots));
  for (const std::string id : {"", ".", "..", "5a1e0000/..", "no-such-session", "msg_a001", "chats"})
    EXPECT_FALSE(SessionIndex::hasTranscript(id, projects, roots)) << id;
  // A FIFO named like a transcript, or a file where a folder is the transcript.
  const std::string fifoId = "f1f00000-1111-2222-3333-444455556666";
  ASSERT_EQ(::mkfifo((h.home + "/.claude/projects/-work-app/" + fifoId + ".jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(SessionIndex::hasTranscript(fifoId, projects, roots));
  test_support::writeFile(h.data + "/opencode/storage/message/ses_file", "{}");
  EXPECT_FALSE(SessionIndex::hasTranscript("ses_file", projects, roots));
  // Gone from disk: not found, whatever an index once said.
  fs::remove(sessions[5].transcript);
  EXPECT_FALSE(SessionIndex::hasTranscript(sessions[5].id, projects, roots));
}

// A rescan reads every changed document whole and gives the freed memory
// back once, at its end, not after every document (a pass over the heap per
// document costs time and leaves the process no smaller). A single changed
// document read outside a rescan still gives its tree back at once.
TEST(SessionIndexAgents, ARescanGivesFreedMemoryBackOnceAtItsEnd) {
  const auto h = agent_fixture::makeHome("index-trims");
  std::string messages;
  for (int n = 0; n < 200; ++n)
    messages += R"(,{"id":"g)" + std::to_string(n) + R"(","type":"gemini","content":"An answer long enough to count."})";
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(h.home + "/.gemini/tmp/5e88489/chats/session-2026-05-0" + std::to_string(i + 1) +
                    "T08-04-3b44bc6" + std::to_string(i) + ".json");
    test_support::writeFile(paths.back(), R"({"sessionId":"s)" + std::to_string(i) +
                                              R"(","messages":[{"id":"u","type":"user","content":"go"})" + messages +
                                              "]}");
    ASSERT_GE(fs::file_size(paths.back()), heap::kWholeReadBytes);
  }
  const auto summaries = std::make_shared<std::atomic<std::int64_t>>(0);
  auto index = indexFor(h, true, summaries);
  const std::uint64_t before = heap::_test_releases();
  reconcile(*index, h);
  EXPECT_EQ(summaries->load(), 6);
  EXPECT_EQ(heap::_test_releases() - before, 1u);
  EXPECT_EQ(byId(*index).size(), 6u);

  // One document changed, read on its own: given back after it.
  test_support::writeFile(paths[0], R"({"sessionId":"s0","messages":[{"id":"u","type":"user","content":"again"})" +
                                        messages + "]}");
  const std::uint64_t single = heap::_test_releases();
  index->applyTouched({paths[0]});
  ASSERT_TRUE(platform::runMainLoopFor(10.0, [&] { return summaries->load() == 7; }));
  // The count goes up as the read starts; the release follows the read.
  EXPECT_TRUE(platform::runMainLoopFor(10.0, [&] { return heap::_test_releases() - single >= 1u; }));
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
