// Aider sessions found from running aider processes: which processes are
// Aider, where each one's history is (the top of its git work tree, else its
// own folder), one row per history file, and a real process named aider
// (a stand-in script) found through the real /proc.
#include "search/running_agents.h"
#include "transcripts/model.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace murla::search {
namespace {

namespace fs = std::filesystem;

std::string realFolder(const std::string& name) { return fs::canonical(test_support::freshFolder(name)).string(); }

void setMtime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RunningAgents, WhichProcessesAreAider) {
  struct Case {
    std::string comm;
    std::vector<std::string> argv;
    bool aider;
  };
  const Case cases[] = {
      {"aider", {"/home/u/.local/share/uv/tools/aider-chat/bin/python", "/home/u/.local/bin/aider"}, true},
      {"python3", {"/venv/bin/python3", "/venv/bin/aider", "--model"}, true},
      {"python3", {"python3", "-m", "aider"}, true},
      {"python3", {"python3", "-m", "aider.main"}, true},
      {"aider", {}, true},
      {"bash", {"bash", "-c", "aider"}, false},
      {"vim", {"vim", ".aider.chat.history.md"}, false},
      {"python3", {"python3", "-m", "aiderx"}, false},
      {"node", {"node", "/x/aider-helper.js"}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAiderProcess(c.comm, c.argv), c.aider) << c.comm << " " << c.argv.size();
}

TEST(RunningAgents, TheHistoryIsAtTheTopOfTheWorkTreeElseInTheFolder) {
  const std::string base = realFolder("aider-history");
  // A git work tree with the history at its top, run from a folder inside.
  test_support::writeFile(base + "/repo/.git/HEAD", "ref: refs/heads/main\n");
  test_support::writeFile(base + "/repo/.aider.chat.history.md", "#### hi  \n");
  fs::create_directories(base + "/repo/src/deep");
  // A plain folder of its own.
  test_support::writeFile(base + "/plain/.aider.chat.history.md", "#### hi  \n");
  // A folder with neither.
  fs::create_directories(base + "/empty");
  // A linked work tree: ".git" is a file.
  test_support::writeFile(base + "/linked/.git", "gitdir: /elsewhere\n");
  test_support::writeFile(base + "/linked/.aider.chat.history.md", "#### hi  \n");
  fs::create_directories(base + "/linked/app");

  EXPECT_EQ(aiderHistoryFor(base + "/repo/src/deep"), base + "/repo/.aider.chat.history.md");
  EXPECT_EQ(aiderHistoryFor(base + "/repo"), base + "/repo/.aider.chat.history.md");
  EXPECT_EQ(aiderHistoryFor(base + "/plain"), base + "/plain/.aider.chat.history.md");
  EXPECT_EQ(aiderHistoryFor(base + "/linked/app"), base + "/linked/.aider.chat.history.md");
  EXPECT_EQ(aiderHistoryFor(base + "/empty"), std::nullopt);
  EXPECT_EQ(aiderHistoryFor("relative/folder"), std::nullopt);
  // A FIFO named like the history is none.
  fs::create_directories(base + "/fifo");
  ASSERT_EQ(::mkfifo((base + "/fifo/.aider.chat.history.md").c_str(), 0600), 0);
  EXPECT_EQ(aiderHistoryFor(base + "/fifo"), std::nullopt);

  EXPECT_EQ(aiderSessionId("/w/.aider.chat.history.md"),
            "aider-" + transcripts::md5Prefix16("/w/.aider.chat.history.md"));
}

// A /proc of our own making: a process directory per pid with its name, its
// arguments (NUL-separated) and its working folder as a link.
void fakeProcess(const std::string& proc, const std::string& pid, const std::string& comm,
                 const std::vector<std::string>& argv, const std::string& cwd) {
  std::string cmdline;
  for (const auto& a : argv) cmdline += a + std::string(1, '\0');
  test_support::writeFile(proc + "/" + pid + "/comm", comm + "\n");
  test_support::writeFile(proc + "/" + pid + "/cmdline", cmdline);
  fs::create_directory_symlink(cwd, proc + "/" + pid + "/cwd");
}

TEST(RunningAgents, EachRunningAidersHistoryIsOneSessionNewestFirst) {
  const std::string base = realFolder("aider-procs");
  const std::string older = base + "/older/.aider.chat.history.md";
  const std::string newer = base + "/repo/.aider.chat.history.md";
  test_support::writeFile(older, "#### one  \n");
  test_support::writeFile(base + "/repo/.git/HEAD", "ref: refs/heads/main\n");
  test_support::writeFile(newer, "#### two  \n");
  fs::create_directories(base + "/repo/lib");
  fs::create_directories(base + "/nothing");
  setMtime(older, 1'700'000'000);
  setMtime(newer, 1'700'000'500);

  const std::string proc = base + "/proc";
  fakeProcess(proc, "101", "aider", {"/venv/bin/python3", "/venv/bin/aider"}, base + "/older");
  fakeProcess(proc, "102", "python3", {"python3", "-m", "aider", "--yes"}, base + "/repo/lib");
  fakeProcess(proc, "103", "bash", {"bash"}, base + "/older");                      // not Aider
  fakeProcess(proc, "104", "aider", {"aider"}, base + "/nothing");                  // no history yet
  fakeProcess(proc, "105", "aider", {"aider", "--model", "sonnet"}, base + "/repo");  // the same history again
  fs::create_directories(proc + "/self");
  fs::create_directories(proc + "/106");  // gone while listed: nothing readable

  const auto found = runningAiderSessions(proc);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (RunningSession{aiderSessionId(newer), base + "/repo", newer, "aider", 1'700'000'500.0}));
  EXPECT_EQ(found[1], (RunningSession{aiderSessionId(older), base + "/older", older, "aider", 1'700'000'000.0}));
  EXPECT_TRUE(runningAiderSessions(base + "/no-such-proc").empty());
}

// Looks asked again and again read a process's name until two looks in a
// row found it named otherwise, then pass it over until it is gone from
// /proc or the next full look; a new process, or one that was gone and is
// back, is read at once.
TEST(RunningAgents, RepeatedLooksPassOverProcessesFoundOtherwiseTwice) {
  const std::string base = realFolder("aider-looks");
  const std::string proc = base + "/proc";
  const auto start = [&](const std::string& pid, const std::string& comm) {
    test_support::writeFile(base + "/p" + pid + "/.aider.chat.history.md", "#### one  \n");
    fakeProcess(proc, pid, comm, {comm}, base + "/p" + pid);
  };
  // What an exec leaves behind: the same pid under another name.
  const auto execAider = [&](const std::string& pid) {
    test_support::writeFile(proc + "/" + pid + "/comm", "aider\n");
    test_support::writeFile(proc + "/" + pid + "/cmdline", std::string("aider") + '\0');
  };
  const auto stop = [&](const std::string& pid) { fs::remove_all(proc + "/" + pid); };
  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> found;  // the pids whose histories the look finds, by folder
  };
  const std::vector<Step> steps = {
      {"a shell and an aider",
       [&] {
         start("201", "bash");
         start("202", "aider");
       },
       {"p202"}},
      {"the shell found otherwise a second time", [] {}, {"p202"}},
      {"the passed-over shell execs aider; a new aider starts",
       [&] {
         execAider("201");
         start("203", "aider");
       },
       {"p202", "p203"}},
      {"a shell starts", [&] { start("204", "sh"); }, {"p202", "p203"}},
      {"it execs aider before a second look: read again", [&] { execAider("204"); }, {"p202", "p203", "p204"}},
      {"the passed-over pid is gone", [&] { stop("201"); }, {"p202", "p203", "p204"}},
      {"and back as an aider: read at once", [&] { start("201", "aider"); },
       {"p201", "p202", "p203", "p204"}},
      {"another shell", [&] { start("205", "bash"); }, {"p201", "p202", "p203", "p204"}},
      {"passed over", [] {}, {"p201", "p202", "p203", "p204"}},
      {"execs aider", [&] { execAider("205"); }, {"p201", "p202", "p203", "p204"}},
      {"still passed over", [] {}, {"p201", "p202", "p203", "p204"}},
      {"the last look before the full one", [] {}, {"p201", "p202", "p203", "p204"}},
      {"the full look reads every process", [] {}, {"p201", "p202", "p203", "p204", "p205"}},
  };
  static_assert(RunningAiderScan::kFullLookEvery == 12, "the steps reach the full look at the thirteenth");
  RunningAiderScan scan(proc);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    std::vector<std::string> found;
    for (const auto& s : scan.look()) found.push_back(fs::path(s.cwd).filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, step.found);
  }
}

// Between full looks, where /proc/loadavg names the newest pid, a look
// visits the pids handed out since the look before and those it must look
// at again, without listing /proc; it lists it again when more pids came
// than the last listing held, or when the newest pid is not known. Seen
// through the files each look opens and the listing of the folder
// (inotify): what a look reads is what it cost.
TEST(RunningAgents, BetweenFullLooksOnlyNewPidsAreVisited) {
  const std::string base = realFolder("aider-new-pids");
  const std::string proc = base + "/proc";
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  std::map<int, std::string> pidOfWatch;
  const auto start = [&](const std::string& pid, const std::string& comm) {
    test_support::writeFile(base + "/p" + pid + "/.aider.chat.history.md", "#### one  \n");
    fakeProcess(proc, pid, comm, {comm}, base + "/p" + pid);
    pidOfWatch[::inotify_add_watch(events, (proc + "/" + pid).c_str(), IN_OPEN)] = pid;
  };
  const auto newest = [&](int pid) {
    test_support::writeFile(proc + "/loadavg", "0.31 0.20 0.12 2/311 " + std::to_string(pid) + "\n");
  };
  start("201", "bash");
  start("202", "aider");
  newest(202);
  const int rootWatch = ::inotify_add_watch(events, proc.c_str(), IN_ACCESS);
  // What the look read: whether it listed /proc, and whose names.
  struct Read {
    bool listed = false;
    std::set<std::string> names;
    bool operator==(const Read&) const = default;
  };
  const auto drain = [&] {
    Read read;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len ? e->name : "";
        if (e->wd == rootWatch && name.empty()) read.listed = true;
        if (pidOfWatch.count(e->wd) && name == "comm") read.names.insert(pidOfWatch[e->wd]);
      }
    }
    return read;
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    Read read;
    std::vector<std::string> found;
  };
  const std::vector<Step> steps = {
      {"the first look lists /proc", [] {}, {true, {"201", "202"}}, {"p202"}},
      {"no new pid: the shell a second time, aider again", [] {}, {false, {"201", "202"}}, {"p202"}},
      {"no new pid: the shell is passed over", [] {}, {false, {"202"}}, {"p202"}},
      {"a new aider, and a pid handed out and gone",
       [&] {
         start("203", "aider");
         newest(204);
       },
       {false, {"202", "203"}},
       {"p202", "p203"}},
      {"more new pids than the last listing held", [&] { newest(204 + 100); }, {true, {"202", "203"}},
       {"p202", "p203"}},
      {"a few new pids again", [&] { newest(304 + 3); }, {false, {"202", "203"}}, {"p202", "p203"}},
      {"the newest pid is not known", [&] { fs::remove(proc + "/loadavg"); }, {true, {"202", "203"}},
       {"p202", "p203"}},
  };
  RunningAiderScan scan(proc);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    drain();
    std::vector<std::string> found;
    for (const auto& s : scan.look()) found.push_back(fs::path(s.cwd).filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, step.found);
    const Read read = drain();
    EXPECT_EQ(read.listed, step.read.listed);
    EXPECT_EQ(read.names, step.read.names);
  }
  ::close(events);
}

// The real /proc: a stand-in named aider (a shell script run by its own
// name, as an installed aider is) in a project folder holding a history.
// A fresh scan finds it too.
TEST(RunningAgents, ARealProcessNamedAiderIsFound) {
  const std::string base = realFolder("aider-real");
  const std::string history = base + "/project/.aider.chat.history.md";
  test_support::writeFile(history, "\n# aider chat started at 2026-06-06 10:00:00\n\n");
  const std::string script = base + "/bin/aider";
  test_support::writeFile(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  // One scan looks before the process starts and then again, as the
  // service's looks do: the process is found among the pids handed out
  // since, or by listing /proc when more came than the listing held.
  RunningAiderScan scan;
  scan.look();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir((base + "/project").c_str()) != 0) ::_exit(127);
    ::setpgid(0, 0);
    ::execl(script.c_str(), "aider", "--no-git", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<RunningSession> found;
  for (int i = 0; i < 600; ++i) {  // up to a minute on a loaded machine
    found = scan.look();
    bool seen = false;
    for (const auto& s : found) seen = seen || s.transcript == history;
    if (seen) break;
    ::usleep(100'000);
  }
  const auto fresh = runningAiderSessions();
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  const auto it = std::find_if(found.begin(), found.end(), [&](const RunningSession& s) { return s.transcript == history; });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->id, aiderSessionId(history));
  EXPECT_EQ(it->cwd, base + "/project");
  EXPECT_EQ(it->source, "aider");
  EXPECT_TRUE(std::any_of(fresh.begin(), fresh.end(), [&](const RunningSession& s) { return s.transcript == history; }));
}

}  // namespace
}  // namespace murla::search
