// The longest task the main queue runs while an attached session appends a
// 10 MB line (a large tool result) and captions play. Every event the main
// thread handles is timed from outside (QApplication::notify), in the main
// thread's CPU time and in wall time. The narration session, the audio queue
// on the silent output, the caption window and the now-playing snapshot are
// the real ones, wired as the coordinator wires them; a stand-in agent
// appends to the transcript from a thread of its own, and while the big line
// is read another program holds the snapshot's and the user defaults' locks
// as the main queue writes both.
//
// The same run first measures an idle stretch (captions playing, short lines
// only) with a 5 ms heartbeat on the main queue: its longest gap shows what
// the machine's scheduling alone costs, beside the wall figures under load.
//
//   build/bench/bench_main_queue_tasks [runs=4] [MB=10]
#include "app/composition/composition_root.h"
#include "bench/goal.h"
#include "bench/claude_lines.h"
#include "bench/main_queue_timing.h"
#include "captions/caption_window.h"
#include "core/state_lock.h"
#include "core/user_defaults.h"
#include "narration/native_narration.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/now_playing_snapshot.h"
#include "selftest/playback_suites_fixtures.h"
#include "transcripts/claude_code.h"

#include <QApplication>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;
using bench::assistantLine;
using bench::msSince;
using bench::Stretch;
using bench::TimedApplication;
using bench::toolResultLine;

