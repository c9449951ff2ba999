// The main queue at the attach of a session whose transcript is one JSON
// document (Gemini CLI's), read and decoded whole by the message history, the
// tailer and the narration's first look: the coordinator as the service builds
// it, playing through a private PulseAudio server's null sink
// (bench/with-pulse.sh; the program runs itself inside it).
//
// For each size, each run attaches a new session of that size (answers with
// their thoughts and token counts, a prompt every ten) and is measured from
// the attach until the history has counted the session, half a second
// beyond; the history is emptied between runs, so each count is waited for. A 5 ms heartbeat on the main queue judges its own gaps, as in
// bench/attach_main_queue.cpp: the longest gap less the time the main thread
// stood ready for a processor (what the main queue held the beat for by
// itself: its work and its waits; the goal, within 16 ms of the idle
// stretch's), beside the longest main-queue task in the main thread's CPU
// time and the longest gap with what filled it.
//
//   build/bench/bench_attach_document [runs=3] [sizes in MB=2,5,21]
#include "app/composition/composition_root.h"
#include "app/composition/coordinator_assembly.h"
#include "app/coordinator/app_coordinator.h"
#include "bench/claude_lines.h"
#include "bench/goal.h"
#include "bench/main_queue_timing.h"
#include "bench/sink_monitor.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/message_history_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;
using bench::writeAll;

namespace {

constexpr auto kHeartbeat = std::chrono::milliseconds(5);
// The longest heartbeat gap less its wait for a processor, beyond the idle
// stretch's: a frame at 60 Hz.
constexpr double kOwnGapGoalMs = 16.0;

// A Gemini CLI session document of about `bytes`: a prompt, then answers
// with their thoughts and token counts, a prompt again every ten answers.
bool writeDocument(const std::string& path, std::size_t bytes, const std::string& prefix) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string doc = R"({"sessionId":")" + prefix + R"(","projectHash":"5e88489","startTime":"2026-05-03T08:04:00.000Z",)"
                    R"("lastUpdated":"2026-05-03T09:41:00.000Z","messages":[)";
  doc += R"({"id":")" + prefix + R"(-u-0","timestamp":"2026-05-03T08:04:01.000Z","type":"user","content":"Find why the parser drops the last header."})";
  bool ok = true;
  for (int n = 1; ok && doc.size() < bytes; ++n) {
    const std::string i = std::to_string(n);
    if (n % 10 == 0)
      doc += R"(,{"id":")" + prefix + "-u-" + i + R"(","timestamp":"2026-05-03T08:05:00.000Z","type":"user","content":"Go on with the next file, and keep the tests passing."})";
    doc += R"(,{"id":")" + prefix + "-g-" + i + R"(","timestamp":"2026-05-03T08:05:01.000Z","type":"gemini","content":"Answer )" + i +
           R"(: I read `src/parser/header.cpp` and found that the loop stops one field early when the last header has no )"
           R"(trailing line feed. The fix keeps the field and adds a test for a request that ends without one; the suite )"
           R"(passes. Next I will look at the chunked body reader, which has the same shape.",)"
           R"("thoughts":[{"subject":"Reading the header loop","description":"The loop's end condition compares against )"
           R"(the buffer's size before the last field is taken, so a header without a line feed is dropped.",)"
           R"("timestamp":"2026-05-03T08:05:00.500Z"},{"subject":"Checking the body reader","description":"The chunked )"
           R"(reader walks its lines the same way; it may lose the last chunk's size line.","timestamp":)"
           R"("2026-05-03T08:05:00.800Z"}],"tokens":{"input":18234,"output":412,"cached":16000,"thoughts":230,"tool":0,)"
           R"("total":18876},"model":"gemini-2.5-pro"})";
    if (doc.size() > (1 << 20)) {
      ok = writeAll(fd, doc);
      bytes -= std::min(bytes, doc.size());
      doc.clear();
    }
  }
  ok = ok && writeAll(fd, doc + "]}");
  ::close(fd);
  return ok;
}

