// Plays WAV files through the audio queue, one turn, and reports per chunk
// how long starting it took and how far it started after the previous one
// ended. Used by the audio end-to-end test and the playback benchmark.
//
//   murla-play-queue [--silent] [--snapshot <path>] [--spawned-at <time>] [--slack <s>] [--gap <s>]
//                    [--stall-after <s>] <wav>... [--after-file <path> <wav>...]
//
// --slack is how long past the chunks' total length the queue may take to
// run dry (2 s unless given). --stall-after shortens the time after which the
// output gives up on a stream the sound server stopped pulling from.
//
// --gap enqueues each chunk that many seconds after the queue ran dry behind
// the one before (all at once unless given), so a chunk finds the sound
// server's stream still open but idle.
//
// --after-file holds the files named after it back until the queue has run
// dry and <path> exists, then enqueues them at once: a second message that a
// test lets come when it is ready (a sound server back after a restart).
//
// --spawned-at takes the wall-clock time (seconds since the epoch, as bash's
// $EPOCHREALTIME gives it) at which the launcher started this process; the
// first chunk then also reports its cold start, from that moment to playing,
// and how much of it passed before main() (loading the libraries).
//
// Prints one JSON line per chunk and a summary line (with the frames of
// silence the output handed to the sound server, and how long this process
// was kept from running: the longest a thread that wakes every 10 ms woke
// late, and the most a --gap came late); exits 0 when every chunk started,
// 1 otherwise.

#include "core/json.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/process_exit.h"
#include "platform/paths.h"
#include "platform/sound_server.h"
#include "playback/audio_queue.h"

#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;

