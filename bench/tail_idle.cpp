// What an idle attached session costs, per agent: attached tailers whose
// transcripts do not change, measured in process CPU time (the median of
// several slices) and in ticks. Each agent's transcript is of a realistic
// size: 200 kB of lines, a 400-message document, a folder of 200 message
// files.
//
//   build/bench/bench_tail_idle [sessions=50] [seconds=10] [agent|all=all]
#include "bench/goal.h"
#include "core/json.h"
#include "platform/dispatch.h"
#include "transcripts/agents.h"
#include "transcripts/session_tailer.h"

#include <QCoreApplication>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace murla;

// Goal: an idle attached session does no timer work beyond its poll, so it
// ticks at most once per poll interval (asked for with the session tailer);
// a window holds one tick more than its length in intervals at most.
double ticksPerSecondGoal(double seconds) {
  const double poll = transcripts::SessionTailer::kDefaultPollInterval;
  return (std::floor(seconds / poll) + 1.0) / seconds;
}
// Goal: fifty idle sessions stay under one percent of one core: a stat
// per tick, never a read or a decode of what did not change.
constexpr double kCpuMsPerSessionSecondGoal = 0.2;
// OpenCode keeps a file per message, and a file rewritten in place shows
// only in its own time: a stat per message file per tick is the least the
// format allows, so its goal is per file.
constexpr int kOpenCodeFiles = 200;
constexpr double kCpuMsPerFileSecondGoal = 0.01;
constexpr int kSlices = 5;

namespace {

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// One session's transcript in the agent's shape; returns the path to follow.
std::string makeTranscript(transcripts::HistorySource source, const std::string& base) {
  using S = transcripts::HistorySource;
  auto lines = [](const std::string& line) {
    std::string all;
    while (all.size() < 200000) all += line + "\n";
    return all;
  };
  switch (source) {
    case S::ClaudeCode:
      write(base + ".jsonl", lines(R"({"type":"assistant","uuid":"u","message":{"content":[{"type":"text","text":"A reply of some length for the benchmark."}]}})"));
      return base + ".jsonl";
    case S::Codex:
      write(base + ".jsonl", lines(R"({"timestamp":"2026-05-02T09:00:00.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"A reply of some length for the benchmark."}]}})"));
      return base + ".jsonl";
    case S::Pi:
      write(base + ".jsonl", lines(R"({"type":"message","id":"p","message":{"role":"assistant","content":[{"type":"text","text":"A reply of some length for the benchmark."}]}})"));
      return base + ".jsonl";
    case S::Aider: {
      std::string all = "# aider chat started at 2026-05-03 07:59:00\n\n";
      while (all.size() < 200000) all += "#### 2026-05-03 08:00:00\n> a prompt\n\n#### aider response\nA reply of some length for the benchmark.\n";
      write(base + ".md", all);
      return base + ".md";
    }
    case S::Gemini:
    case S::Cline: {
      Json items = Json::array();
      for (int i = 0; i < 400; ++i) {
        items.push_back(source == S::Gemini
                            ? Json{{"type", "gemini"}, {"id", "g" + std::to_string(i)}, {"content", std::string(400, 'x')}}
                            : Json{{"role", "assistant"}, {"ts", 1780470000000 + i}, {"content", std::string(400, 'x')}});
      }
      const Json doc = source == S::Gemini ? Json{{"messages", items}, {"sessionId", "bench"}} : items;
      write(base + ".json", json::compact(doc).value_or(""));
      return base + ".json";
    }
    case S::OpenCode: {
      ::mkdir(base.c_str(), 0700);
      for (int i = 0; i < kOpenCodeFiles; ++i) {
        write(base + "/msg_" + std::to_string(10000 + i) + ".json",
              json::compact(Json{{"id", "m" + std::to_string(i)}, {"role", "assistant"}, {"content", std::string(400, 'x')}})
                  .value_or(""));
      }
      return base;
    }
  }
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
  const std::string only = argc > 3 ? argv[3] : "all";

  const char* tmp = std::getenv("TMPDIR");
  const std::string root = std::string(tmp ? tmp : "/tmp") + "/bench-tail-idle-" + std::to_string(::getpid());
  ::mkdir(root.c_str(), 0700);
  std::printf("tail_idle: %d idle sessions per agent for %.1f s each (poll every %.2f s), CPU as the median of %d slices\n",
              sessions, seconds, transcripts::SessionTailer::kDefaultPollInterval, kSlices);
  bench::Goals goals;
  for (const auto& row : transcripts::agentTable()) {
    if (only != "all" && only != row.id) continue;
    if (!row.liveTailReader) continue;
    // One pool for every session, as the service has.
    const auto readPool = transcripts::SessionTailer::makeReadPool();
    std::vector<std::shared_ptr<transcripts::SessionTailer>> tailers;
    long long ticks = 0;
    for (int i = 0; i < sessions; ++i) {
      const std::string path = makeTranscript(row.source, root + "/" + std::string(row.id) + "-" + std::to_string(i));
      auto t = transcripts::SessionTailer::make(
          readPool, row.liveTailReader, "s" + std::to_string(i), std::nullopt, [path] { return path; },
          [](const std::string&, const transcripts::HistoryMessage&) {},
          [&ticks](const std::string&, const transcripts::TailOffset&) { ++ticks; });
      t->start();
      tailers.push_back(t);
    }
    platform::runMainLoopFor(1.0);  // the first reads after attaching are not idle
    ticks = 0;
    std::vector<double> cpuPerSessionSecond;
    const double slice = seconds / kSlices;
    for (int s = 0; s < kSlices; ++s) {
      const double before = cpuSeconds();
      platform::runMainLoopFor(slice);
      cpuPerSessionSecond.push_back((cpuSeconds() - before) * 1000.0 / sessions / slice);
    }
    for (auto& t : tailers) t->stop();
    const std::string id(row.id);
    const double cpu = bench::median(cpuPerSessionSecond);
    if (row.source == transcripts::HistorySource::OpenCode) {
      std::printf("  %s: CPU per idle session (median) %.3f ms/s for %d message files\n", id.c_str(), cpu,
                  kOpenCodeFiles);
      goals.under(id + ": CPU per message file (median)", cpu / kOpenCodeFiles, kCpuMsPerFileSecondGoal, "ms/s");
    } else {
      goals.under(id + ": CPU per idle session (median)", cpu, kCpuMsPerSessionSecondGoal, "ms/s");
    }
    goals.atMost(id + ": ticks per session per second", static_cast<double>(ticks) / sessions / seconds,
                 ticksPerSecondGoal(seconds), "/s");
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return goals.exitStatus();
}
