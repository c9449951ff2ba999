// Cross-process checks of the shared state file and its lock.
//
//   state_stress run <dir> <processes> <updates-per-process>
//     Seeds <dir>/state.json with keys of "another program", starts that many
//     copies of itself as workers, and checks that the counter they increment
//     under ServiceState::updateAt ends at exactly processes * updates, that
//     the foreign keys survived, that no reader ever saw a partial file and
//     that no lock file is left behind.
//   state_stress worker <state.json> <updates>
//   state_stress update-once <state.json> <timeout-seconds>
//     One update that sets "interop" to "done": exit 0 when it was written,
//     3 when it gave up (lock held), 1 on any other failure.
#include "core/files.h"
#include "core/json.h"
#include "core/service_state.h"
#include "core/state_lock.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using murla::Json;
using murla::ServiceState;

std::string slurp(const std::string& path) { return murla::files::read(path).value_or(std::string()); }

// How long a worker waits for its turn at the lock. The run checks that no
// update is lost, not how long the lock is held: on a loaded machine a
// writer can lose the race for the lock many times over, so it waits far
// longer than the service's own writes do.
constexpr double kWorkerLockWait = 90;

int worker(const std::string& path, int updates) {
  const std::string me = "worker-" + std::to_string(::getpid());
  for (int i = 0; i < updates; ++i) {
    bool ok = ServiceState::updateAt(
        path,
        [&](Json& obj) {
          long long n = murla::json::getInteger(obj, "counter").value_or(0);
          obj["counter"] = n + 1;
          obj[me] = i + 1;
        },
        kWorkerLockWait);
    if (!ok) {
      std::fprintf(stderr, "state_stress: %s: update %d was not written\n", me.c_str(), i);
      return 1;
    }
    // Readers take no lock: they must still always see a whole object.
    if (!murla::json::parseObject(slurp(path))) {
      std::fprintf(stderr, "state_stress: %s: read a partial state file\n", me.c_str());
      return 1;
    }
  }
  return 0;
}

int run(const std::string& self, const std::string& dir, int processes, int updates) {
  const std::string path = dir + "/state.json";
  if (auto seeded = murla::files::writeAtomically(
          path, R"({"counter":0,"discoveredSessions":[{"id":"d1"}],"futureFlag":true,"sessions":[{"id":"keep"}]})");
      !seeded) {
    std::fprintf(stderr, "state_stress: %s\n", seeded.message().c_str());
    return 1;
  }
  std::vector<pid_t> children;
  const std::string count = std::to_string(updates);
  for (int p = 0; p < processes; ++p) {
    std::vector<std::string> args = {self, "worker", path, count};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "state_stress: could not start worker %d\n", p);
      return 1;
    }
    children.push_back(pid);
  }
  int failures = 0;
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  auto obj = murla::json::parseObject(slurp(path));
  if (!obj) {
    std::fprintf(stderr, "state_stress: final state file is not a JSON object\n");
    return 1;
  }
  const long long expected = static_cast<long long>(processes) * updates;
  const long long got = murla::json::getInteger(*obj, "counter").value_or(-1);
  bool ok = failures == 0 && got == expected;
  if (obj->value("futureFlag", false) != true || !obj->contains("sessions") ||
      (*obj)["sessions"] != Json::parse(R"([{"id":"keep"}])") ||
      (*obj)["discoveredSessions"] != Json::parse(R"([{"id":"d1"}])")) {
    std::fprintf(stderr, "state_stress: foreign keys were lost\n");
    ok = false;
  }
  int workersSeen = 0;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (it.key().rfind("worker-", 0) == 0) {
      ++workersSeen;
      if (*it != updates) ok = false;
    }
  }
  if (workersSeen != processes) ok = false;
  struct stat st {};
  if (::stat(murla::StateLock::lockPath(path).c_str(), &st) == 0) {
    std::fprintf(stderr, "state_stress: lock file left behind\n");
    ok = false;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("state.json.tmp", 0) == 0) {
      std::fprintf(stderr, "state_stress: temporary file left behind: %s\n", entry.path().c_str());
      ok = false;
    }
  }
  std::printf("state_stress: %s counter=%lld expected=%lld workers=%d failed=%d\n", ok ? "ok" : "FAIL", got,
              expected, workersSeen, failures);
  return ok ? 0 : 1;
}

int updateOnce(const std::string& path, double timeout) {
  struct stat before {};
  bool existed = ::stat(path.c_str(), &before) == 0;
  std::string old = existed ? slurp(path) : std::string();
  bool called = false;
  bool ok = ServiceState::updateAt(
      path,
      [&](Json& obj) {
        called = true;
        obj["interop"] = "done";
      },
      timeout);
  if (ok) return 0;
  // Gave up: the mutation must not have run and the file must be untouched.
  if (called || (existed ? slurp(path) != old : ::stat(path.c_str(), &before) == 0)) return 1;
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc == 5) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    return run(self, argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (mode == "worker" && argc == 4) return worker(argv[2], std::atoi(argv[3]));
  if (mode == "update-once" && argc == 4) return updateOnce(argv[2], std::atof(argv[3]));
  std::fprintf(stderr, "usage: state_stress run <dir> <processes> <updates> | worker <path> <n> | "
                       "update-once <path> <timeout>\n");
  return 2;
}
