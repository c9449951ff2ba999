// The longest task the main queue runs while a session with a large
// transcript (200 MB) is attached: the coordinator as the service builds it,
// with its narration, speech worker, audio queue, captions and message
// history, playing through a private PulseAudio server's null sink
// (bench/with-pulse.sh; the program runs itself inside it), as the service
// plays on the real output.
// Each run attaches a new session whose newest line is 10 MB: a tool result
// after the reply that the attach narrates (which is found behind it), or the
// reply itself. Right after the attach, a stand-in agent appends one more
// reply; it must be spoken after the one narrated at attach, each once.
// A run is measured from the attach through the seed's first chunks: with a
// 10 MB seed until its third chunk plays (each chunk plays a second and is
// then skipped, as a listener would, so the next one starts), with a short
// one until the reply after it plays.
//
// The first run's seed is the first sound the process makes: the sound
// output (the sound server's module and stream), the captions and their
// fonts are made as it starts. The process has a private session bus, as the
// service has one, so the MPRIS player is on it (bench/with-session-bus.sh
// inside bench/with-pulse.sh). From the gap that starts that sound through
// its first second, the main thread's longest wait (the time the events
// between two heartbeats spent neither running nor ready for a processor:
// asleep on another thread, a lock or the bus) is judged against the idle
// stretch's.
//
// Every event the main thread handles is timed from outside, in the main
// thread's CPU time (the goal) and in wall time. A 5 ms heartbeat on the main
// queue judges its own gaps: the most CPU time the main queue's events took
// between two beats (one task or several back to back; the goal), the
// longest gap less the time the main thread stood ready for a processor in
// it (the main queue's own work and waits, which a loaded machine does not
// stretch; the goal), and the longest gap with what filled it, beside the
// same of an idle stretch before the runs (what the machine's scheduling
// alone costs; no goal, as a loaded machine alone stretches it).
//
//   build/bench/bench_attach_main_queue [runs=4] [transcript MB=200] [newest line MB=10]
//   (MURLA_BENCH_NO_BUS=1: without a session bus)
#include "app/composition/composition_root.h"
#include "app/composition/coordinator_assembly.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/session_rules.h"
#include "bench/claude_lines.h"
#include "bench/goal.h"
#include "bench/main_queue_timing.h"
#include "bench/sink_monitor.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/playback_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;
using bench::assistantLine;
using bench::toolResultLine;
using bench::writeAll;

namespace {

// No main-queue task longer than a frame at 60 Hz, in the main thread's CPU time.
constexpr double kLongestTaskGoalMs = 16.0;
// Nor that much CPU time in the events between two heartbeats.
constexpr double kGapCpuGoalMs = 16.0;
constexpr auto kHeartbeat = std::chrono::milliseconds(5);
// Nor a heartbeat held longer than a frame beyond its period, less the time
// the main thread stood ready for a processor.
constexpr double kOwnGapGoalMs = 16.0 + kHeartbeat.count();
// A 10 MB seed is measured until this many of its chunks have begun to play,
// each played this long before it is skipped.
constexpr int kSeedChunks = 3;
constexpr double kPlayEachSeconds = 1.0;
// The main thread's longest wait at the first sound, beyond the idle
// stretch's longest.
constexpr double kFirstSoundWaitGoalMs = 16.0;

// Each chunk that began to play: its message, in order.
class StartedChunks : public PlaybackListener {
 public:
  void chunkStarted(const PlaybackStatus& status) override {
    if (!status.chunk) return;
    std::lock_guard lock(mutex_);
    ids_.push_back(status.chunk->messageId);
  }
  // The messages in the order they began, each once.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& id : ids_)
      if (out.empty() || out.back() != id) out.push_back(id);
    return out;
  }
  long chunksOf(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return std::count(ids_.begin(), ids_.end(), id);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
};

bool appendTo(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, bytes);
  ::close(fd);
  return ok;
}

