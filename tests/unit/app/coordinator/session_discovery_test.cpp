// The rows the coordinator offers for attaching: the state file's own rows
// first, then the session index's fresh sessions whose id the file lacks,
// sub-agents' transcripts left out; the menu's recent rows are the index's
// newest, each with its agent.
#include "app/coordinator/session_discovery.h"
#include "app/coordinator/session_rules.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murla::app {
namespace {

constexpr double kNowMs = 1'800'000'000'000.0;

IndexedSession indexed(const std::string& id, const std::string& source, double minutesOld, bool subAgent = false) {
  IndexedSession s;
  s.sessionId = id;
  s.source = source;
  s.jsonlPath = "/t/" + id;
  s.cwd = "/w/" + id;
  s.mtimeSeconds = (kNowMs - minutesOld * 60'000.0) / 1000.0;
  s.subAgent = subAgent;
  return s;
}

ports::DiscoveredRow fileRow(const std::string& id, const std::string& source, double minutesOld) {
  ports::DiscoveredRow row;
  row.id = id;
  row.source = source;
  row.mtimeMs = kNowMs - minutesOld * 60'000.0;
  return row;
}

std::vector<std::string> ids(const std::vector<ports::DiscoveredRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id + "/" + r.source);
  return out;
}

TEST(SessionDiscovery, FileRowsFirstThenFreshIndexRowsTheFileLacks) {
  // Newest first, as the index gives them.
  const SessionDiscovery discovery([] {
    return std::vector<IndexedSession>{indexed("agent-1", "claude-code", 0.5, true), indexed("cc-1", "claude-code", 1),
                                       indexed("shared", "claude-code", 2), indexed("cx-1", "codex", 3),
                                       indexed("old", "claude-code", 16), indexed("older", "pi", 30)};
  });
  const auto rows = discovery.discovered({fileRow("shared", "claude-code", 5), fileRow("tool-only", "gemini", 40)}, kNowMs);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"shared/claude-code", "tool-only/gemini", "cc-1/claude-code",
                                                 "cx-1/codex"}));
  EXPECT_EQ(rows[0].mtimeMs, kNowMs - 5 * 60'000.0);  // the file's own row, not the index's
  EXPECT_EQ(rows[2].transcript, "/t/cc-1");
  EXPECT_TRUE(rows[2].active);

  // What auto-attach makes of it: the lone fresh Claude Code session.
  const auto alone = discovery.discovered({}, kNowMs);
  const auto candidate = SessionRules::soleAutoAttachCandidate({}, alone, kNowMs);
  ASSERT_FALSE(candidate);  // cc-1 and shared are both fresh
  const SessionDiscovery one([] {
    return std::vector<IndexedSession>{indexed("agent-1", "claude-code", 0.5, true), indexed("cc-1", "claude-code", 1),
                                       indexed("cx-1", "codex", 3)};
  });
  const auto sole = SessionRules::soleAutoAttachCandidate({}, one.discovered({}, kNowMs), kNowMs);
  ASSERT_TRUE(sole);
  EXPECT_EQ(sole->id, "cc-1");
  EXPECT_EQ(sole->transcript, "/t/cc-1");
}

TEST(SessionDiscovery, RecentRowsAreTheEightNewestWithTheirOwnAgents) {
  const SessionDiscovery discovery([] {
    std::vector<IndexedSession> all;
    const char* sources[] = {"claude-code", "codex", "gemini", "opencode", "cline", "pi"};
    for (int i = 0; i < 12; ++i) all.push_back(indexed("s" + std::to_string(i), sources[i % 6], i * 3.0));
    all.insert(all.begin() + 2, indexed("agent-x", "claude-code", 2.0, true));
    return all;
  });
  const auto rows = discovery.recent(kNowMs);
  ASSERT_EQ(rows.size(), SessionDiscovery::kRecentRows);
  for (const auto& row : rows) EXPECT_NE(row.id, "agent-x");
  EXPECT_EQ(rows[1].source, "codex");
  EXPECT_EQ(rows[3].source, "opencode");
  EXPECT_EQ(rows[7].source, "codex");
  EXPECT_TRUE(rows[5].active);    // 15 minutes old
  EXPECT_FALSE(rows[6].active);   // 18 minutes old
}

