// Replaying a message the history ring holds: from the previous press to
// the first chunk starting, with the ring full at its default limits (20
// messages, 200 MiB), for chunks of a typical line, of the longest line
// narration cuts, and of a minute (24 kHz mono, 16-bit). Played twice: on
// the silent output, then through a real sound server (a private PulseAudio
// with a null sink, bench/with-pulse.sh), where the press is also timed to
// its first audible sample reaching the server (bench/sink_monitor.h), held
// to the same goal, beside the floor of the same rounds: the chunk's file
// started alone.
// Also the ring's cost: what it keeps on disk, and that the process does not
// grow while the ring turns over.
//
//   [BENCH_LOAD=2] build/bench/bench_history_replay [runs=60] [seconds-per-chunk=8] [server runs=20]
//
// With BENCH_LOAD=2, busy processes (two per core) run beside the replays
// (and beside the sound server: the figures through it are then shown
// without goals).
#include "app/composition/composition_root.h"
#include "bench/goal.h"
#include "bench/sink_monitor.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/message_history_queue.h"
#include "speech/dormant/kokoro_engine.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace murla;
using bench::statusKb;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Goal (asked for with the history): the first chunk of a message held in
// the ring starts within 20 ms of the request.
constexpr double kStartGoalMs = 20.0;
// The process may grow by at most this much while the ring turns over
// hundreds of messages: nothing of the audio is kept in memory.
constexpr double kGrowthGoalMiB = 8.0;
// Through the sound server, each press waits for quiet first (so its sound
// can be told from the one before); the stream the press before used is
// still open, as when the previous message is asked for while listening.
constexpr double kQuietSeconds = 0.4;

// A speech-like WAV: a wavering tone with a syllable envelope.
std::string writeWav(const std::string& path, double seconds) {
  constexpr int rate = speech::KokoroEngine::sampleRate;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string bytes = *speech::KokoroEngine::wavHeader(std::int64_t{frames} * 2, rate);
  bytes.reserve(bytes.size() + frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    const auto v = static_cast<std::int16_t>(9000 * envelope * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t));
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::int64_t bytesOnDisk(const std::string& dir, int* folders) {
  std::int64_t total = 0;
  *folders = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) continue;
    ++*folders;
    for (const auto& f : fs::directory_iterator(it->path(), ec)) total += static_cast<std::int64_t>(f.file_size(ec));
  }
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Through the sound server: ms from each press to its first audible sample
// there, and from the start of the same file alone to its own.
struct Heard {
  std::vector<double> press, alone;
};

struct Bench {
  std::string work = platform::tempDir() + "bench-history-" + std::to_string(::getpid());
  std::shared_ptr<MessageHistoryQueue> history;
  std::shared_ptr<AudioQueue> audio = AudioQueue::create();
  std::shared_ptr<ResolveGeneration> generation = ResolveGeneration::create();
  int recorded = 0;
  std::string sourceWav;
  double length = 0;  // seconds per chunk

  explicit Bench(const std::string& ringName) {
    fs::create_directories(work);
    history = MessageHistoryQueue::create(RingCacheConfig{20, 209'715'200, work + "/" + ringName});
    history->audioProbe = [] { return AudioProbe{0.3, 1, 3}; };
  }

  // Records messages of three chunks each, copies of `source` as narration
  // hands them over.
  void record(int messages, const std::string& source) {
    sourceWav = source;
    for (int m = 0; m < messages; ++m, ++recorded) {
      for (int k = 0; k < 3; ++k) {
        AudioChunk chunk;
        chunk.url = work + "/live-" + std::to_string(recorded) + "-" + std::to_string(k) + ".wav";
        fs::copy_file(source, chunk.url, fs::copy_options::overwrite_existing);
        chunk.text = "chunk " + std::to_string(k);
        chunk.sessionId = "bench";
        chunk.messageId = "message-" + std::to_string(recorded);
        history->recordLive(chunk);
        fs::remove(chunk.url);  // the played file is gone; the ring's copy stays
      }
    }
  }

