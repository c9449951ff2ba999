/*
 * Runs real system programs through Child and runChild and checks what comes back: output, exit
 * status, signals, environment and spawn errors. Small builders make the options, so each test
 * changes just the field it is about. Tests that rely on callbacks turn the main loop until the
 * expected event shows, while the others wait on the result itself. The exit-path tests run their
 * body in a death test's process, which leaves its children's pids in a file for the outer process
 * to check.
 */
#include "platform/child_process.h"
#include "platform/process_exit.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using namespace murla::platform;
using namespace std::chrono_literals;
using murla::test_support::readFile;
using murla::test_support::processEnds;
using murla::test_support::writeFile;

namespace {

// Generous: these waits normally end at once, but the machine may be loaded.
constexpr Millis kLong{60000};

// The arguments exclude the program's own name: the first entry of args is the first real
// argument.
ChildOptions program(std::string path, std::vector<std::string> args = {}) {
  ChildOptions options;
  options.program = std::move(path);
  options.args = std::move(args);
  return options;
}

// The script is one argument of sh, so pipes, redirections and variables in it are the shell's
// work, and the child's pid is the shell's.
ChildOptions shell(const std::string& script) { return program("/bin/sh", {"-c", script}); }

RunOptions within(Millis timeout) {
  RunOptions run;
  run.timeout = timeout;
  return run;
}


// The two process ids a death test's child wrote to `file`; 0 when missing.
std::pair<pid_t, pid_t> twoPids(const std::string& file) {
  // Extraction from empty text leaves its target untouched, so both start at 0. Callers must
  // reject 0 before they signal a pid: kill with 0 would hit the test's own process group.
  std::istringstream pids(readFile(file));
  pid_t a = 0;
  pid_t b = 0;
  pids >> a >> b;
  return {a, b};
}

// True once `pid` has no /proc entry: a zombie keeps it until it is reaped.
bool processGone(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  const std::string dir = "/proc/" + std::to_string(pid);
  // The entry is looked for before the clock, so a process already gone gives true even when the
  // time is up.
  while (std::filesystem::exists(dir)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(ChildProcess, ArgumentsReachTheProgramVerbatim) {
  // Each of these would be split, expanded or lost if a shell or a joined command line stood
  // between; the empty one must still arrive as an argument.
  const std::vector<std::string> args = {
      "two words", "it's \"quoted\"", "$HOME", "a;b", "`id`", "$(id)", "*", "", "line\nbreak", "back\\slash", "-n"};
  // printf repeats its format for every further argument and turns the backslash and 0 into a NUL
  // byte. Since no argument can hold a NUL, the boundaries stay visible: "a;b" and then "" would
  // print as a;b, NUL, NUL.
  ChildResult r = runChild(program("/usr/bin/printf", [&] {
    std::vector<std::string> all{"%s\\0"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }()), within(kLong));
  ASSERT_TRUE(r.started()) << r.spawnError;
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(r.output, expected);
  EXPECT_TRUE(r.exit.exited);
  EXPECT_EQ(r.exit.code, 0);
}

// A blocked mask and an ignored signal both survive exec, so a child would inherit them from this
// process unless they are reset on the way.
TEST(ChildProcess, ChildStartsWithNoBlockedOrIgnoredSignals) {
  sigset_t block;
  sigset_t oldMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGTERM);
  ::sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  struct sigaction oldHup {};
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGHUP, &ignore, &oldHup);

  ChildResult r = runChild(program("/usr/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}), within(kLong));

  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  // Checked only after the handlers and the mask are restored: a failed ASSERT returns from the
  // test at once and would leave them changed for later tests.
  ASSERT_TRUE(r.started()) << r.spawnError;
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ChildProcess, ChildLeadsItsOwnProcessGroupAndIsNotSignalledOnceReaped) {
  Child child(program("/usr/bin/cat", {"/proc/self/stat"}));
  ASSERT_TRUE(child.started()) << child.spawnError();
  ASSERT_TRUE(child.wait(kLong));
  ChildResult r = child.takeResult();
  // pid (comm) state ppid pgrp ...
  std::istringstream fields(r.output.substr(r.output.rfind(')') + 2));
  // The text was cut after the last ')' because a program name may itself hold spaces or brackets:
  // "12 (cat) R 10 12" leaves "R 10 12", so the third field is the group.
  std::string state;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, child.pid());
  EXPECT_NE(pgrp, ::getpgrp());
  EXPECT_EQ(ppid, ::getpid());
  // The id is free for reuse now: nothing may be sent to it.
  EXPECT_FALSE(child.terminate());
  EXPECT_FALSE(child.kill());
}

TEST(ChildProcess, DescriptorsWithoutCloseOnExecStayBehind) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // A duplicate made by dup2 has close-on-exec off, and its high number shows that more than the
  // first few descriptors are kept from the child.
  const int high = ::dup2(fd, 100);
  ASSERT_EQ(high, 100);
  ChildResult r = runChild(program("/usr/bin/ls", {"/proc/self/fd"}), within(kLong));
  ::close(fd);
  ::close(high);
  ASSERT_TRUE(r.started()) << r.spawnError;
  std::istringstream names(r.output);
  std::vector<std::string> open;
  for (std::string n; std::getline(names, n);) open.push_back(n);
  // ls also lists the descriptor it opened to read the folder, so the list is not compared as a
  // whole.
  for (const char* std : {"0", "1", "2"}) EXPECT_NE(std::find(open.begin(), open.end(), std), open.end()) << std;
  EXPECT_EQ(std::find(open.begin(), open.end(), std::to_string(fd)), open.end());
  EXPECT_EQ(std::find(open.begin(), open.end(), "100"), open.end());
}

TEST(ChildProcess, DroppedHandleIsStillReapedAndReportsItsExit) {
  std::optional<ChildExit> seen;
  pid_t pid = 0;
  {
    ChildOptions options = shell("exit 7");
    options.onExit = [&](const ChildExit& e) { seen = e; };
    Child child(options);
    ASSERT_TRUE(child.started()) << child.spawnError();
    // Copied out because the handle ends with this block, before the program has been waited for.
    pid = child.pid();
  }
  // This wait does not turn the main loop, so the child has to be reaped without its help; only
  // the report is awaited on the loop afterwards.
  EXPECT_TRUE(processGone(pid, kLong));
  ASSERT_TRUE(runMainLoopFor(20.0, [&] { return seen.has_value(); }));
  EXPECT_TRUE(seen->exited);
  EXPECT_EQ(seen->code, 7);
}

// A time-out or a stop ends the whole group (the grandchild too), with SIGKILL
// for a group that ignores SIGTERM. On a busy machine the limit or the stop
// can come before the shell has started its grandchild and printed its pid;
// such a case is run again with a longer one.
TEST(ChildProcess, TimeOutAndStopEndTheWholeGroup) {
  // One way of ending a shell that has a grandchild; signal is the one expected to end the shell
  // itself.
  struct Case {
    const char* name;
    const char* script;
    bool byStop;
    int signal;
  };
  // Each shell prints its grandchild's pid and then waits for it, so it cannot end by itself in
  // time. An ignored signal stays ignored in programs started later, so in the last case the sleep
  // too withstands SIGTERM.
  const Case cases[] = {
      {"time-out", "sleep 600 & echo $!; wait", false, SIGTERM},
      {"stop", "sleep 600 & echo $!; wait", true, SIGTERM},
      {"time-out, SIGTERM ignored", "trap '' TERM; sleep 600 & echo $!; wait", false, SIGKILL},
  };
  // Indices of the cases whose shell has not yet printed a pid; only these run again with the next
  // limit.
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < std::size(cases); ++i) pending.push_back(i);
  for (const Millis limit : {Millis{200}, Millis{1000}, Millis{4000}, Millis{15000}}) {
    if (pending.empty()) break;
    SCOPED_TRACE(limit.count());
    // The cases run side by side: each mostly waits.
    std::stop_source stop;
    // Sized before the threads start, so each writes its own element and the vector never moves
    // under them.
    std::vector<ChildResult> results(std::size(cases));
    std::vector<std::thread> runs;
    const auto start = std::chrono::steady_clock::now();
    for (const std::size_t i : pending) {
      // A case ended by the stop gets the long time-out, so the limit cannot end it first and blur
      // timedOut with cancelled.
      RunOptions run = within(cases[i].byStop ? kLong : limit);
      if (cases[i].byStop) run.stop = stop.get_token();
      run.killGrace = Millis{150};
      // The index and the options are copied into the thread, since both change or end with this
      // pass of the loop.
      runs.emplace_back([&, i, run] { results[i] = runChild(shell(cases[i].script), run); });
    }
    std::this_thread::sleep_for(limit);
    stop.request_stop();
    for (auto& t : runs) t.join();
    // Well under the grandchildren's ten minutes: none of the runs waited for one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 60s);
    std::vector<std::size_t> again;
    for (const std::size_t i : pending) {
      const Case& c = cases[i];
      const ChildResult& r = results[i];
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(r.started()) << r.spawnError;
      EXPECT_EQ(r.timedOut, !c.byStop);
      EXPECT_EQ(r.cancelled, c.byStop);
      EXPECT_TRUE(r.exit.signalled);
      // No pid means the shell was ended before its echo, perhaps before its trap was set. The
      // signal that ended it then proves nothing, so the case is repeated before that check.
      if (r.output.empty()) {
        again.push_back(i);
        continue;
      }
      EXPECT_EQ(r.exit.signal, c.signal);
      const pid_t grandchild = std::atoi(r.output.c_str());
      ASSERT_GT(grandchild, 0) << r.output;
      EXPECT_TRUE(processEnds(grandchild, 60s));
    }
    pending = std::move(again);
  }
  EXPECT_TRUE(pending.empty()) << pending.size() << " shells never printed their grandchild's pid";
}

TEST(ChildProcess, OutputBeyondTheBoundIsDroppedWhileTheChildRunsOn) {
  // Both streams carry far more than a pipe holds. If reading stopped at the bound, the child
  // would block in a write and the run would time out instead of ending with 0.
  ChildOptions options = shell("head -c 1048576 /dev/zero; head -c 300000 /dev/zero >&2; printf '\\ndone\\n' >&2");
  options.captureLimit = 1000;
  ChildResult r = runChild(options, within(kLong));
  ASSERT_TRUE(r.started()) << r.spawnError;
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.exit.exited);
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.output, std::string(1000, '\0'));
  EXPECT_EQ(r.errors, std::string(1000, '\0'));
  // The last line is followed apart from the kept bytes: "done" comes after 300000 others, while
  // errors holds just the first 1000.
  EXPECT_EQ(r.lastErrorLine, "done");
}