// A running agent's session (Aider's, from its process) joins the rows
// however long it has been quiet, after the file's and the index's rows and
// only when its id is not listed yet; auto-attach still takes Claude Code
// alone.
TEST(SessionDiscovery, RunningAgentsSessionsComeLastAndAreAlwaysOffered) {
  const SessionDiscovery discovery(
      [] { return std::vector<IndexedSession>{indexed("cc-1", "claude-code", 1)}; },
      [] {
        return std::vector<IndexedSession>{indexed("aider-quiet", "aider", 120), indexed("listed", "aider", 1)};
      });
  const auto rows = discovery.discovered({fileRow("listed", "aider", 3)}, kNowMs);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"listed/aider", "cc-1/claude-code", "aider-quiet/aider"}));
  EXPECT_EQ(rows[2].transcript, "/t/aider-quiet");
  EXPECT_EQ(rows[2].cwd, "/w/aider-quiet");
  EXPECT_FALSE(rows[2].active);
  const auto sole = SessionRules::soleAutoAttachCandidate({}, rows, kNowMs);
  ASSERT_TRUE(sole);
  EXPECT_EQ(sole->id, "cc-1");
}

// The service's looks for running aider processes, asked again and again,
// read each process's name only until two looks found it named otherwise:
// on a machine that runs many processes, reading every name at every look
// was most of what an idle service did. Seen from outside through the files
// each look opens in a /proc of our own making (inotify): a look opens the
// folder, reads the names it has not passed over, and closes the folder.
TEST(SessionDiscovery, TheServicesLooksForAiderPassOverProcessesNamedOtherwise) {
  namespace fs = std::filesystem;
  const std::string base = fs::canonical(test_support::freshFolder("discovery-aider-looks")).string();
  const std::string proc = base + "/proc";
  const auto process = [&](const std::string& pid, const std::string& comm) {
    test_support::writeFile(base + "/p" + pid + "/.aider.chat.history.md", "#### hi  \n");
    test_support::writeFile(proc + "/" + pid + "/comm", comm + "\n");
    test_support::writeFile(proc + "/" + pid + "/cmdline", comm + std::string(1, '\0'));
    fs::create_directory_symlink(base + "/p" + pid, proc + "/" + pid + "/cwd");
  };
  process("301", "bash");
  process("302", "make");
  process("303", "aider");

  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  const int rootWatch = ::inotify_add_watch(events, proc.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  std::map<int, std::string> pidOfWatch;
  for (const char* pid : {"301", "302", "303"})
    pidOfWatch[::inotify_add_watch(events, (proc + "/" + pid).c_str(), IN_OPEN)] = pid;

  // Each look: the pids whose names it read, in the order the looks ran.
  std::vector<std::set<std::string>> looks;
  bool inLook = false;
  const auto drain = [&] {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(events, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len ? e->name : "";
        if (e->wd == rootWatch && name.empty()) {
          if (e->mask & IN_OPEN) looks.emplace_back();
          inLook = (e->mask & IN_OPEN) != 0;
        } else if (pidOfWatch.count(e->wd) && name == "comm" && !looks.empty()) {
          looks.back().insert(pidOfWatch[e->wd]);
        }
      }
    }
  };

  constexpr std::size_t kLooks = 6;
  auto running = SessionDiscovery::runningAiderSessions(proc, std::chrono::milliseconds(0));
  std::vector<IndexedSession> found;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (looks.size() < kLooks && std::chrono::steady_clock::now() < until) {
    found = running();  // starts a look whenever none is under way
    pollfd p{events, POLLIN, 0};
    ::poll(&p, 1, 10);
    drain();
  }
  // The look under way, if any, ends before its folder goes.
  while ((inLook || looks.size() < kLooks) && std::chrono::steady_clock::now() < until) {
    pollfd p{events, POLLIN, 0};
    ::poll(&p, 1, 50);
    drain();
  }
  ::close(events);
  found = running();
  running = nullptr;

  ASSERT_GE(looks.size(), kLooks);
  for (std::size_t i = 0; i < kLooks; ++i) {
    SCOPED_TRACE("look " + std::to_string(i + 1));
    // Aider's own process is read at every look; the others at the first two.
    const std::set<std::string> expected =
        i < 2 ? std::set<std::string>{"301", "302", "303"} : std::set<std::string>{"303"};
    EXPECT_EQ(looks[i], expected);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].jsonlPath, base + "/p303/.aider.chat.history.md");
  EXPECT_EQ(found[0].source, "aider");
  EXPECT_TRUE(!inLook);
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace murla::app