std::vector<double> sizesFrom(const char* arg) {
  std::vector<double> sizes;
  std::stringstream in(arg);
  std::string item;
  while (std::getline(in, item, ','))
    if (const double mb = std::atof(item.c_str()); mb > 0) sizes.push_back(mb);
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  bench::withPulse(argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::vector<double> sizes = sizesFrom(argc > 2 ? argv[2] : "2,5,21");
  bench::TimedApplication app(argc, argv);
  murla::app::handOutProcessQueues(*new murla::app::ProcessQueues());  // kept, as the program keeps its own

  const app::ServiceQueues queues;
  app::CoordinatorParts parts = app::composeCoordinatorParts(queues);
  parts.spawnDisabled = [] { return true; };  // no companion tool
  auto co = app::composeCoordinator(platform::tempDir() + "bench-attach-document.sock", std::move(parts));
  const auto history = co->messageHistoryQueue();
  const std::string chats = platform::homeDir() + "/.gemini/tmp/5e88489/chats";
  std::filesystem::create_directories(chats);

  bench::BeatGaps gaps(app);
  platform::RepeatingTimer heartbeat(kHeartbeat, [&] { gaps.beat(); });
  heartbeat.start();

  // A quiet session stays attached throughout, so no detach below is the last.
  const std::string quiet = "session-bench-quiet";
  const std::string quietPath = chats + "/" + quiet + ".json";
  if (!writeDocument(quietPath, 0, "quiet")) {
    std::perror("write");
    return 1;
  }
  co->attachSessionLocal(quiet, "/work/bench-attach", quietPath, "gemini", "", "");
  platform::runMainLoopFor(2.0);
  bench::Stretch idle;
  gaps.measure(&idle);
  platform::runMainLoopFor(3.0);
  gaps.measure(nullptr);

  bench::Goals goals;
  bool complete = true;
  for (const double mb : sizes) {
    bench::Stretch all;
    std::vector<double> counted;
    for (int run = 0; run < runs; ++run) {
      char tag[64];
      std::snprintf(tag, sizeof tag, "%.0fmb-%d", mb, run);
      const std::string id = std::string("session-bench-") + tag;
      const std::string path = chats + "/" + id + ".json";
      if (!writeDocument(path, static_cast<std::size_t>(mb * 1024 * 1024), tag)) {
        std::perror("write");
        return 1;
      }
      ::sync();  // on disk and in the page cache, as a session written over an afternoon is
      const auto bytes = std::filesystem::file_size(path);
      platform::runMainLoopFor(0.5);

      bench::Stretch s;
      gaps.measure(&s);
      const auto t0 = Clock::now();
      // The attach is one main-queue task, as a menu click or a link is.
      platform::postMain([&co, id, path] { co->attachSessionLocal(id, "/work/bench-attach", path, "gemini", "", ""); });
      const bool done = platform::runMainLoopFor(120.0, [&] { return history->_selftestTotalKnown().has_value(); });
      if (done) counted.push_back(bench::msSince(t0));
      platform::runMainLoopFor(0.5);
      gaps.measure(nullptr);
      complete = complete && done;
      std::printf("  %.1f MB, run %d: attach to the history counted %.0f ms (%lld messages)\n"
                  "    longest task %.3f ms CPU (%.3f ms wall; %s)\n"
                  "    longest heartbeat gap: %s\n"
                  "    longest heartbeat gap less its wait for a processor %.3f ms: %s\n",
                  static_cast<double>(bytes) / (1024.0 * 1024.0), run + 1, done ? counted.back() : -1.0,
                  static_cast<long long>(history->_selftestTotalKnown().value_or(-1)), s.longestCpuMs,
                  s.wallOfLongestCpuMs, s.longestWhat.c_str(), s.longestGapWhat.c_str(), s.longestOwnGapMs,
                  s.longestOwnGapWhat.c_str());
      std::fflush(stdout);
      all.merge(s);
      co->detachSessionLocal(id);
      co->queue()->clear();
      history->clearAll();  // the next run's count is waited for from nothing
      platform::runMainLoopFor(0.3);
      std::filesystem::remove(path);
    }
    char what[120];
    std::snprintf(what, sizeof what, "%.0f MB: longest heartbeat gap less its wait for a CPU", mb);
    goals.under(what, all.longestOwnGapMs, idle.longestOwnGapMs + kOwnGapGoalMs, "ms",
                bench::Beside{"idle", idle.longestOwnGapMs});
    std::printf("  %.0f MB over %d runs: longest task %.3f ms CPU, longest heartbeat gap %.3f ms, less its wait for a "
                "processor %.3f ms; attach to the history counted, median %.0f ms\n",
                mb, runs, all.longestCpuMs, all.longestBeatGapMs, all.longestOwnGapMs, bench::median(counted));
  }
  heartbeat.cancel();
  co->detachSessionLocal(quiet);
  std::filesystem::remove(quietPath);

  std::printf("attach_document: %d attaches of each size of a Gemini session document\n", runs);
  std::printf("  idle stretch: %ld tasks, longest %.3f ms CPU, %ld heartbeats\n", idle.tasks, idle.longestCpuMs,
              idle.beats);
  std::printf("    longest heartbeat gap: %s\n", idle.longestGapWhat.c_str());
  std::printf("    longest heartbeat gap less its wait for a processor: %.3f ms\n", idle.longestOwnGapMs);
  if (!complete) std::printf("  MISSED: a session's history was not counted within two minutes\n");
  const int status = goals.exitStatus();
  return complete ? status : 1;
}