  // Milliseconds from the press to the first chunk's start, as the
  // coordinator carries a resolve out: the ring's chunks replace the queue.
  // `cpu` gets the CPU time the process spent on each (nothing else runs in
  // it meanwhile).
  std::vector<double> replays(int runs, std::vector<double>* cpu = nullptr, bench::SinkMonitor* monitor = nullptr,
                              Heard* heard = nullptr) {
    std::vector<double> ms;
    Clock::time_point started{};
    double cpuAtPress = 0;
    audio->onChunkStart = [&](const AudioChunk&, std::int64_t, std::int64_t) {
      if (started != Clock::time_point{}) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (cpu) cpu->push_back(bench::processCpuMs() - cpuAtPress);
      }
      started = {};
    };
    for (int i = 0; i < runs; ++i) {
      if (history->state().cursor == MessageHistoryQueueState::Cursor::history(19, 20)) history->resumeLive();
      if (monitor) {
        monitor->waitForQuiet(kQuietSeconds, 10);
        monitor->arm();
      }
      started = Clock::now();
      const Clock::time_point pressed = started;
      cpuAtPress = bench::processCpuMs();
      const SkipOutcome outcome = history->smartPrevious();
      if (outcome.kind != SkipOutcome::Kind::resolve || !outcome.ref) {
        std::fprintf(stderr, "unexpected decision at run %d\n", i);
        std::exit(1);
      }
      const std::int64_t g = generation->advance();
      auto chunks = std::make_shared<std::vector<AudioChunk>>();
      history->chunkProvider()->resolveChunks(
          *outcome.ref, g, generation->checker(), [chunks](const AudioChunk& c) { chunks->push_back(c); },
          [this, chunks] {
            audio->clear();
            audio->enqueueAll(*chunks, 0);
          });
      if (monitor) {
        platform::runMainLoopFor(10, [&] { return monitor->heard().has_value(); });
        audio->clear();
        if (const auto at = monitor->heard()) heard->press.push_back(msBetween(pressed, *at));
        // The floor: the same file started alone, from the same quiet.
        monitor->waitForQuiet(kQuietSeconds, 10);
        monitor->arm();
        const auto start = Clock::now();
        auto output = platform::AudioOutput::open(sourceWav);
        if (output && output->play()) {
          platform::runMainLoopFor(10, [&] { return monitor->heard().has_value(); });
          output->stop();
          if (const auto at = monitor->heard()) heard->alone.push_back(msBetween(start, *at));
        }
      }
      platform::runMainLoopFor(0.03);  // the queue's timers and snapshot run between presses
    }
    audio->onChunkStart = nullptr;
    audio->clear();
    return ms;
  }
};


}  // namespace

