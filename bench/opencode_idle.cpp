// What one idle attached OpenCode session costs, by the size of its folder:
// a session of 5,000 and of 20,000 message files that does not change,
// attached as the service attaches it (its tailer polling, its narration
// taking the stored resume point after every poll), measured in process CPU
// time (the median of several slices) beside the same session with one file. Beside it, the size of the resume
// point the state file would store for it: once with the files stamped in
// the past, once with them stamped an hour ahead of the clock (written
// while the clock ran ahead, then the clock was set right).
//
//   build/bench/bench_opencode_idle [seconds=10] [files=5000,20000]
#include "bench/goal.h"
#include "core/json.h"
#include "narration/narration_progress.h"
#include "platform/dispatch.h"
#include "transcripts/opencode.h"
#include "transcripts/resume_point.h"
#include "transcripts/session_tailer.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace murla;

// Goal: an idle session's cost does not grow with its folder: at 5,000 or
// 20,000 message files it stays within 0.1 % of one core (1 ms of CPU per
// second, the service's idle goal) of the same session with one file (the
// floor: the process's own idle wake-ups and the poll).
constexpr double kCpuMsPerSecondOverFloorGoal = 1.0;
// Goal: the stored point stays small whatever the files' stamps: a state
// file of many sessions is rewritten whole.
constexpr double kPointBytesGoal = 16 * 1024;
constexpr int kSlices = 5;

namespace {

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A session folder in the agent's storage layout of `files` assistant
// messages, each stamped `stampMs` plus its index.
std::string makeFolder(const std::string& root, int files, std::int64_t stampMs) {
  const std::string folder = root + "/message/ses_bench";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < files; ++i) {
    const std::string path = folder + "/msg_" + std::to_string(100000 + i) + ".json";
    write(path, json::compact(Json{{"id", "msg_" + std::to_string(100000 + i)},
                                   {"role", "assistant"},
                                   {"content", std::string(400, 'x')}})
                    .value_or(""));
    const std::int64_t ms = stampMs + i;
    const timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return folder;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Figures {
  double cpuMsPerSecond = 0;
  std::size_t pointBytes = 0;
};

// Attaches one session to `folder`, lets its first reads pass, then
// measures it idle.
Figures measure(const std::string& folder, double seconds) {
  const auto readPool = transcripts::SessionTailer::makeReadPool();
  NarrationProgress progress;
  std::optional<transcripts::ResumePoint> told;
  bool placed = false;
  auto tailer = transcripts::SessionTailer::make(
      readPool, std::make_shared<transcripts::OpenCodeReader>(), "ses_bench", std::nullopt,
      [folder] { return folder; }, [](const std::string&, const transcripts::HistoryMessage&) {},
      [&](const std::string&, const transcripts::TailOffset& offset) {
        if (!placed) return;
        // As the narration does after every read: the point a later run
        // resumes from, handed on when it moved.
        progress.readEnded(offset);
        transcripts::ResumePoint now = progress.point();
        if (told && *told == now) return;
        told = now;
      });
  tailer->start(nullptr, [&](const transcripts::TailOffset& start, bool) {
    progress.begin(start);
    placed = true;
  });
  platform::runMainLoopFor(3.0);  // the first reads after attaching are not idle
  std::vector<double> perSecond;
  const double slice = seconds / kSlices;
  for (int s = 0; s < kSlices; ++s) {
    const double before = bench::processCpuMs();
    platform::runMainLoopFor(slice);
    perSecond.push_back((bench::processCpuMs() - before) / slice);
  }
  tailer->stop();
  Figures figures;
  figures.cpuMsPerSecond = bench::median(perSecond);
  if (told) figures.pointBytes = json::compact(told->toJson()).value_or("").size();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  std::vector<int> sizes;
  {
    std::stringstream list(argc > 2 ? argv[2] : "5000,20000");
    for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::max(1, std::atoi(item.c_str())));
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp ? tmp : "/tmp") + "/bench-opencode-idle-" + std::to_string(::getpid());
  std::printf("opencode_idle: one idle attached session for %.1f s (poll every %.2f s), CPU as the median of %d slices\n",
              seconds, transcripts::SessionTailer::kDefaultPollInterval, kSlices);
  bench::Goals goals;
  // Stamped a day back, or an hour ahead of the clock.
  auto run = [&](int files, bool ahead) {
    const std::string root = base + "/" + std::to_string(files) + (ahead ? "-ahead" : "-past");
    const std::int64_t stamp = nowMs() + (ahead ? 3600 * 1000 : -24 * 3600 * 1000) - files;
    const Figures f = measure(makeFolder(root, files, stamp), seconds);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return f;
  };
  const double floor = run(1, false).cpuMsPerSecond;
  std::printf("  floor: one message file                      %10.3f ms/s\n", floor);
  for (const int files : sizes) {
    for (const bool ahead : {false, true}) {
      const Figures f = run(files, ahead);
      const std::string label = std::to_string(files) + " files" + (ahead ? " ahead of the clock" : "");
      goals.under(label + ": CPU idle", f.cpuMsPerSecond, floor + kCpuMsPerSecondOverFloorGoal, "ms/s",
                  bench::Beside{"floor", floor});
      goals.under(label + ": stored point", static_cast<double>(f.pointBytes), kPointBytesGoal, "bytes");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return goals.exitStatus();
}
