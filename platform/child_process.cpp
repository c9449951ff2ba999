#include "platform/child_process.h"

#include "platform/process_exit.h"
#include "platform/sound_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace murla::platform {

namespace {

using Clock = std::chrono::steady_clock;

// After the leader is reaped, how long a pipe that a grandchild still holds
// open is drained before the child counts as finished anyway.
constexpr Millis kLingerAfterExit{500};
// Between SIGTERM and SIGKILL when the process leaves.
constexpr Millis kExitGrace{250};
// Bytes of the last stderr line kept for error texts.
constexpr std::size_t kLastLineKeep = 4096;

std::string errorText(int err) { return std::system_category().message(err); }

// `text` cut back so that it does not end inside a UTF-8 sequence.
std::string wholeUtf8(std::string text) {
  std::size_t end = text.size();
  std::size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80 && end - lead < 3) --lead;
  if (lead == 0) return text;
  const auto c = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (end - (lead - 1) < need) text.resize(lead - 1);
  return text;
}

// The last non-empty line of a stream seen a piece at a time, whatever its length.
class LastLine {
 public:
  void feed(std::string_view bytes) {
    static constexpr std::string_view kBreaks{"\n\r\v\f"};
    while (!bytes.empty()) {
      const std::size_t cut = bytes.find_first_of(kBreaks);
      const std::string_view piece = bytes.substr(0, cut);
      if (!piece.empty()) {
        currentSeen_ = true;
        if (!currentFull_) {
          const std::size_t room = kLastLineKeep - current_.size();
          current_.append(piece.substr(0, room));
          if (piece.size() > room) {
            current_ = wholeUtf8(std::move(current_));
            currentFull_ = true;
          }
        }
      }
      if (cut == std::string_view::npos) return;
      if (currentSeen_) {
        last_.swap(current_);
        current_.clear();
        currentSeen_ = false;
        currentFull_ = false;
      }
      bytes.remove_prefix(cut + 1);
    }
  }
  std::string text() const { return currentSeen_ ? current_ : last_; }

 private:
  std::string current_;  // its first kLastLineKeep bytes, cut at a character
  bool currentSeen_ = false;
  bool currentFull_ = false;
  std::string last_;
};

enum class Role : std::uint8_t { Leader, Out, Err, In };

}  // namespace

struct OutStream {
  int fd = -1;  // owned by the monitor thread; -1 once closed
  std::uint64_t token = 0;
  std::string captured;
  bool carriesErrors = false;
  LastLine tail;
  bool lines = false;  // split into onOutputLine calls instead of capturing
  std::string partial;
  bool overlong = false;
};

struct InStream {
  int fd = -1;  // closed by the monitor thread
  std::uint64_t token = 0;
  std::string pending;
  std::size_t written = 0;
  bool closeRequested = false;
};

struct Child::State {
  std::mutex mutex;
  std::condition_variable_any changed;  // reaped, finished
  pid_t pid = 0;
  int pidfd = -1;
  std::uint64_t leaderToken = 0;
  bool reaped = false;
  bool finished = false;
  bool letGo = false;  // left running by the exit path
  ChildExit exit;
  Clock::time_point lingerUntil{};
  std::size_t limit = 0;
  OutStream out;
  OutStream err;
  InStream in;
  std::function<void(std::string)> onLine;
  std::function<void(const ChildExit&)> onExit;
  std::function<void(Task)> queue;

  // Signals the group only while the leader is unreaped (caller holds mutex).
  bool signalLocked(int signo) {
    if (reaped) return false;
    if (::kill(-pid, signo) == 0) return true;
    return ::kill(pid, signo) == 0;  // the child left its own group
  }
};

namespace {

using State = Child::State;

// The process-wide reaper: one thread, an epoll set over every child's pidfd
// and the pipe ends the layer owns. Lock order: a child's mutex, then the
// monitor's.
class Monitor {
 public:
  static Monitor& shared() {
    static Monitor* monitor = new Monitor();  // lives as long as the process
    return *monitor;
  }

