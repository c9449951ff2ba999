#pragma once
// Small helpers shared by the unit tests: file helpers over the core file
// toolkit, and a child process whose files cannot grow past a limit.

#include "core/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace murla::test_support {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) { return files::read(path).value_or(std::string()); }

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
// rather than main's end: its scratch folder (the parent of TMPDIR, made by
// the test main) is removed on the way out.
inline std::function<void()> scratchRemoval() {
  return [] {
    const auto root = std::filesystem::temp_directory_path().parent_path();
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

}  // namespace murla::test_support