TEST(ChildProcess, InputIsWrittenAndClosedWhileOutputDrains) {
  std::string input;
  // A megabyte is more than the pipes hold. Writing it all before reading would hang: cat blocks
  // on its full output and stops taking input.
  for (int i = 0; input.size() < 1'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  RunOptions run = within(kLong);
  run.input = input;
  ChildResult r = runChild(program("/usr/bin/cat"), run);
  ASSERT_TRUE(r.started()) << r.spawnError;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.output.size(), input.size());
  // Compared as a plain truth value, so a mismatch does not print two megabyte strings.
  EXPECT_TRUE(r.output == input);
}

TEST(ChildProcess, KeepsTheLastNonEmptyLineOfStderr) {
  struct Case {
    const char* script;
    ChildStdio errors;
    std::size_t limit;
    const char* last;
  };
  // A carriage return before the newline is dropped and blanks are kept. The 16-byte case finds
  // its line far beyond the bound. In the last case stderr shares stdout's stream, so the line is
  // "out", although it was written to stdout.
  const Case cases[] = {
      {"printf 'first\\nlast line\\n\\n\\n' >&2", ChildStdio::Pipe, 1 << 20, "last line"},
      {"printf 'a\\nno newline at the end' >&2", ChildStdio::Pipe, 1 << 20, "no newline at the end"},
      {"printf 'one\\r\\ntwo\\r\\n' >&2", ChildStdio::Pipe, 1 << 20, "two"},
      {"printf '  kept as is  \\n' >&2", ChildStdio::Pipe, 1 << 20, "  kept as is  "},
      {"echo only on stdout", ChildStdio::Pipe, 1 << 20, ""},
      {"head -c 100000 /dev/zero | tr '\\0' x >&2; printf '\\nreason\\n' >&2", ChildStdio::Pipe, 16, "reason"},
      {"echo err >&2; echo out", ChildStdio::SameAsStdout, 1 << 20, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ChildOptions options = shell(c.script);
    options.errors = c.errors;
    options.captureLimit = c.limit;
    ChildResult r = runChild(options, within(kLong));
    ASSERT_TRUE(r.started()) << r.spawnError;
    EXPECT_EQ(r.lastErrorLine, c.last);
  }
}

TEST(ChildProcess, BadStartsGiveASpawnErrorAndNoChild) {
  struct Case {
    const char* name;
    ChildOptions options;
    const char* mentions;
  };
  // The program itself is valid here and in badName, so only the folder or the variable name can
  // be the cause.
  ChildOptions badFolder = program("/usr/bin/true");
  badFolder.workingDirectory = "/nonexistent/murla-folder";
  ChildOptions badName = program("/usr/bin/true");
  badName.environment["A=B"] = "x";
  // Running a folder fails with a permission error, not a missing file. The NUL case gives its
  // length, 3, because the literal would otherwise end at "a".
  const Case cases[] = {
      {"missing program", program("/nonexistent/murla-program"), "No such file"},
      {"a folder", program("/usr"), "Permission denied"},
      {"missing folder", badFolder, "/nonexistent/murla-folder"},
      {"NUL in an argument", program("/usr/bin/true", {std::string("a\0b", 3)}), "NUL"},
      {"bad variable name", badName, "A=B"},
      {"no program", ChildOptions{}, "no program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runChild(c.options, within(kLong));
    EXPECT_FALSE(r.started());
    EXPECT_NE(r.spawnError.find(c.mentions), std::string::npos) << r.spawnError;
    // The same options through the handle itself: calls on a child that never started must return
    // false, as there is no pipe or process behind them.
    Child child(c.options);
    EXPECT_FALSE(child.started());
    EXPECT_FALSE(child.spawnError().empty());
    EXPECT_FALSE(child.write("x"));
    EXPECT_FALSE(child.terminate());
  }
}

TEST(ChildProcess, EnvironmentChangesAndWorkingFolder) {
  ::setenv("MURLA_CHILD_KEPT", "kept", 1);
  ::setenv("MURLA_CHILD_REMOVED", "removed", 1);
  // The "-unset" form applies only when the variable does not exist, so it tells a removed
  // variable from an emptied one.
  ChildOptions options = shell("echo \"$MURLA_CHILD_KEPT|${MURLA_CHILD_REMOVED-unset}|$MURLA_CHILD_SET|$(pwd)\"");
  options.environment = {{"MURLA_CHILD_REMOVED", std::nullopt}, {"MURLA_CHILD_SET", "a b;c"}};
  options.workingDirectory = "/usr";
  ChildResult r = runChild(options, within(kLong));
  EXPECT_EQ(r.output, "kept|unset|a b;c|/usr\n");

  options.inheritEnvironment = false;
  options.environment = {{"ONLY", "1"}};
  // env is named by its full path because the child no longer gets our PATH.
  options.args = {"-c", "/usr/bin/env"};
  r = runChild(options, within(kLong));
  // The shell may add PWD and the like of its own, never ours.
  EXPECT_NE(r.output.find("ONLY=1\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("MURLA_CHILD_KEPT"), std::string::npos) << r.output;
  ::unsetenv("MURLA_CHILD_KEPT");
  ::unsetenv("MURLA_CHILD_REMOVED");
}

// A line-protocol worker: lines come in order on the chosen queue, and the
// exit report only after the last of them.
TEST(ChildProcess, WorkerLinesArriveInOrderBeforeItsExit) {
  // Both callbacks append to this one list, so it also shows the order between lines and exit.
  std::vector<std::string> events;
  ChildOptions options = shell("echo ready; while read -r line; do echo \"got $line\"; done; printf 'bye'");
  options.input = ChildStdio::Pipe;
  options.onOutputLine = [&](std::string line) { events.push_back(std::move(line)); };
  options.onExit = [&](const ChildExit& e) { events.push_back("exit " + std::to_string(e.code)); };
  Child worker(options);
  ASSERT_TRUE(worker.started()) << worker.spawnError();
  ASSERT_TRUE(runMainLoopFor(20.0, [&] { return !events.empty(); }));
  EXPECT_TRUE(worker.write("one\n"));
  EXPECT_TRUE(worker.write("two\nthree\n"));
  ASSERT_TRUE(runMainLoopFor(20.0, [&] { return events.size() >= 4; }));
  // Closing the input ends the shell's read loop. Its "bye" has no newline, so the unfinished last
  // line must still be delivered, ahead of the exit report.
  worker.closeInput();
  EXPECT_FALSE(worker.write("late\n"));
  ASSERT_TRUE(runMainLoopFor(20.0, [&] { return events.size() >= 6; }));
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "got one", "got two", "got three", "bye", "exit 0"}));
  EXPECT_TRUE(worker.finished());
}

// Without SIGPIPE ignored here, a write into the closed pipe on the wrong
// thread would end the test process.
TEST(ChildProcess, WritingToAWorkerThatClosedItsInputFailsWithoutHarm) {
  ChildOptions options = shell("exec 0<&-; sleep 30");  // closes its stdin at once
  options.input = ChildStdio::Pipe;
  options.output = ChildStdio::Null;
  Child closer(options);
  ASSERT_TRUE(closer.started()) << closer.spawnError();
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + kLong;
  // The first writes may succeed, since the shell may not have closed its end yet; the loop goes
  // on until one is refused.
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = !closer.write("request\n");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // The shell is still in its sleep, so there is a live process to signal: a failed write does not
  // end the child.
  EXPECT_TRUE(closer.terminate());
  EXPECT_TRUE(closer.wait(kLong));
}

TEST(ChildProcess, ExitFlushEndsLiveChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs in a fresh test process with a scratch folder of its
  // own: the variable tells it where ours is.
  const std::string mine = std::filesystem::temp_directory_path().string() + "/murla-child-pids";
  ::setenv("MURLA_CHILD_PID_FILE", mine.c_str(), 0);
  // The setenv above does not overwrite: the outer process sets its own path, and the death test's
  // process, which runs this test again from the top, keeps the inherited one.
  const std::string pidFile = std::getenv("MURLA_CHILD_PID_FILE");
  EXPECT_EXIT(
      {
        ChildOptions plain = program("/usr/bin/sleep", {"30"});
        plain.output = ChildStdio::Null;
        // Says when SIGTERM is ignored, so the flush cannot beat the trap.
        std::promise<void> trapped;
        ChildOptions stubborn = shell("trap '' TERM; echo trapped; sleep 30");
        stubborn.onOutputLine = [&](const std::string&) { trapped.set_value(); };
        stubborn.callbackQueue = [](Task task) { task(); };
        // This test process leaves through the exit path, not main's end:
        // take its scratch folder along.
        registerExitFlush([] {
          const auto root = std::filesystem::temp_directory_path().parent_path();
          // Only a parent folder whose name starts with this prefix is removed. With a plain /tmp
          // the parent is the root, whose name is empty, and nothing is deleted.
          if (root.filename().string().rfind("murla-unit.", 0) == 0) std::filesystem::remove_all(root);
        });
        Child a(plain);
        Child b(stubborn);
        trapped.get_future().wait_for(kLong);
        writeFile(pidFile, std::to_string(a.pid()) + " " + std::to_string(b.pid()) + "\n");
        exitProcess(a.started() && b.started() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  const auto [a, b] = twoPids(pidFile);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(processEnds(a, 60s));
  EXPECT_TRUE(processEnds(b, 60s));
}

// A child let go is left running by the exit path (and is out of our session),
// while the others still end with us.
TEST(ChildProcess, ExitFlushLeavesAChildLetGoRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pidFile = murla::test_support::sharedWithDeathTestChild(
      "MURLA_LET_GO_PID_FILE", std::filesystem::temp_directory_path().string() + "/murla-let-go-pids");
  EXPECT_EXIT(
      {
        registerExitFlush(murla::test_support::scratchRemoval());
        ChildOptions kept = program("/usr/bin/sleep", {"30"});
        kept.letGo = true;
        ChildOptions plain = program("/usr/bin/sleep", {"30"});
        Child a(kept);
        Child b(plain);
        const bool ownSession = a.started() && ::getsid(a.pid()) == a.pid() && ::getsid(b.pid()) == ::getsid(0);
        writeFile(pidFile, std::to_string(a.pid()) + " " + std::to_string(b.pid()) + "\n");
        exitProcess(a.started() && b.started() && ownSession ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  const auto [kept, plain] = twoPids(pidFile);
  ASSERT_GT(kept, 0);
  ASSERT_GT(plain, 0);
  // Five seconds is well under the sleep's thirty, so its end comes from the exit path and not
  // from the sleep running out.
  EXPECT_TRUE(processEnds(plain, 5s));
  // Looked at after the other child has ended, when the exit path has done its work. Nothing else
  // ends this one early, so the test kills it itself.
  EXPECT_FALSE(processEnds(kept, 300ms));
  ::kill(kept, SIGKILL);
  EXPECT_TRUE(processEnds(kept, 5s));
}
