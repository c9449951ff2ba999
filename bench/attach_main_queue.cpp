// The longest task the main queue runs while a session with a large
// transcript (200 MB) is attached: the coordinator as the service builds it,
// with its narration, speech worker, audio queue (on the silent output),
// captions and message history.
// Each run attaches a new session whose newest line is 10 MB: a tool result
// after the reply that the attach narrates (which is found behind it), or the
// reply itself. Right after the attach, a stand-in agent appends one more
// reply; it must be spoken after the one narrated at attach, each once.
//
// Every event the main thread handles is timed from outside, in the main
// thread's CPU time (the goal) and in wall time, beside a 5 ms heartbeat's
// longest gap.
//
//   build/bench/bench_attach_main_queue [runs=4] [transcript MB=200] [newest line MB=10]
#include "app/composition/composition_root.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/session_rules.h"
#include "bench/claude_lines.h"
#include "bench/goal.h"
#include "bench/main_queue_timing.h"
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

// The message of each chunk that began to play, in order.
class StartedChunks : public PlaybackListener {
 public:
  void chunkStarted(const PlaybackStatus& status) override {
    if (!status.chunk) return;
    std::lock_guard lock(mutex_);
    if (ids_.empty() || ids_.back() != status.chunk->messageId) ids_.push_back(status.chunk->messageId);
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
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
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const double totalMb = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 200.0;
  const double newestMb = argc > 3 ? std::max(0.1, std::atof(argv[3])) : 10.0;
  bench::TimedApplication app(argc, argv);
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);

  app::CoordinatorParts parts = app::composeCoordinatorParts();
  parts.spawnDisabled = [] { return true; };  // no companion tool
  const std::string home = platform::homeDir();
  auto co = app::AppCoordinator::create(platform::tempDir() + "bench-attach.sock", std::move(parts));
  auto started = std::make_shared<StartedChunks>();
  co->queue()->addListener(started);

  auto transcriptOf = [&](const std::string& id) {
    const std::string path = app::SessionRules::derivedTranscript(home, "/work/bench-attach", id);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
  };
  auto spoken = [&](const std::string& id) {
    const auto ids = started->ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };

  // Warm up: a small session stays attached, so the captions, fonts and
  // threads exist before the figures (and no detach below is the last).
  const std::string warm = "bench-attach-warm";
  const std::string warmPath = transcriptOf(warm);
  if (!writeTranscript(warmPath, 1, 0, false, "warm-seed")) {
    std::perror("write");
    return 1;
  }
  co->attachSessionLocal(warm, "/work/bench-attach", "", "claude-code", "", "");
  platform::runMainLoopFor(20.0, [&] { return spoken("warm-seed"); });
  if (!spoken("warm-seed")) {
    std::printf("attach_main_queue: the warm-up session was not narrated\n");
    return 1;
  }

  bench::Stretch* measuring = nullptr;
  Clock::time_point lastBeat = Clock::now();
  platform::RepeatingTimer heartbeat(std::chrono::milliseconds(5), [&] {
    const auto now = Clock::now();
    if (measuring) {
      ++measuring->beats;
      measuring->longestBeatGapMs =
          std::max(measuring->longestBeatGapMs, std::chrono::duration<double, std::milli>(now - lastBeat).count());
    }
    lastBeat = now;
  });
  heartbeat.start();
  auto measure = [&](bench::Stretch* s) {
    lastBeat = Clock::now();
    measuring = s;
    app.stretch = s;
  };

  const auto total = static_cast<std::size_t>(totalMb * 1024 * 1024);
  const auto newest = static_cast<std::size_t>(newestMb * 1024 * 1024);
  bench::Stretch all;
  std::vector<double> toSeedMs;
  bool ordered = true;
  bool complete = true;
  platform::SerialQueue agent("bench.agent");
  for (int run = 0; run < runs; ++run) {
    const bool newestIsReply = run % 2 == 1;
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
    // A 10 MB reply takes hours to speak: the reply after it is not waited for.
    const bool afterSpoken = newestIsReply || platform::runMainLoopFor(60.0, [&] { return spoken(after); });
    measure(nullptr);
    agent.sync([] {});
    const auto ids = started->ids();
    const auto seedAt = std::find(ids.begin(), ids.end(), seed);
    const auto afterAt = std::find(ids.begin(), ids.end(), after);
    const bool inOrder = seedAt != ids.end() && (afterAt == ids.end() || seedAt < afterAt) &&
                         std::count(ids.begin(), ids.end(), seed) == 1;
    std::printf("  run %d (newest line: %s): longest task %.3f ms CPU (%.3f ms wall), attach to the seed playing %.0f ms%s\n",
                run + 1, newestIsReply ? "the reply narrated" : "a tool result", s.longestCpuMs, s.wallOfLongestCpuMs,
                seedSpoken ? toSeedMs.back() : -1.0, inOrder ? "" : "  OUT OF ORDER");
    std::fflush(stdout);
    complete = complete && seedSpoken && afterSpoken;
    ordered = ordered && inOrder;
    all.merge(s);
    co->detachSessionLocal(id);
    co->queue()->clear();  // what still plays of it is not waited for by the next run
    platform::runMainLoopFor(0.2);
    std::filesystem::remove(path);
  }
  heartbeat.cancel();
  co->detachSessionLocal(warm);
  std::filesystem::remove(warmPath);

  std::printf("attach_main_queue: %d attaches of a %.0f MB transcript whose newest line is %.1f MB\n", runs, totalMb,
              newestMb);
  std::printf("  %ld main-queue tasks, longest %.3f ms CPU (%.3f ms wall; %s)\n", all.tasks, all.longestCpuMs,
              all.wallOfLongestCpuMs, all.longestWhat.c_str());
  std::printf("  longest task by wall %.3f ms, longest heartbeat gap %.3f ms (%ld beats)\n", all.longestWallMs,
              all.longestBeatGapMs, all.beats);
  std::printf("  attach to the seed's first chunk playing: median %.0f ms\n", bench::median(toSeedMs));
  if (!complete) std::printf("  MISSED: a seed or the reply after it was not spoken within 60 s\n");
  if (!ordered) std::printf("  MISSED: the reply appended after the attach was spoken before the seed, or the seed twice\n");

  bench::Goals goals;
  goals.under("longest main-queue task while attaching (CPU)", all.longestCpuMs, kLongestTaskGoalMs, "ms");
  const int status = goals.exitStatus();
  return complete && ordered ? status : 1;
}
