#pragma once
// Small helpers shared by the unit tests: scratch folders, file helpers over
// the core file toolkit, and a child process whose files cannot grow past a
// limit.

#include "core/files.h"
#include "core/json.h"
#include "core/ids.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace murla::test_support {

// Sets (or, with null, clears) an environment variable for one scope, and
// puts the old value back at its end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) { return files::read(path).value_or(std::string()); }

// Whether anything, a dangling link too, is at `p`.
inline bool pathExists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

// The file's lines without their line feeds; none when it cannot be read.
inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A new, empty folder in the scratch TMPDIR whose name starts with `label`.
inline std::string scratchDir(const std::string& label) {
  const std::string dir = platform::tempDir() + label + ids::uuid();
  std::filesystem::create_directories(dir);
  return dir;
}

// Names directly in `dir`, hidden ones included.
inline std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// One Claude Code assistant record with the message `id` saying `text`, with
// its line feed.
inline std::string claudeLine(const std::string& id, const std::string& text) {
  const Json line = {{"type", "assistant"},
                     {"uuid", id},
                     {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
  return json::compact(line).value() + "\n";
}

// A fixture with a scratch folder of its own, removed after the test.
class ScratchFolder : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A small shell script at `rel` in the folder, parent folders made.
  std::string file(const std::string& rel, bool executable = false) {
    const std::string p = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  std::string dir_ = scratchDir("scratch-");
};

// Whether process `pid` is gone (ended and reaped, or a zombie) within
// `within`: for processes that are not our children.
inline bool processEnds(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Replaces the file with `bytes`, creating missing parent folders.
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  files::writeAtomically(path, bytes, {0644, files::Sync::None});
}

// An empty folder of that name in the scratch temporary folder, emptied
// first when a former run left it.
inline std::string freshFolder(const std::string& name) {
  const std::string dir = std::filesystem::temp_directory_path().string() + "/" + name;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

// A value for the child of a threadsafe death test, which runs in a fresh
// test process with a scratch folder of its own: set in the environment
// unless already there (the child inherits the parent's), and returned.
inline std::string sharedWithDeathTestChild(const char* variable, const std::string& value) {
  ::setenv(variable, value.c_str(), 0);
  return std::getenv(variable);
}

// For the child of a death test that leaves through platform::exitProcess()
// (or _exit) rather than main's end: its scratch folder (the parent of
// TMPDIR, made by the test main) is removed on the way out. The folder is
// taken now, so a child that points TMPDIR elsewhere still removes its own.
inline std::function<void()> scratchRemoval() {
  const auto root = std::filesystem::temp_directory_path().parent_path();
  return [root] {
    if (root.filename().string().rfind("murla-unit.", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  };
}

// Sets how large the calling process may make a file (soft limit).
inline bool setFileSizeLimit(rlim_t bytes) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Runs `body` in a forked child that may take no more than `extraBytes` of
// address space beyond what it had at the fork: a larger allocation throws
// (status 99). Returns what `body` returned, or -1 as below.
inline int runWithMemoryLimit(std::size_t extraBytes, const std::function<int()>& body,
                              std::chrono::seconds timeout = std::chrono::seconds(30));

// Runs `body` in a forked child whose files cannot grow past `maxFileBytes`:
// a write beyond fails with EFBIG (SIGXFSZ is ignored), as on a full disk.
// Returns what `body` returned, or -1 when the child crashed, threw or did not
// end within `timeout`. The body may raise the limit again itself.
inline int runWithFileSizeLimit(rlim_t maxFileBytes, const std::function<int()>& body,
                                std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    int status = 98;
    try {
      if (setFileSizeLimit(maxFileBytes)) status = body();
    } catch (...) {
      status = 99;
    }
    ::_exit(status);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int runWithMemoryLimit(std::size_t extraBytes, const std::function<int()>& body,
                              std::chrono::seconds timeout) {
  // The address space in use now, from "VmSize:  <n> kB".
  std::size_t inUse = 0;
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string word; status >> word;) {
    if (word == "VmSize:" && status >> inUse) break;
  }
  if (inUse == 0) return -1;
  return runWithFileSizeLimit(
      RLIM_INFINITY,
      [&] {
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = inUse * 1024 + extraBytes;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 98;
        return body();
      },
      timeout);
}

// A Unix socket at `path`: bound only (the file a daemon that has gone leaves
// behind, which refuses connections) or listening too (a peer that accepts
// but never answers). Closed with the object; the file stays.
class UnixSocketFile {
 public:
  UnixSocketFile(const std::string& path, bool listening) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (!listening || ::listen(fd_, 4) == 0);
  }
  ~UnixSocketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnixSocketFile(const UnixSocketFile&) = delete;
  UnixSocketFile& operator=(const UnixSocketFile&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Runs the process out of file descriptors for one scope: the soft limit is
// lowered to the lowest free descriptor, so every open, socket or dup fails
// with EMFILE (what is open stays usable) until the scope ends and the old
// limit is back.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    rlim_t lowest = 0;
    while (lowest < old_.rlim_cur && ::fcntl(static_cast<int>(lowest), F_GETFD) != -1) ++lowest;
    struct rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptors() { end(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  bool ok() const { return ok_; }
  void end() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
    ok_ = false;
  }

 private:
  struct rlimit old_ {};
  bool ok_ = false;
};

// Megabytes the process's heap has handed out and not yet had back, in every
// arena and in blocks mapped on their own: what is held, whatever the
// allocator keeps of what was freed.
inline double liveHeapMegabytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// This process's resident memory now, from "VmRSS:  <n> kB", in megabytes.
inline double residentMegabytes() {
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string word; status >> word;) {
    double kb = 0;
    if (word == "VmRSS:" && status >> kb) return kb / 1024.0;
  }
  return 0;
}

// How far this process's resident memory grew while `work` ran on a thread of
// its own (its own arena, as on a worker queue), taken with what `work`
// returned still held.
template <typename Work>
double residentGrowthOnAThread(Work work) {
  double growth = 0;
  std::thread([&] {
    const double before = residentMegabytes();
    [[maybe_unused]] const auto held = work();
    growth = residentMegabytes() - before;
  }).join();
  return growth;
}

}  // namespace murla::test_support