int main(int argc, char** argv) {
  bench::withPulse(argv);
  QCoreApplication app(argc, argv);
  murla::app::handOutProcessQueues(*new murla::app::ProcessQueues());  // kept, as the program keeps its own
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 8.0;
  const int serverRuns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  bench::Goals goals;
  std::printf("== the silent output\n");

  // A typical narrated line, and the longest one narration cuts (500
  // characters, about 35 s of speech).
  std::vector<std::unique_ptr<Bench>> benches;
  const bench::CpuHog hog;
  for (const double length : {seconds, 35.0}) {
    auto& b = *benches.emplace_back(std::make_unique<Bench>("ring-" + std::to_string(static_cast<int>(length))));
    b.length = length;
    b.record(20, writeWav(b.work + "/chunk.wav", length));
    std::vector<double> cpu;
    const auto ms = b.replays(runs, &cpu);
    std::printf("replay from a full ring, %g s chunks, %d presses (worst %.3f ms; CPU of the process for a replay: "
                "median %.3f ms, 95th percentile %.3f ms)\n",
                length, runs, *std::max_element(ms.begin(), ms.end()), bench::median(cpu), percentile(cpu, 0.95));
    goals.under("first chunk starts, median", bench::median(ms), kStartGoalMs, "ms");
    goals.under("first chunk starts, 95th percentile", percentile(ms, 0.95), kStartGoalMs, "ms");
  }

  // The same rings through the sound server.
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::sink);
  bench::SinkMonitor monitor;
  std::printf("== a PulseAudio null sink (%s), %d presses each, %.1f s of quiet before each start\n",
              monitor.running() ? "its monitor recorded" : "NOT RECORDED: no sound server", serverRuns,
              kQuietSeconds);
  goals.holds("the sound server's monitor recorded", monitor.running());
  for (const auto& b : benches) {
    if (!monitor.running()) break;
    Heard heard;
    const auto ms = b->replays(serverRuns, nullptr, &monitor, &heard);
    std::printf("replay from a full ring, %g s chunks: first chunk starts, worst %.3f ms; first audible sample at the "
                "server: %zu of %zu presses heard, worst %.1f ms\n",
                b->length, *std::max_element(ms.begin(), ms.end()), heard.press.size(), ms.size(),
                heard.press.empty() ? 0.0 : *std::max_element(heard.press.begin(), heard.press.end()));
    goals.holds("every press heard", heard.press.size() == ms.size());
    // Beside busy processes the stream's thread and the server itself wait
    // for a core, which no replay can change: the figures are then shown,
    // without the goals.
    if (hog.active()) {
      std::printf("  under load: first chunk starts, median %.3f ms, 95th percentile %.3f ms; press to first audible "
                  "sample, median %.3f ms, 95th percentile %.3f ms; the file alone, median %.3f ms, 95th percentile "
                  "%.3f ms\n",
                  bench::median(ms), percentile(ms, 0.95), bench::median(heard.press), percentile(heard.press, 0.95),
                  bench::median(heard.alone), percentile(heard.alone, 0.95));
      continue;
    }
    goals.under("first chunk starts, median", bench::median(ms), kStartGoalMs, "ms");
    goals.under("first chunk starts, 95th percentile", percentile(ms, 0.95), kStartGoalMs, "ms");
    // The start's goal, where the sound is: at the server.
    goals.under("press to first audible sample, median", bench::median(heard.press), kStartGoalMs, "ms",
                {"the file alone", bench::median(heard.alone)});
    goals.under("press to first audible sample, 95th percentile", percentile(heard.press, 0.95), kStartGoalMs, "ms",
                {"the file alone", percentile(heard.alone, 0.95)});
  }
  monitor.stop();
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);

  // A minute-long chunk (a long cut of a message spoken slowly); shown
  // without a goal of its own (it starts from its head like the others).
  Bench minute("ring-minute");
  const std::string longWav = writeWav(minute.work + "/minute.wav", 60);
  minute.record(20, longWav);
  const auto longMs = minute.replays(std::max(10, runs / 3));
  std::printf("replay from a full ring, 60 s chunks: median %.3f ms, 95th percentile %.3f ms, worst %.3f ms\n",
              bench::median(longMs), percentile(longMs, 0.95), *std::max_element(longMs.begin(), longMs.end()));

  // The ring turning over: 200 more messages of minute-long chunks.
  const long rssBefore = statusKb("VmRSS");
  minute.record(200, longWav);
  const long rssAfter = statusKb("VmRSS");
  int folders = 0;
  const std::int64_t disk = bytesOnDisk(minute.history->ring()->ringDirPath(), &folders);
  std::printf("ring after %d messages: %d message folders, %.1f MiB on disk; resident %.1f MiB before the last 200, %.1f after\n",
              minute.recorded, folders, static_cast<double>(disk) / (1 << 20), rssBefore / 1024.0, rssAfter / 1024.0);
  goals.atMost("message folders on disk", folders, 20, "");
  goals.atMost("bytes on disk", static_cast<double>(disk) / (1 << 20), 200, "MiB");
  goals.under("process growth over 200 messages", static_cast<double>(rssAfter - rssBefore) / 1024, kGrowthGoalMiB,
              "MiB");

  std::error_code ignored;
  for (const auto& b : benches) fs::remove_all(b->work, ignored);
  fs::remove_all(minute.work, ignored);
  return goals.exitStatus();
}