  void add(const std::shared_ptr<State>& s) {
    std::lock_guard lock(mutex_);
    s->leaderToken = watchLocked(s, Role::Leader, s->pidfd, EPOLLIN);
    if (s->out.fd >= 0) s->out.token = watchLocked(s, Role::Out, s->out.fd, EPOLLIN);
    if (s->err.fd >= 0) s->err.token = watchLocked(s, Role::Err, s->err.fd, EPOLLIN);
    // Errors (the reader gone) are always reported; room to write only when asked.
    if (s->in.fd >= 0) s->in.token = watchLocked(s, Role::In, s->in.fd, 0);
  }

  // Asks for a wake-up when stdin has room (caller holds the child's mutex).
  void wantInputRoom(State& s) { setEvents(s.in.fd, s.in.token, EPOLLOUT); }

  // SIGTERM to every live child, SIGKILL to those still unreaped after `grace`.
  void endAll(Millis grace) {
    std::vector<std::shared_ptr<State>> targets;
    {
      std::lock_guard lock(mutex_);
      for (auto& [token, watch] : watches_)
        if (watch.role == Role::Leader && !watch.state->letGo) targets.push_back(watch.state);
    }
    if (targets.empty()) return;
    for (auto& s : targets) {
      std::lock_guard lock(s->mutex);
      s->signalLocked(SIGTERM);
    }
    {
      std::unique_lock lock(mutex_);
      reapedCv_.wait_for(lock, grace, [&] {
        return std::none_of(targets.begin(), targets.end(), [&](auto& s) { return watches_.count(s->leaderToken) > 0; });
      });
    }
    for (auto& s : targets) {
      std::lock_guard lock(s->mutex);
      s->signalLocked(SIGKILL);
    }
  }

 private:
  struct Watch {
    std::shared_ptr<State> state;
    Role role;
  };