namespace {

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "<seconds>.<fraction>" (a comma also separates, as some locales write
// it) as a point on the wall clock. Parsed by hand: the locale the Qt
// application sets would change what strtod accepts.
std::optional<std::chrono::system_clock::time_point> parseEpochTime(const std::string& text) {
  long long seconds = 0;
  long long micros = 0;
  std::size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) seconds = seconds * 10 + (text[i] - '0');
  if (i == 0) return std::nullopt;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    long long scale = 100000;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10) {
      micros += (text[i] - '0') * scale;
    }
  }
  if (i != text.size()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

// How long the process was kept off the processor while it played: a
// thread that asks to wake every 10 ms notes the most it woke late. A
// starved process feeds the sound server late, which then runs dry.
class StarvationWatch {
 public:
  StarvationWatch() : thread_([this] { run(); }) { thread_.detach(); }
  double longestLateMs() const { return longest_.load(); }

 private:
  void run() {
    for (;;) {
      const auto before = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const double late = ms(Clock::now() - before) - 10;
      if (late > longest_.load()) longest_.store(late);
    }
  }
  std::atomic<double> longest_{0};
  std::thread thread_;  // runs until the process ends
};

void printLine(const Json& j) {
  const std::string line = json::compact(j).value_or("{}") + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto mainAt = std::chrono::system_clock::now();
  QCoreApplication app(argc, argv);
  // As the program does: made here, kept to the end.
  platform::SoundServer::useQueue(platform::SoundServer::makeQueue());
  platform::AudioOutput::useDecodeQueue(platform::AudioOutput::makeDecodeQueue());
  std::vector<std::string> wavs;
  std::string snapshot = platform::tempDir() + "murla-play-queue-now-playing.json";
  std::optional<std::chrono::system_clock::time_point> spawnedAt;
  double slack = 2.0;
  double gap = -1;
  std::string afterFile;
  bool silent = false;
  std::vector<std::string> later;  // held back until afterFile exists
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--silent") {
      silent = true;
      platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
    } else if (arg == "--snapshot" && i + 1 < argc) {
      snapshot = argv[++i];
    } else if (arg == "--spawned-at" && i + 1 < argc) {
      spawnedAt = parseEpochTime(argv[++i]);
      if (!spawnedAt) {
        std::fprintf(stderr, "murla-play-queue: --spawned-at wants seconds since the epoch, not \"%s\"\n", argv[i]);
        return 2;
      }
    } else if (arg == "--slack" && i + 1 < argc) {
      slack = std::atof(argv[++i]);
    } else if (arg == "--gap" && i + 1 < argc) {
      gap = std::atof(argv[++i]);
    } else if (arg == "--stall-after" && i + 1 < argc) {
      platform::AudioOutput::_test_setStallAfter(std::atof(argv[++i]));
    } else if (arg == "--after-file" && i + 1 < argc) {
      afterFile = argv[++i];
    } else {
      (afterFile.empty() ? wavs : later).push_back(arg);
    }
  }
  if (wavs.empty()) {
    std::fprintf(stderr,
                 "usage: murla-play-queue [--silent] [--snapshot <path>] [--spawned-at <time>] [--slack <s>] [--gap <s>] "
                 "[--stall-after <s>] <wav>... [--after-file <path> <wav>...]\n");
    return 2;
  }

  // The service asks the sound server once there is something to say, long
  // before its first chunk is made: so does this stand-in, before its first.
  if (!silent) {
    platform::AudioOutput::loadModulesSoon();
    platform::SoundServer::ask();
    platform::runMainLoopFor(10, [] { return platform::AudioOutput::backendSettled(); });
  }
  auto queue = AudioQueue::create();
  queue->setSnapshotWriter(
      std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(), snapshot));
  const char* backend = platform::AudioOutput::backendName(platform::AudioOutput::backend());

  struct Timing {
    Clock::time_point start;
    double duration = 0;
  };
  std::vector<Timing> started;
  std::vector<double> startLatencies;  // enqueue (first) or previous end (others) -> started
  std::vector<double> gaps;            // start - (previous start + previous duration)
  Clock::time_point enqueuedAt;
  Clock::time_point lastEnd;
  double gapLateMs = 0;  // the most a --gap's enqueue came after it was due
  std::optional<double> coldStartMs;  // process start -> first chunk playing
  bool idle = false;

  queue->onChunkStart = [&](const AudioChunk& chunk, std::int64_t index, std::int64_t total) {
    const auto now = Clock::now();
    const double duration = queue->current() ? queue->current()->duration() : 0;
    // From its enqueue when chunks come one at a time, else from the end of
    // the chunk before.
    const double latency = ms(now - ((started.empty() || gap >= 0) ? enqueuedAt : lastEnd));
    Json line = {{"chunk", index}, {"of", total}, {"file", chunk.url}, {"duration", duration},
                 {"startLatencyMs", latency}};
    if (started.empty() && spawnedAt) {
      coldStartMs = ms(std::chrono::system_clock::now() - *spawnedAt);
      line["coldStartMs"] = *coldStartMs;
    }
    if (!started.empty()) {
      const auto& prev = started.back();
      const double gap =
          ms(now - prev.start) - prev.duration * 1000.0;
      gaps.push_back(gap);
      line["scheduleGapMs"] = gap;
    }
    startLatencies.push_back(latency);
    started.push_back({now, duration});
    printLine(line);
  };
  queue->onChunkEnd = [&] { lastEnd = Clock::now(); };

  std::size_t next = 0;  // the next file to enqueue
  auto enqueueNext = [&] {
    AudioChunk chunk;
    chunk.url = wavs[next];
    chunk.text = wavs[next];
    chunk.title = "murla-play-queue";
    chunk.artist = "test";
    chunk.sessionId = "play-queue";
    chunk.messageId = "m";
    chunk.ephemeral = false;
    ++next;
    queue->enqueue(chunk);
  };
  std::function<void()> enqueueLater = [&] {
    if (::access(afterFile.c_str(), F_OK) != 0) {
      platform::postMainAfter(platform::Millis(50), enqueueLater);
      return;
    }
    enqueuedAt = Clock::now();
    wavs.insert(wavs.end(), later.begin(), later.end());
    later.clear();
    while (next < wavs.size()) enqueueNext();
  };
  queue->onIdle = [&] {
    if (!later.empty() && next == wavs.size()) {
      enqueueLater();
      return;
    }
    if (gap < 0 || next == wavs.size()) {
      idle = true;
      return;
    }
    const auto due = Clock::now() + std::chrono::milliseconds(static_cast<long long>(gap * 1000));
    platform::postMainAfter(platform::Millis(static_cast<long long>(gap * 1000)), [&, due] {
      enqueuedAt = Clock::now();
      gapLateMs = std::max(gapLateMs, ms(enqueuedAt - due));
      enqueueNext();
    });
  };

  const StarvationWatch starvation;
  enqueuedAt = Clock::now();
  if (gap < 0) {
    while (next < wavs.size()) enqueueNext();
  } else {
    enqueueNext();
  }
  double total = slack + std::max(gap, 0.0) * static_cast<double>(wavs.size());
  std::vector<std::string> all = wavs;
  all.insert(all.end(), later.begin(), later.end());
  for (const auto& wav : all) {
    std::string error;
    if (auto out = platform::AudioOutput::open(wav, &error)) total += out->duration();
  }
  platform::runMainLoopFor(total, [&] { return idle; });
  // What the sound server still holds plays out before the process ends.
  platform::runMainLoopFor(0.5);

  Json summary = {
      {"backend", backend},
      {"chunks", all.size()},
      {"started", started.size()},
      {"medianStartLatencyMs", median(startLatencies)},
      {"maxStartLatencyMs", startLatencies.empty() ? 0.0 : *std::max_element(startLatencies.begin(), startLatencies.end())},
      {"medianScheduleGapMs", median(gaps)},
      {"maxScheduleGapMs", gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end())},
      {"silenceFrames", platform::AudioOutput::_test_silenceFramesHandedOver()},
      {"longestWakeLateMs", starvation.longestLateMs()},
      {"gapLateMs", gapLateMs}};
  if (coldStartMs) {
    summary["coldStartMs"] = *coldStartMs;
    summary["beforeMainMs"] = ms(mainAt - *spawnedAt);
  }
  printLine(summary);
  // Leave like the application: the audio thread and the sound server's
  // connection are never torn down under a running stream.
  platform::exitProcess(started.size() == all.size() && idle ? 0 : 1);
}
