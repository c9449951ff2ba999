#pragma once
// Starting outside programs, from any thread.
//
// A child is started with posix_spawn from an argument list (never a shell),
// with an empty signal mask and every disposition at its default (this process
// blocks SIGTERM/SIGINT and ignores SIGPIPE, and a child would otherwise keep
// that), in a process group of its own, with nothing open above descriptor 2.
//
// One process-wide thread watches every child through a pidfd, reaps it, and
// drains the output pipes the layer owns, so a child never stalls on a full
// pipe and never stays a zombie, even after its handle is dropped. A child
// has finished once it is reaped and its pipes are at end of file, or half a
// second after its exit when a grandchild still holds one open. Signals go
// to the child's whole group, and only while its leader is still unreaped:
// after that the id may belong to someone else. Children still running when
// the process leaves through exitProcess() get SIGTERM, then SIGKILL, except
// those let go (ChildOptions::letGo), which are meant to outlive us.

#include "platform/dispatch.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace murla::platform {

// Where one of the child's standard streams goes.
enum class ChildStdio {
  Null,          // /dev/null
  Inherit,       // this process's own
  Pipe,          // stdin: written through Child::write; stdout/stderr: captured
  SameAsStdout,  // stderr only: one stream with stdout
};

// How a child ended.
struct ChildExit {
  bool exited = false;  // through exit(); `code` holds its status
  int code = -1;
  bool signalled = false;  // killed by `signal`
  int signal = 0;
};

struct ChildOptions {
  std::string program;            // path of the executable; no search path
  std::vector<std::string> args;  // after argv[0], which is `program`
  bool inheritEnvironment = true;  // false: start from an empty environment
  // Applied on top: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment;
  std::string workingDirectory;  // empty: this process's

  ChildStdio input = ChildStdio::Null;
  ChildStdio output = ChildStdio::Pipe;
  ChildStdio errors = ChildStdio::Pipe;

  // Bytes kept of each captured stream; the rest is still read, then dropped.
  // With onOutputLine it bounds one line instead (a longer line is dropped).
  std::size_t captureLimit = std::size_t{4} << 20;

  // A child meant to outlive this process (a companion tool's call that must
  // finish after we quit): it starts a session of its own, so neither our
  // terminal's hangup nor our process group reaches it, and the exit path
  // leaves it running. While we live it is still watched and reaped.
  bool letGo = false;

  // For long-running children: each line of a piped stdout, without its
  // newline, instead of capturing it. A last line without newline counts.
  std::function<void(std::string line)> onOutputLine;
  // Once the child has ended and its output is drained; after every line.
  std::function<void(const ChildExit&)> onExit;
  // Whether the program may start after the quit began (the quit's own
  // calls); every other start is refused then.
  bool partOfQuit = false;
  // Where both callbacks run, in order; the main queue when unset. It is
  // called on the layer's own thread: hand the task on (SerialQueue::async),
  // or run it there only if it is quick and never waits for a child.
  std::function<void(Task)> callbackQueue;
};

struct ChildResult {
  std::string spawnError;  // not empty: nothing ran and nothing else is set
  ChildExit exit;
  bool timedOut = false;   // the time limit ended it
  bool cancelled = false;  // the stop token ended it
  std::string output;      // captured stdout
  std::string errors;      // captured stderr
  // Last non-empty line (breaks: \n \r \v \f) of the stream that carried
  // stderr, stdout too with SameAsStdout; seen to the end whatever the
  // capture limit, its first 4 KiB kept.
  std::string lastErrorLine;

  bool started() const { return spawnError.empty(); }
};

// A started child. Dropping the handle closes its stdin pipe but leaves the
// child running; it is still reaped, and onExit still runs.
class Child {
 public:
  Child() = default;
  // Starts the program; check started() and spawnError().
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return state_ != nullptr; }
  const std::string& spawnError() const { return spawnError_; }
  // The leader's id, for logs: signal it through the calls below.
  pid_t pid() const;

  // Queues bytes for a piped stdin; never blocks. False once stdin is closed
  // or the child stopped reading it for good.
  bool write(std::string_view bytes);
  // Closes stdin once the queued bytes are written.
  void closeInput();

  // Signals the child's process group; false once the leader is reaped.
  bool signalGroup(int signo);
  bool terminate();  // SIGTERM
  bool kill();       // SIGKILL
  // SIGTERM, then SIGKILL when the leader outlives `grace`; blocks up to `grace`.
  void terminateThenKill(Millis grace);

  // Waits until the child has ended and its output is drained. False when
  // `timeout` passed or `stop` was requested first; the child is left alone.
  bool wait(std::optional<Millis> timeout = std::nullopt, std::stop_token stop = {}) const;
  bool finished() const;
  ChildExit exitStatus() const;
  // The status and captured output (moved out); complete once finished().
  ChildResult takeResult();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string spawnError_;
};

struct RunOptions {
  std::string input;  // written to stdin, which is then closed
  std::optional<Millis> timeout;
  std::stop_token stop;
  Millis killGrace{1000};  // between SIGTERM and SIGKILL once time is up
};

// Runs a program to its end: writes `run.input` (stdin is then a pipe),
// collects the output and waits. On time-out or stop the whole group gets
// SIGTERM, then SIGKILL after the grace.
ChildResult runChild(ChildOptions options, const RunOptions& run = {});

}  // namespace murla::platform