// A transcript of `total` bytes: turns of a short reply and a 64 kB tool
// result, then the reply an attach narrates (`seedId`), and with a
// tool-result newest line, that line after it.
bool writeTranscript(const std::string& path, std::size_t total, std::size_t newest, bool newestIsReply,
                     const std::string& seedId) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The same tool result every turn: only replies need ids of their own.
  const std::string tool = toolResultLine(seedId + "-tool", 64 * 1024);
  std::size_t written = 0;
  bool ok = true;
  for (int turn = 0; ok && written + newest < total; ++turn) {
    const std::string id = seedId + "-turn-" + std::to_string(turn);
    const std::string lines =
        assistantLine(id, "Turn " + std::to_string(turn) + ": read the file and found the cause.") + tool;
    ok = writeAll(fd, lines);
    written += lines.size();
  }
  const std::string seedText = "The reply narrated at attach, which the tool result after it hides.";
  if (ok && newestIsReply) {
    std::string text = "The reply narrated at attach. ";
    while (text.size() < newest) text += "It goes on for a long while, sentence after sentence. ";
    ok = writeAll(fd, assistantLine(seedId, text));
  } else if (ok) {
    ok = writeAll(fd, assistantLine(seedId, seedText)) && writeAll(fd, toolResultLine(seedId + "-newest", newest));
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bench::withPulse(argv);
  if (!std::getenv("MURLA_BENCH_NO_BUS")) bench::withSessionBus(argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const double totalMb = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 200.0;
  const double newestMb = argc > 3 ? std::max(0.1, std::atof(argv[3])) : 10.0;
  bench::TimedApplication app(argc, argv);
  murla::app::handOutProcessQueues(*new murla::app::ProcessQueues());  // kept, as the program keeps its own

  const app::ServiceQueues queues;
  app::CoordinatorParts parts = app::composeCoordinatorParts(queues);
  parts.spawnDisabled = [] { return true; };  // no companion tool
  const std::string home = platform::homeDir();
  auto co = app::composeCoordinator(platform::tempDir() + "bench-attach.sock", std::move(parts));
  auto started = std::make_shared<StartedChunks>();
  co->queue()->addListener(started);

  auto transcriptOf = [&](const std::string& id) {
    const std::string path = app::SessionRules::derivedTranscript(home, "/work/bench-attach", id);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
  };
  auto spoken = [&](const std::string& id) { return started->chunksOf(id) > 0; };

  bench::BeatGaps gaps(app);
  platform::RepeatingTimer heartbeat(kHeartbeat, [&] { gaps.beat(); });
  heartbeat.start();
  auto measure = [&](bench::Stretch* s) { gaps.measure(s); };

  // A quiet session stays attached throughout, so no detach below is the
  // last one. Its transcript holds no reply: nothing plays before the first
  // run, whose seed is the process's first sound, with the sound output,
  // the captions and their fonts made as it starts, as after a fresh start.
  const std::string quiet = "bench-attach-quiet";
  const std::string quietPath = transcriptOf(quiet);
  {
    const int fd = ::open(quietPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && writeAll(fd, R"({"type":"user","uuid":"quiet-1","message":{"role":"user","content":"Start."}})"
                                            "\n");
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::perror("write");
      return 1;
    }
  }
  co->attachSessionLocal(quiet, "/work/bench-attach", "", "claude-code", "", "");
  platform::runMainLoopFor(1.0);
  // The floor: the heartbeat of the idle service.
  bench::Stretch idle;
  measure(&idle);
  platform::runMainLoopFor(3.0);
  measure(nullptr);

  const auto total = static_cast<std::size_t>(totalMb * 1024 * 1024);
  const auto newest = static_cast<std::size_t>(newestMb * 1024 * 1024);
  bench::Stretch all;
  // The first sound: from the gap in which the first seed's first chunk
  // started (enqueued and opened in one task) through its first second.
  bench::Stretch firstSound;
  bool firstSoundSeen = false;
  class FirstStart : public PlaybackListener {
   public:
    explicit FirstStart(std::function<void()> then) : then_(std::move(then)) {}
    void chunkStarted(const PlaybackStatus&) override {
      if (auto then = std::exchange(then_, nullptr)) then();
    }

   private:
    std::function<void()> then_;
  };
  co->queue()->addListener(std::make_shared<FirstStart>([&] {
    firstSoundSeen = true;
    gaps.alsoMeasure(&firstSound);
  }));
  std::vector<double> toSeedMs;
  bool ordered = true;
  bool complete = true;
  platform::SerialQueue agent("bench.agent");
  for (int run = 0; run < runs; ++run) {
    const bool newestIsReply = run % 2 == 0;
    const std::string id = "bench-attach-" + std::to_string(run);
    const std::string seed = "seed-" + std::to_string(run);
    const std::string after = "after-" + std::to_string(run);
    const std::string path = transcriptOf(id);
    if (!writeTranscript(path, total, newest, newestIsReply, seed)) {
      std::perror("write");
      return 1;
    }
    ::sync();  // the file is on disk and its pages cached, as a transcript of a long session is

    bench::Stretch s;
    measure(&s);
    const auto t0 = Clock::now();
    // The attach is one main-queue task, as a menu click or a link is; the
    // agent appends right after it, while the attach's seed is looked for.
    platform::postMain([&, id, path, after] {
      co->attachSessionLocal(id, "/work/bench-attach", "", "claude-code", "", "");
      agent.async([path, after] { appendTo(path, assistantLine(after, "Appended right after the attach, spoken after its seed.")); });
    });
    const bool seedSpoken = platform::runMainLoopFor(60.0, [&] { return spoken(seed); });
    if (seedSpoken) toSeedMs.push_back(bench::msSince(t0));
    bool throughFirst = seedSpoken;
    long seedChunks = started->chunksOf(seed);
    if (newestIsReply) {
      // A 10 MB reply takes hours to speak: its first chunks are played a
      // while each and skipped, and the reply after it is not waited for.
      while (throughFirst && seedChunks < kSeedChunks) {
        platform::runMainLoopFor(kPlayEachSeconds);
        gaps.alsoMeasure(nullptr);
        platform::postMain([&] { co->queue()->skip(); });
        throughFirst = platform::runMainLoopFor(60.0, [&] { return started->chunksOf(seed) > seedChunks; });
        seedChunks = started->chunksOf(seed);
      }
      if (throughFirst) platform::runMainLoopFor(kPlayEachSeconds);
    } else {
      throughFirst = throughFirst && platform::runMainLoopFor(60.0, [&] { return spoken(after); });
    }
    gaps.alsoMeasure(nullptr);
    measure(nullptr);
    agent.sync([] {});
    const auto ids = started->messages();
    const auto seedAt = std::find(ids.begin(), ids.end(), seed);
    const auto afterAt = std::find(ids.begin(), ids.end(), after);
    const bool inOrder = seedAt != ids.end() && (afterAt == ids.end() || seedAt < afterAt) &&
                         std::count(ids.begin(), ids.end(), seed) == 1;
    std::printf("  run %d (newest line: %s): attach to the seed playing %.0f ms, %ld chunk(s) of the seed played%s\n"
                "    longest task %.3f ms CPU (%.3f ms wall), most CPU in the events between two heartbeats %.3f ms\n"
                "    longest heartbeat gap: %s\n"
                "    longest heartbeat gap less its wait for a processor %.3f ms: %s\n",
                run + 1, newestIsReply ? "the reply narrated" : "a tool result", seedSpoken ? toSeedMs.back() : -1.0,
                started->chunksOf(seed), inOrder ? "" : "  OUT OF ORDER", s.longestCpuMs, s.wallOfLongestCpuMs,
                s.mostGapCpuMs, s.longestGapWhat.c_str(), s.longestOwnGapMs, s.longestOwnGapWhat.c_str());
    std::fflush(stdout);
    complete = complete && throughFirst;
    ordered = ordered && inOrder;
    all.merge(s);
    co->detachSessionLocal(id);
    co->queue()->clear();  // what still plays of it is not waited for by the next run
    platform::runMainLoopFor(0.2);
    std::filesystem::remove(path);
  }
  heartbeat.cancel();
  co->detachSessionLocal(quiet);
  std::filesystem::remove(quietPath);

  std::printf("attach_main_queue: %d attaches of a %.0f MB transcript whose newest line is %.1f MB, measured through "
              "the seed's first %d chunks\n",
              runs, totalMb, newestMb, kSeedChunks);
  std::printf("  idle stretch: %ld tasks, longest %.3f ms CPU, %ld heartbeats\n", idle.tasks, idle.longestCpuMs,
              idle.beats);
  std::printf("    longest heartbeat gap: %s\n", idle.longestGapWhat.c_str());
  std::printf("    longest heartbeat gap less its wait for a processor: %.3f ms\n", idle.longestOwnGapMs);
  std::printf("    longest main-thread wait: %.3f ms: %s\n", idle.longestWaitMs, idle.longestWaitWhat.c_str());
  std::printf("  first sound (%ld heartbeats): longest main-thread wait %.3f ms: %s\n", firstSound.beats,
              firstSound.longestWaitMs, firstSound.longestWaitWhat.c_str());
  std::printf("  session bus: %s\n", std::getenv("BENCH_BUS") ? "private" : "none");
  std::printf("  attaching: %ld main-queue tasks, longest %.3f ms CPU (%.3f ms wall; %s), longest by wall %.3f ms, "
              "%ld heartbeats\n",
              all.tasks, all.longestCpuMs, all.wallOfLongestCpuMs, all.longestWhat.c_str(), all.longestWallMs, all.beats);
  std::printf("    longest heartbeat gap: %s\n", all.longestGapWhat.c_str());
  std::printf("    most CPU in the events between two heartbeats: %s\n", all.mostGapCpuWhat.c_str());
  std::printf("    longest heartbeat gap less its wait for a processor: %s\n", all.longestOwnGapWhat.c_str());
  const platform::AudioOutput::Backend played = platform::AudioOutput::backend();
  std::printf("  played on: %s\n", platform::AudioOutput::backendName(played));
  std::printf("  attach to the seed's first chunk playing: median %.0f ms\n", bench::median(toSeedMs));
  if (!complete)
    std::printf("  MISSED: a seed's first chunks or the reply after a short seed did not play within 60 s\n");
  if (!ordered) std::printf("  MISSED: the reply appended after the attach was spoken before the seed, or the seed twice\n");

  bench::Goals goals;
  goals.under("longest main-queue task while attaching (CPU)", all.longestCpuMs, kLongestTaskGoalMs, "ms");
  goals.under("most CPU in the events between two heartbeats", all.mostGapCpuMs, kGapCpuGoalMs, "ms",
              bench::Beside{"idle", idle.mostGapCpuMs});
  goals.under("longest heartbeat gap less its wait for a CPU", all.longestOwnGapMs, kOwnGapGoalMs, "ms",
              bench::Beside{"idle", idle.longestOwnGapMs});
  goals.holds("played through the sound server", played == platform::AudioOutput::Backend::sink);
  goals.holds("the first sound was measured", firstSoundSeen && firstSound.beats > 0);
  goals.under("longest main-thread wait at the first sound", firstSound.longestWaitMs,
              idle.longestWaitMs + kFirstSoundWaitGoalMs, "ms", bench::Beside{"idle", idle.longestWaitMs});
  const int status = goals.exitStatus();
  return complete && ordered ? status : 1;
}
