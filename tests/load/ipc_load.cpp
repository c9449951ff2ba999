// Load on the control socket: 50 clients each send 2,000 command lines (some
// split across writes, some malformed lines between them) while, in the
// second round, one more client writes half the byte cap without a line feed,
// holds its line open until every other client's line has been dispatched,
// then streams on towards 10 MB. Checks that every well-formed line is
// dispatched exactly once and in order per client, that nobody waits for the
// unfinished line, that the flooding client is cut off at the byte cap and
// that memory stays bounded. Exit status 0 when every check holds.
//
//   murla-ipc-load            the checks (a CTest test)
//   murla-ipc-load --figures  the figures instead, for scripts/bench.sh:
//                             lines per second and write-to-dispatch times,
//                             flat out and paced, with and without a flood
#include "core/ipc_server.h"
#include "core/json.h"
#include "core/unix_socket.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <QCoreApplication>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;
constexpr int kLines = 2000;
constexpr std::size_t kFloodBytes = 10 * 1024 * 1024;

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  return -1;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

enum class Flood { none, alongside, heldOpen };

struct Round {
  double seconds = 0;
  std::vector<double> latencyMs;
  int outOfOrder = 0;
  int missing = 0;
  std::size_t floodWritten = 0;
  bool floodCut = false;
  bool othersDoneWhileHeld = false;  // every other line came through behind the open one
  long hwmKb = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)))];
}

// `pauseUs` between a client's lines: 0 sends as fast as the socket takes
// them (the service's ceiling, where the time to dispatch is mostly waiting
// in the socket); otherwise a steady offered load.
Round runRound(const std::string& path, Flood flood, int lines, int pauseUs) {
  Round r;
  IPCServer server(path);
  std::vector<int> next(kClients, 0);
  std::atomic<int> dispatched{0};
  server.onCommand = [&](const Json& c) {
    const auto client = json::getInteger(c, "c");
    const auto n = json::getInteger(c, "n");
    const auto t = json::getInteger(c, "t");
    if (!client || !n || !t || *client < 0 || *client >= kClients) return;
    r.latencyMs.push_back(static_cast<double>(nowNs() - *t) / 1e6);
    if (*n != next[*client]) ++r.outOfOrder;
    next[*client] = static_cast<int>(*n) + 1;
    ++dispatched;
  };
  if (!server.listen()) {
    std::fprintf(stderr, "cannot listen on %s\n", path.c_str());
    std::exit(2);
  }

  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = connectUnixSocket(path);
      if (fd < 0) return;
      for (int n = 0; n < lines; ++n) {
        if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        if (n % 97 == 5) sendAll(fd, "{\"cmd\":\"load\",\"proto\":1,\"c\":" + std::to_string(c) + ",\"n\":broken\n");
        if (n % 89 == 7) sendAll(fd, "[\"not an object\"]\n");
        const std::string line = "{\"cmd\":\"load\",\"proto\":1,\"c\":" + std::to_string(c) + ",\"n\":" +
                                 std::to_string(n) + ",\"t\":" + std::to_string(nowNs()) + ",\"pad\":\"" +
                                 std::string(static_cast<std::size_t>(n % 7) * 20, 'p') + "\"}\n";
        if (n % 10 == 3) {
          sendAll(fd, std::string_view(line).substr(0, line.size() / 2));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          sendAll(fd, std::string_view(line).substr(line.size() / 2));
        } else {
          sendAll(fd, line);
        }
      }
      ::close(fd);
      ++finished;
    });
  }
  std::atomic<bool> floodDone{flood == Flood::none};
  std::atomic<bool> othersDone{false};
  if (flood != Flood::none) {
    threads.emplace_back([&] {
      const int fd = connectUnixSocket(path);
      if (fd < 0) return;
      const std::string block(64 * 1024, 'x');
      if (flood == Flood::heldOpen) {
        // Half the cap, then wait with the line unfinished: the service must
        // serve everybody else meanwhile. The wait is bounded only so that a
        // service that does not ends in a failed check, not a hung test.
        while (r.floodWritten < IPC_MAX_CLIENT_BYTES / 2) {
          const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          r.floodWritten += static_cast<std::size_t>(n);
        }
        const auto until = Clock::now() + std::chrono::seconds(100);
        while (!othersDone && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r.othersDoneWhileHeld = othersDone;
      }
      while (r.floodWritten < kFloodBytes) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          r.floodCut = true;
          break;
        }
        r.floodWritten += static_cast<std::size_t>(n);
      }
      ::close(fd);
      floodDone = true;
    });
  }
  platform::runMainLoopFor(120, [&] {
    if (dispatched == kClients * lines) othersDone = true;
    return othersDone && floodDone;
  });
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) r.missing += lines - next[c];
  r.hwmKb = statusKb("VmHWM:");
  return r;
}