  Monitor() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // The thread takes no signals: they belong to the threads that read them,
    // and a write to a closed stdin must give EPIPE here, not end the process.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] {
      pthread_setname_np(pthread_self(), "murla.children");
      run();
    }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    registerExitFlush([this] { endAll(kExitGrace); });
  }

  std::uint64_t watchLocked(const std::shared_ptr<State>& s, Role role, int fd, std::uint32_t events) {
    const std::uint64_t token = ++nextToken_;
    watches_[token] = Watch{s, role};
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    return token;
  }

  void setEvents(int fd, std::uint64_t token, std::uint32_t events) {
    if (fd < 0) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Stops watching and closes `fd` (caller holds the child's mutex). The token
  // goes first, so a late event in the same batch finds nothing.
  void unwatch(int& fd, std::uint64_t token) {
    if (fd < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    {
      std::lock_guard lock(mutex_);
      watches_.erase(token);
    }
    ::close(fd);
    fd = -1;
  }

  void run() {
    std::array<epoll_event, 64> events{};
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), lingerTimeoutMs());
      for (int i = 0; i < n; ++i) {
        Watch watch{nullptr, Role::Leader};
        {
          std::lock_guard lock(mutex_);
          auto it = watches_.find(events[static_cast<std::size_t>(i)].data.u64);
          if (it == watches_.end()) continue;
          watch = it->second;
        }
        switch (watch.role) {
          case Role::Leader: reap(watch.state); break;
          case Role::Out: drain(watch.state, watch.state->out, false); break;
          case Role::Err: drain(watch.state, watch.state->err, false); break;
          case Role::In: feedInput(*watch.state, events[static_cast<std::size_t>(i)].events); break;
        }
      }
      endLingering();
    }
  }

  int lingerTimeoutMs() const {
    if (lingering_.empty()) return -1;
    Clock::time_point first = Clock::time_point::max();
    for (auto& s : lingering_) first = std::min(first, s->lingerUntil);
    const auto left = std::chrono::ceil<Millis>(first - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(0, left));
  }

  void reap(const std::shared_ptr<State>& s) {
    bool open = false;
    {
      std::lock_guard lock(s->mutex);
      if (s->reaped) return;
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(s->pidfd), &info, WEXITED | WNOHANG) == 0) {
        if (info.si_pid == 0) return;  // not yet
        if (info.si_code == CLD_EXITED) {
          s->exit.exited = true;
          s->exit.code = info.si_status;
        } else {
          s->exit.signalled = true;
          s->exit.signal = info.si_status;
        }
      }
      // Otherwise someone else reaped it (SIGCHLD ignored, or a stray
      // waitpid(-1)): it is gone, with no status to report.
      s->reaped = true;
      unwatch(s->pidfd, s->leaderToken);
      reapedCv_.notify_all();
      s->changed.notify_all();
      open = s->out.fd >= 0 || s->err.fd >= 0;
      if (open) s->lingerUntil = Clock::now() + kLingerAfterExit;
    }
    if (open) {
      lingering_.push_back(s);
    } else {
      finish(s);
    }
  }

  // Reads what the pipe holds now; at end of file (or `last`) closes it.
  void drain(const std::shared_ptr<State>& s, OutStream& stream, bool last) {
    std::array<char, 65536>& buf = readBuffer_;
    std::vector<std::string> lines;
    bool closed = false;
    for (int round = 0; round < 16; ++round) {
      const ssize_t n = ::read(stream.fd, buf.data(), buf.size());
      if (n > 0) {
        std::lock_guard lock(s->mutex);
        take(*s, stream, std::string_view(buf.data(), static_cast<std::size_t>(n)), lines);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      closed = n == 0 || errno != EAGAIN;
      break;
    }
    bool done = false;
    {
      std::lock_guard lock(s->mutex);
      if (closed || last) {
        if (stream.lines && !stream.partial.empty() && !stream.overlong) lines.push_back(std::move(stream.partial));
        unwatch(stream.fd, stream.token);
      }
      done = s->reaped && !s->finished && s->out.fd < 0 && s->err.fd < 0;
    }
    if (!lines.empty() && s->onLine) {
      s->queue([onLine = s->onLine, lines = std::move(lines)] {
        for (const auto& line : lines) onLine(line);
      });
    }
    if (done && !last) {
      lingering_.erase(std::remove(lingering_.begin(), lingering_.end(), s), lingering_.end());
      finish(s);
    }
  }

  void take(State& s, OutStream& stream, std::string_view bytes, std::vector<std::string>& lines) {
    if (stream.carriesErrors) stream.tail.feed(bytes);
    if (!stream.lines) {
      stream.captured.append(bytes.substr(0, s.limit - std::min(s.limit, stream.captured.size())));
      return;
    }
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      if (!stream.overlong) {
        if (stream.partial.size() + piece.size() > s.limit) {
          stream.overlong = true;  // dropped whole: a cut line would read as a different one
          stream.partial.clear();
        } else {
          stream.partial.append(piece);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!stream.overlong) lines.push_back(std::move(stream.partial));
      stream.partial.clear();
      stream.overlong = false;
      bytes.remove_prefix(nl + 1);
    }
  }

  void feedInput(State& s, std::uint32_t events) {
    std::lock_guard lock(s.mutex);
    InStream& in = s.in;
    if (in.fd < 0) return;
    while (in.written < in.pending.size()) {
      const ssize_t n = ::write(in.fd, in.pending.data() + in.written, in.pending.size() - in.written);
      if (n > 0) {
        in.written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;  // still asking for room
      } else {
        break;  // the child closed its stdin
      }
    }
    const bool allWritten = in.written == in.pending.size();
    if (allWritten) {
      in.pending.clear();
      in.written = 0;
    }
    if (!allWritten || in.closeRequested || (events & (EPOLLERR | EPOLLHUP))) {
      in.pending.clear();
      unwatch(in.fd, in.token);
    } else {
      setEvents(in.fd, in.token, 0);
    }
  }

  void endLingering() {
    const auto now = Clock::now();
    auto due = std::partition(lingering_.begin(), lingering_.end(), [&](auto& s) { return s->lingerUntil > now; });
    std::vector<std::shared_ptr<State>> ending(due, lingering_.end());
    lingering_.erase(due, lingering_.end());
    for (auto& s : ending) {
      if (s->out.fd >= 0) drain(s, s->out, true);
      if (s->err.fd >= 0) drain(s, s->err, true);
      finish(s);
    }
  }

  void finish(const std::shared_ptr<State>& s) {
    ChildExit exit;
    {
      std::lock_guard lock(s->mutex);
      if (s->finished) return;
      unwatch(s->in.fd, s->in.token);
      s->finished = true;
      exit = s->exit;
    }
    s->changed.notify_all();
    if (s->onExit) s->queue([onExit = s->onExit, exit] { onExit(exit); });
  }

  int epoll_ = -1;
  std::mutex mutex_;  // watches_, nextToken_
  std::condition_variable reapedCv_;
  std::unordered_map<std::uint64_t, Watch> watches_;  // a leader's watch lasts until it is reaped
  std::uint64_t nextToken_ = 0;
  std::vector<std::shared_ptr<State>> lingering_;  // monitor thread only
  // What drain() reads into (monitor thread only). A member rather than a
  // thread_local: static thread-local storage is zeroed for every thread the
  // process starts.
  std::array<char, 65536> readBuffer_;
};

