// What an idle attached session costs: attached tailers whose transcripts do
// not change, measured in process CPU time and in ticks (each tick is one
// stat and one open/fstat/close of the transcript).
//
//   build/bench/bench_tail_idle [sessions=50] [seconds=10]
#include "bench/goal.h"
#include "platform/dispatch.h"
#include "transcripts/claude_code.h"
#include "transcripts/session_tailer.h"

#include <QCoreApplication>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace murla;

// Goal: an idle attached session does no timer work beyond its poll, so it
// ticks at most once per poll interval (asked for with the session tailer).
constexpr double kTicksPerSecondGoal = 1.0 / transcripts::SessionTailer::kDefaultPollInterval;

namespace {
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;

  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp ? tmp : "/tmp") + "/bench-tail-idle-" + std::to_string(::getpid());
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<transcripts::SessionTailer>> tailers;
  long long ticks = 0;
  for (int i = 0; i < sessions; ++i) {
    const std::string path = base + "-" + std::to_string(i) + ".jsonl";
    std::ofstream(path) << std::string(200000, 'x') << "\n";  // an existing transcript of 200 kB
    paths.push_back(path);
    auto t = transcripts::SessionTailer::make(
        std::make_shared<transcripts::ClaudeCodeReader>(), "s" + std::to_string(i), std::nullopt,
        [path] { return path; }, [](const std::string&, const transcripts::HistoryMessage&) {},
        [&ticks](const std::string&, const transcripts::TailOffset&) { ++ticks; });
    t->start();
    tailers.push_back(t);
  }

  const double cpuBefore = cpuSeconds();
  platform::runMainLoopFor(seconds);
  const double cpu = cpuSeconds() - cpuBefore;

  for (auto& t : tailers) t->stop();
  for (const auto& p : paths) ::unlink(p.c_str());

  std::printf("tail_idle: %d idle sessions for %.1f s (poll every %.2f s)\n", sessions, seconds,
              transcripts::SessionTailer::kDefaultPollInterval);
  std::printf("  CPU %.3f ms per session per second (%.4f%% of one core for all %d)\n",
              cpu * 1000.0 / sessions / seconds, cpu / seconds * 100.0, sessions);
  bench::Goals goals;
  goals.atMost("ticks per session per second", static_cast<double>(ticks) / sessions / seconds,
               kTicksPerSecondGoal, "/s");
  return goals.exitStatus();
}
