// Latency from the write() of one complete assistant line to its delivery on
// the main queue, through the tailer's file watch (the 0.75 s poll is only the
// safety net). A writer thread appends one record at a time, as an agent does,
// and waits for it to arrive before the next.
//
//   build/bench/bench_tail_latency [records=300]
#include "bench/goal.h"
#include "platform/dispatch.h"
#include "transcripts/claude_code.h"
#include "transcripts/session_tailer.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;

// Goal: from write() to delivery on the main queue, median under 20 ms
// (asked for with the session tailer).
constexpr double kMedianGoalMs = 20.0;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;

  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/bench-tail-latency-" + std::to_string(::getpid()) + ".jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }

  std::atomic<long long> writtenAt{0};  // steady-clock ns of the last write()
  std::atomic<int> delivered{0};
  std::vector<double> latenciesMs;
  latenciesMs.reserve(static_cast<std::size_t>(records));

  auto tailer = transcripts::SessionTailer::make(
      transcripts::SessionTailer::makeReadPool(), std::make_shared<transcripts::ClaudeCodeReader>(), "bench",
      std::nullopt, [path] { return path; },
      [&](const std::string&, const transcripts::HistoryMessage&) {
        const long long now = Clock::now().time_since_epoch().count();
        latenciesMs.push_back(static_cast<double>(now - writtenAt.load()) / 1e6);
        delivered.fetch_add(1);
      });
  tailer->start();

  std::thread writer([&] {
    const std::string text(600, 'w');  // a typical short assistant reply
    for (int i = 0; i < records; ++i) {
      const std::string line = R"({"type":"assistant","uuid":"u-)" + std::to_string(i) +
                               R"(","timestamp":"2026-05-01T10:00:00.000Z","message":{"content":[{"type":"text","text":")" +
                               text + R"("}]}})" + "\n";
      writtenAt.store(Clock::now().time_since_epoch().count());
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      while (delivered.load() <= i) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  platform::runMainLoopFor(records * 2.0 + 10.0, [&] { return delivered.load() >= records; });
  writer.join();
  ::close(fd);
  ::unlink(path.c_str());

  if (latenciesMs.empty()) {
    std::printf("tail_latency: nothing delivered\n");
    return 1;
  }
  std::sort(latenciesMs.begin(), latenciesMs.end());
  auto at = [&](double q) { return latenciesMs[static_cast<std::size_t>(q * static_cast<double>(latenciesMs.size() - 1))]; };
  std::printf("tail_latency: %zu records, write() to delivery on the main queue\n", latenciesMs.size());
  std::printf("  p90 %.3f ms   p99 %.3f ms   max %.3f ms\n", at(0.9), at(0.99), latenciesMs.back());
  bench::Goals goals;
  goals.under("median", bench::median(latenciesMs), kMedianGoalMs, "ms");
  return goals.exitStatus();
}