// One pipe: `ours` stays here (non-blocking), `theirs` becomes a standard
// stream of the child.
struct PipeEnds {
  int ours = -1;
  int theirs = -1;
  void closeBoth() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
    ours = theirs = -1;
  }
};

// A descriptor of 0-2 (this process started with a standard stream closed)
// would be clobbered by the child's own dup2 calls: move it above them.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool makePipe(PipeEnds& ends, bool childReads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = aboveStdio(fds[0]);
  fds[1] = aboveStdio(fds[1]);
  ends.ours = childReads ? fds[1] : fds[0];
  ends.theirs = childReads ? fds[0] : fds[1];
  if (ends.ours < 0 || ends.theirs < 0) return false;
  ::fcntl(ends.ours, F_SETFL, ::fcntl(ends.ours, F_GETFL) | O_NONBLOCK);
  return true;
}

std::string invalidOptions(const ChildOptions& o) {
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (o.program.empty()) return "no program given";
  if (hasNul(o.program) || std::any_of(o.args.begin(), o.args.end(), hasNul)) return "an argument holds a NUL byte";
  if (hasNul(o.workingDirectory)) return "the working folder holds a NUL byte";
  for (const auto& [name, value] : o.environment) {
    if (name.empty() || name.find('=') != std::string::npos || hasNul(name))
      return "invalid environment variable name \"" + name + "\"";
    if (value && hasNul(*value)) return "environment variable " + name + " holds a NUL byte";
  }
  if (o.input == ChildStdio::SameAsStdout || o.output == ChildStdio::SameAsStdout)
    return "only stderr can share stdout";
  return {};
}

std::vector<std::string> childEnvironment(const ChildOptions& o) {
  std::map<std::string, std::string> env;
  if (o.inheritEnvironment) {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(entry.substr(0, eq));
      if (!childKeepsEnvironmentEntry(name.c_str())) continue;  // our sound streams' name is ours alone
      env.emplace(std::move(name), std::string(entry.substr(eq + 1)));  // first one wins, as in getenv
    }
  }
  for (const auto& [name, value] : o.environment) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// glibc keeps two real-time signals for itself (32 and 33): sigfillset leaves
