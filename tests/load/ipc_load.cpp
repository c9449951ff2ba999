// Load on the control socket: 50 clients each send 2,000 command lines (some
// split across writes, some malformed lines between them) while, in the
// second round, one more client streams 10 MB without a line feed. Checks
// that every well-formed line is dispatched exactly once and in order per
// client, that the flooding client is cut off at the byte cap, that memory
// stays bounded; prints lines per second and the time from a line's write
// to its dispatch. Exit status 0 when every check holds.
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

struct Round {
  double seconds = 0;
  std::vector<double> latencyMs;
  int outOfOrder = 0;
  int missing = 0;
  std::size_t floodWritten = 0;
  bool floodCut = false;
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
Round runRound(const std::string& path, bool flood, int lines, int pauseUs) {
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
  std::atomic<bool> floodDone{!flood};
  if (flood) {
    threads.emplace_back([&] {
      const int fd = connectUnixSocket(path);
      if (fd < 0) return;
      const std::string block(64 * 1024, 'x');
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
  platform::runMainLoopFor(120, [&] { return dispatched == kClients * lines && floodDone; });
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) r.missing += lines - next[c];
  r.hwmKb = statusKb("VmHWM:");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string dir = platform::tempDir() + "murla-ipc-load-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const long rssStart = statusKb("VmRSS:");

  const Round calm = runRound(dir + "/calm.sock", false, kLines, 0);
  const Round loaded = runRound(dir + "/flood.sock", true, kLines, 0);
  const Round paced = runRound(dir + "/paced.sock", false, 400, 10000);
  const Round pacedFlood = runRound(dir + "/paced-flood.sock", true, 400, 10000);

  bool ok = true;
  auto report = [&](const char* name, const Round& r, int lines) {
    const double total = static_cast<double>(kClients) * lines;
    std::printf("%-22s %8.0f lines/s  write-to-dispatch p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu lines in %.2f s)\n",
                name, total / r.seconds, percentile(r.latencyMs, 0.5), percentile(r.latencyMs, 0.99),
                percentile(r.latencyMs, 1.0), r.latencyMs.size(), r.seconds);
    if (r.missing != 0 || r.outOfOrder != 0 || r.latencyMs.size() != static_cast<std::size_t>(total)) {
      std::printf("  FAIL %s: %d missing, %d out of order, %zu dispatched\n", name, r.missing, r.outOfOrder,
                  r.latencyMs.size());
      ok = false;
    }
  };
  report("50x2000 flat out", calm, kLines);
  report("50x2000 + flood", loaded, kLines);
  report("50x400 every 10 ms", paced, 400);
  report("50x400 + flood", pacedFlood, 400);
  std::printf("flooding client: cut off after %zu bytes written (cap %zu, %s)\n", loaded.floodWritten,
              IPC_MAX_CLIENT_BYTES, loaded.floodCut ? "connection closed by the service" : "NOT cut");
  if (!loaded.floodCut || loaded.floodWritten >= kFloodBytes || !pacedFlood.floodCut) ok = false;
  const long growthKb = loaded.hwmKb - rssStart;
  std::printf("memory: resident at start %ld KiB, peak %ld KiB (+%ld KiB)\n", rssStart, loaded.hwmKb, growthKb);
  if (growthKb > 128 * 1024) {
    std::printf("  FAIL memory grew by more than 128 MiB\n");
    ok = false;
  }
  // The flood must not slow the others noticeably: generous against a busy
  // machine, strict against a server that waits for the flooding client.
  const double calmP99 = percentile(paced.latencyMs, 0.99), floodP99 = percentile(pacedFlood.latencyMs, 0.99);
  if (floodP99 > std::max(4 * calmP99, calmP99 + 250.0)) {
    std::printf("  FAIL p99 with the flood %.2f ms against %.2f ms without\n", floodP99, calmP99);
    ok = false;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