namespace {

// Goal asked for with moving long waits off the main queue: no main-queue
// task longer than a frame at 60 Hz, counted in the main thread's CPU time.
constexpr double kLongestTaskGoalMs = 16.0;
constexpr auto kHeartbeat = std::chrono::milliseconds(5);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const double megabytes = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 10.0;
  TimedApplication app(argc, argv);
  murla::app::handOutProcessQueues(*new murla::app::ProcessQueues());  // kept, as the program keeps its own
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);

  const std::string dir = platform::tempDir() + "bench-main-queue-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string transcript = dir + "/session.jsonl";
  const std::string snapshotPath = dir + "/now-playing.json";
  const int fd = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }

  // Playback and captions, wired as the coordinator wires them.
  CaptionWindow captions(app::makeDefaultsStore());
  captions.show();
  auto queue = AudioQueue::create();
  queue->setSnapshotWriter(
      std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(), snapshotPath));
  std::vector<std::string> started;  // message ids, in the order their first chunk played
  queue->onChunkStart = [&](const AudioChunk& chunk, std::int64_t, std::int64_t) {
    captions.setText(chunk.text);
    if (started.empty() || started.back() != chunk.messageId) started.push_back(chunk.messageId);
  };
  queue->onProgress = [&](double elapsed, double duration) {
    if (duration > 0) captions.updateProgress(elapsed / duration);
  };
  queue->onSpectrum = [&](const std::vector<float>& levels, const std::vector<float>& peaks) {
    captions.updateSpectrum(levels, peaks);
  };
  queue->onIdle = [&] { captions.setIdle(); };

  // The session: the real tailer, pump and narration queue; synthesis
  // writes 0.4 s of tone per piece.
  std::atomic<int> pieceCount{0};
  NativeNarration::SessionParts parts;
  parts.readPool = transcripts::SessionTailer::makeReadPool();
  parts.sessionId = "bench-session";
  parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
  parts.pathProvider = [transcript] { return transcript; };
  parts.synth = [&](const std::string& text, const std::string&, const std::string&,
                    const NarrationPump::PieceCallback& onPiece) {
    std::vector<float> samples(9600);
    for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = 0.3f * std::sin(0.11f * static_cast<float>(n));
    const std::string wav = dir + "/piece-" + std::to_string(pieceCount++) + ".wav";
    if (selftest::playback_fixtures::writeFloatWav(wav, samples, 24000)) onPiece(text, wav);
  };
  parts.enqueue = [&](const AudioChunk& chunk) { queue->enqueue(chunk); };
  parts.settings = [] { return NarrationPump::Switches{}; };
  auto session = NativeNarration::makeSession(std::move(parts));
  session->start();

  // The stand-in agent: appends from its own thread, as another process would.
  platform::SerialQueue agent("bench.agent");
  std::atomic<bool> chatting{false};
  std::atomic<int> replies{0};
  std::function<void()> chat = [&] {
    if (!chatting.load()) return;
    const int n = replies++;
    bench::writeAll(fd, assistantLine("reply-" + std::to_string(n),
                                "Reply " + std::to_string(n) + ": the tests pass and the tailer keeps its cursor."));
    agent.asyncAfter(std::chrono::milliseconds(600), chat);  // a little slower than it is spoken
  };

  Stretch* measuring = nullptr;
  Clock::time_point lastBeat = Clock::now();
  platform::RepeatingTimer heartbeat(kHeartbeat, [&] {
    const auto now = Clock::now();
    if (measuring) {
      ++measuring->beats;
      measuring->longestBeatGapMs = std::max(measuring->longestBeatGapMs, std::chrono::duration<double, std::milli>(now - lastBeat).count());
    }
    lastBeat = now;
  });
  heartbeat.start();
  auto measure = [&](Stretch* s) {
    lastBeat = Clock::now();
    measuring = s;
    app.stretch = s;
  };

  // Warm up: the window, fonts, the first chunks and the threads are made
  // outside the figures.
  chatting = true;
  agent.async(chat);
  platform::runMainLoopFor(10.0, [&] { return started.size() >= 2; });
  if (started.size() < 2) {
    std::printf("main_queue_tasks: narration did not start\n");
    return 1;
  }

  // The idle stretch: captions play short replies.
  Stretch idle;
  measure(&idle);
  platform::runMainLoopFor(2.0);
  measure(nullptr);

  // The loaded stretches: a big tool result, then a reply after it that must
  // be spoken; meanwhile another program holds the snapshot's and the
  // defaults' locks for 400 ms while the main queue writes both.
  Stretch load;
  const auto bytes = static_cast<std::size_t>(megabytes * 1024 * 1024);
  std::vector<double> deliveryMs;
  bool allSpoken = true;
  for (int run = 0; run < runs; ++run) {
    const std::string big = toolResultLine("big-" + std::to_string(run), bytes);
    const std::string after = "after-big-" + std::to_string(run);
    Stretch s;
    measure(&s);
    const auto t0 = Clock::now();
    std::atomic<bool> locksHeld{false};
    std::thread holder([&] {
      const std::string defaultsPath = UserDefaults::standard().path();
      std::error_code ec;
      if (!defaultsPath.empty()) std::filesystem::create_directories(std::filesystem::path(defaultsPath).parent_path(), ec);
      try {
        StateLock::withLock(snapshotPath, 1.0, [&] {
        auto hold = [&] {
          locksHeld = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
        };
        if (defaultsPath.empty()) {
          hold();
        } else {
          StateLock::withLock(defaultsPath, 1.0, hold);
        }
        });
      } catch (const StateLockError&) {
        locksHeld = true;  // measured all the same, without the contention
      }
    });
    agent.async([&, big, after] {
      bench::writeAll(fd, big);
      bench::writeAll(fd, assistantLine(after, "Spoken after the large tool result, in order."));
    });
    platform::runMainLoopFor(5.0, [&] { return locksHeld.load(); });
    // As main-queue tasks, so that they are measured.
    platform::postMain([&queue, run] {
      UserDefaults::standard().setNumber("BenchMainQueueRun", run);
      queue->snapshotWriter()->updateCursor("bench-session", NowPlayingSnapshotWriter::Cursor::live(), 0, run, run);
    });
    const bool spoken = platform::runMainLoopFor(
        30.0, [&] { return std::find(started.begin(), started.end(), after) != started.end(); });
    measure(nullptr);
    holder.join();
    allSpoken = allSpoken && spoken;
    if (spoken) deliveryMs.push_back(msSince(t0));
    load.merge(s);
  }
  chatting = false;
  session->stop();
  heartbeat.cancel();
  agent.sync([] {});
  ::close(fd);

  std::printf("main_queue_tasks: %d runs of a %.1f MB tool-result line while captions play\n", runs, megabytes);
  std::printf("  idle stretch: %ld tasks, longest %.3f ms CPU (%.3f ms wall), longest heartbeat gap %.3f ms (%ld beats)\n",
              idle.tasks, idle.longestCpuMs, idle.wallOfLongestCpuMs, idle.longestBeatGapMs, idle.beats);
  std::printf("  loaded:       %ld tasks, longest %.3f ms CPU (%.3f ms wall; %s)\n", load.tasks, load.longestCpuMs,
              load.wallOfLongestCpuMs, load.longestWhat.c_str());
  std::printf("                longest task by wall %.3f ms, longest heartbeat gap %.3f ms (%ld beats)\n",
              load.longestWallMs, load.longestBeatGapMs, load.beats);
  std::printf("  append to the reply after it starting to play: median %.1f ms\n", bench::median(deliveryMs));
  if (!allSpoken) std::printf("  MISSED: the reply after a big line was not spoken within 30 s\n");
  std::filesystem::remove_all(dir);

  bench::Goals goals;
  goals.under("longest main-queue task (thread CPU)", load.longestCpuMs, kLongestTaskGoalMs, "ms");
  const int status = goals.exitStatus();
  return allSpoken ? status : 1;
}