// them out, and its posix_spawn sets them to "ignore" in the child unless they
// are in the default set. Set their bits directly, so that children (not all
// of them glibc programs) start with nothing ignored.
void addInternalSignals(sigset_t& set) {
  constexpr int kBits = 8 * sizeof(set.__val[0]);
  for (int sig : {__SIGRTMIN, __SIGRTMIN + 1}) set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's standard streams as `options` asks, its working folder, and
// nothing else of ours left open in it.
void routeStdio(posix_spawn_file_actions_t& actions, const ChildOptions& options, const PipeEnds& in,
                const PipeEnds& out, const PipeEnds& err) {
  auto route = [&](ChildStdio how, int target, const PipeEnds& pipe, int openFlags) {
    switch (how) {
      case ChildStdio::Null: ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", openFlags, 0); break;
      case ChildStdio::Pipe: ::posix_spawn_file_actions_adddup2(&actions, pipe.theirs, target); break;
      case ChildStdio::SameAsStdout: ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target); break;
      case ChildStdio::Inherit: break;
    }
  };
  route(options.input, STDIN_FILENO, in, O_RDONLY);
  route(options.output, STDOUT_FILENO, out, O_WRONLY);
  route(options.errors, STDERR_FILENO, err, O_WRONLY);
  if (!options.workingDirectory.empty())
    ::posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  // Whatever other code opened without close-on-exec stays here.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

// No signal blocked or ignored in the child; a group of its own, or for a
// child let go a whole session (which makes it the leader of a new group as
// well).
void setSpawnAttributes(posix_spawnattr_t& attr, bool letGo) {
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  addInternalSignals(all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (letGo) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    ::posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attr, flags);
}

// Starts the program on the child's ends of the pipes, which are closed
// here either way. posix_spawn's error number, 0 once started.
int spawnProgram(const ChildOptions& options, PipeEnds& in, PipeEnds& out, PipeEnds& err, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  routeStdio(actions, options, in, out, err);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  setSpawnAttributes(attr, options.letGo);

  std::vector<std::string> argvStrings;
  argvStrings.reserve(options.args.size() + 1);
  argvStrings.push_back(options.program);
  argvStrings.insert(argvStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = childEnvironment(options);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  const int rc = ::posix_spawn(pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  for (PipeEnds* p : {&in, &out, &err}) {
    if (p->theirs >= 0) ::close(p->theirs);
    p->theirs = -1;
  }
  return rc;
}

// What the monitor watches for a started child: its pidfd, our ends of its
// pipes and what to call with its lines and its end.
std::shared_ptr<Child::State> watchedState(const ChildOptions& options, pid_t pid, int pidfd, const PipeEnds& in,
                                           const PipeEnds& out, const PipeEnds& err) {
  auto state = std::make_shared<Child::State>();
  state->pid = pid;
  state->pidfd = pidfd;
  state->limit = options.captureLimit;
  state->letGo = options.letGo;
  state->in.fd = in.ours;
  state->out.fd = out.ours;
  state->err.fd = err.ours;
  state->out.carriesErrors = options.errors == ChildStdio::SameAsStdout;
  state->err.carriesErrors = true;
  state->out.lines = static_cast<bool>(options.onOutputLine);
  state->onLine = options.onOutputLine;
  state->onExit = options.onExit;
  state->queue = options.callbackQueue ? options.callbackQueue : [](Task t) { postMain(std::move(t)); };
  return state;
}

}  // namespace

Child::Child(const ChildOptions& options) {
  spawnError_ = invalidOptions(options);
  if (!spawnError_.empty()) return;
  if (quitBegun() && !options.partOfQuit) {
    spawnError_ = "not starting " + options.program + ": the service is quitting";
    return;
  }
  Monitor& monitor = Monitor::shared();

  PipeEnds in;
  PipeEnds out;
  PipeEnds err;
  auto closeAll = [&] {
    in.closeBoth();
    out.closeBoth();
    err.closeBoth();
  };
  if ((options.input == ChildStdio::Pipe && !makePipe(in, true)) ||
      (options.output == ChildStdio::Pipe && !makePipe(out, false)) ||
      (options.errors == ChildStdio::Pipe && !makePipe(err, false))) {
    spawnError_ = "cannot start " + options.program + ": no pipe: " + errorText(errno);
    closeAll();
    return;
  }

  pid_t pid = 0;
  if (const int rc = spawnProgram(options, in, out, err, &pid); rc != 0) {
    spawnError_ = "cannot start " + options.program;
    if (!options.workingDirectory.empty()) spawnError_ += " in " + options.workingDirectory;
    spawnError_ += ": " + errorText(rc);
    closeAll();
    return;
  }

  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Unwatchable (out of descriptors): end it now rather than leak it.
    const int err = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    spawnError_ = "cannot watch " + options.program + ": " + errorText(err);
    closeAll();
    return;
  }

  auto state = watchedState(options, pid, pidfd, in, out, err);
  monitor.add(state);
  state_ = std::move(state);
}

Child::~Child() { closeInput(); }

Child::Child(Child&& other) noexcept : state_(std::move(other.state_)), spawnError_(std::move(other.spawnError_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    closeInput();
    state_ = std::move(other.state_);
    spawnError_ = std::move(other.spawnError_);
  }
  return *this;
}

pid_t Child::pid() const { return state_ ? state_->pid : 0; }

bool Child::write(std::string_view bytes) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  InStream& in = state_->in;
  if (in.fd < 0 || in.closeRequested) return false;
  if (bytes.empty()) return true;
  in.pending.append(bytes);
  Monitor::shared().wantInputRoom(*state_);
  return true;
}