void report(const char* name, const Round& r, int lines) {
  const double total = static_cast<double>(kClients) * lines;
  std::printf("%-22s %8.0f lines/s  write-to-dispatch p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu lines in %.2f s)\n",
              name, total / r.seconds, percentile(r.latencyMs, 0.5), percentile(r.latencyMs, 0.99),
              percentile(r.latencyMs, 1.0), r.latencyMs.size(), r.seconds);
}

// Every line dispatched once and in order.
bool complete(const char* name, const Round& r, int lines) {
  const auto total = static_cast<std::size_t>(kClients) * static_cast<std::size_t>(lines);
  if (r.missing == 0 && r.outOfOrder == 0 && r.latencyMs.size() == total) {
    std::printf("%s: %zu lines from %d clients, each once and in order\n", name, total, kClients);
    return true;
  }
  std::printf("  FAIL %s: %d missing, %d out of order, %zu dispatched\n", name, r.missing, r.outOfOrder,
              r.latencyMs.size());
  return false;
}

// The flood's figures against the same load without it: generous against a
// busy machine, strict against a server that waits for the flooding client.
int figures(const std::string& dir) {
  const Round calm = runRound(dir + "/calm.sock", Flood::none, kLines, 0);
  const Round loaded = runRound(dir + "/flood.sock", Flood::alongside, kLines, 0);
  const Round paced = runRound(dir + "/paced.sock", Flood::none, 400, 10000);
  const Round pacedFlood = runRound(dir + "/paced-flood.sock", Flood::alongside, 400, 10000);
  report("50x2000 flat out", calm, kLines);
  report("50x2000 + flood", loaded, kLines);
  report("50x400 every 10 ms", paced, 400);
  report("50x400 + flood", pacedFlood, 400);
  const double calmP99 = percentile(paced.latencyMs, 0.99), floodP99 = percentile(pacedFlood.latencyMs, 0.99);
  const bool ok = floodP99 <= std::max(4 * calmP99, calmP99 + 250.0);
  std::printf("p99 with the flood %.2f ms against %.2f ms without   goal: under %.2f ms   %s\n", floodP99, calmP99,
              std::max(4 * calmP99, calmP99 + 250.0), ok ? "ok" : "MISSED");
  return ok ? 0 : 1;
}

int checks(const std::string& dir) {
  const long rssStart = statusKb("VmRSS:");
  const Round calm = runRound(dir + "/calm.sock", Flood::none, kLines, 0);
  const Round loaded = runRound(dir + "/flood.sock", Flood::heldOpen, kLines, 0);

  bool ok = complete("50x2000", calm, kLines);
  ok = complete("50x2000 beside an unfinished line", loaded, kLines) && ok;
  if (!loaded.othersDoneWhileHeld) {
    std::printf("  FAIL the other clients waited behind the flooding client's unfinished line\n");
    ok = false;
  }
  std::printf("flooding client: cut off after %zu bytes written (cap %zu, %s)\n", loaded.floodWritten,
              IPC_MAX_CLIENT_BYTES, loaded.floodCut ? "connection closed by the service" : "NOT cut");
  if (!loaded.floodCut || loaded.floodWritten >= kFloodBytes) ok = false;
  const long growthKb = loaded.hwmKb - rssStart;
  std::printf("memory: resident at start %ld KiB, peak %ld KiB (+%ld KiB)\n", rssStart, loaded.hwmKb, growthKb);
  if (growthKb > 128 * 1024) {
    std::printf("  FAIL memory grew by more than 128 MiB\n");
    ok = false;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool wantFigures = argc > 1 && std::string(argv[1]) == "--figures";
  const std::string dir = platform::tempDir() + "murla-ipc-load-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const int status = wantFigures ? figures(dir) : checks(dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(status);
}