void Child::closeInput() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  InStream& in = state_->in;
  if (in.fd < 0 || in.closeRequested) return;
  in.closeRequested = true;
  Monitor::shared().wantInputRoom(*state_);
}

bool Child::signalGroup(int signo) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->signalLocked(signo);
}

bool Child::terminate() { return signalGroup(SIGTERM); }

bool Child::kill() { return signalGroup(SIGKILL); }

void Child::terminateThenKill(Millis grace) {
  if (!terminate()) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, grace, [&] { return state_->reaped; })) state_->signalLocked(SIGKILL);
}

bool Child::wait(std::optional<Millis> timeout, std::stop_token stop) const {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  auto done = [&] { return state_->finished; };
  if (!timeout) return state_->changed.wait(lock, stop, done);
  return state_->changed.wait_until(lock, stop, Clock::now() + *timeout, done);
}

bool Child::finished() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

ChildExit Child::exitStatus() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->exit;
}

ChildResult Child::takeResult() {
  ChildResult result;
  if (!state_) {
    result.spawnError = spawnError_.empty() ? "no child" : spawnError_;
    return result;
  }
  std::lock_guard lock(state_->mutex);
  result.exit = state_->exit;
  result.output = std::move(state_->out.captured);
  result.errors = std::move(state_->err.captured);
  result.lastErrorLine = (state_->out.carriesErrors ? state_->out.tail : state_->err.tail).text();
  state_->out.captured.clear();
  state_->err.captured.clear();
  return result;
}

ChildResult runChild(ChildOptions options, const RunOptions& run) {
  if (!run.input.empty()) options.input = ChildStdio::Pipe;
  Child child(options);
  if (!child.started()) return child.takeResult();
  if (options.input == ChildStdio::Pipe) {
    child.write(run.input);
    child.closeInput();
  }
  bool ended = child.wait(run.timeout, run.stop);
  bool cancelled = false;
  if (!ended) {
    cancelled = run.stop.stop_requested();
    child.terminateThenKill(run.killGrace);
    child.wait();
  }
  ChildResult result = child.takeResult();
  result.timedOut = !ended && !cancelled;
  result.cancelled = cancelled;
  return result;
}

}  // namespace murla::platform
