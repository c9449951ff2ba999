// Latency of narration as the service runs it: from the write() of a
// two-sentence assistant line to a Claude Code transcript to the first WAV
// chunk handed to the playback side on the main queue, through the real
// tailer, the pump, the narration queue and the shipped script's persistent
// worker (espeak-ng where the Kokoro voices are missing). The floor beside
// it is espeak-ng's own time for the same text, run the same way the worker
// runs it, in the same run. A long message shows that its first chunk is
// handed on while the rest is still being synthesised.
//
//   build/bench/bench_narration_latency [runs=15]
#include "bench/goal.h"
#include "narration/native_narration.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/kokoro_process_engine.h"
#include "speech/kokoro_worker_engine.h"
#include "transcripts/claude_code.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;

// Goals asked for with the worker engine: the first chunk of a two-sentence
// reply within 300 ms (median), and little on top of espeak-ng itself.
constexpr double kFirstChunkGoalMs = 300.0;
constexpr double kOverheadGoalMs = 30.0;

constexpr const char* kTwoSentences =
    "I found why the tailer test was flaky. The cursor was reset on every tick, and now it is kept.";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// espeak-ng as the stand-in worker runs it for voice af_heart at speed 1.0.
double espeakMs(const std::string& text, const std::string& wav) {
  platform::ChildOptions options;
  options.program = "/usr/bin/espeak-ng";
  options.args = {"-v", "en-us+f3", "-s", "175", "-w", wav, "--stdin"};
  platform::RunOptions run;
  run.input = text;
  const auto start = Clock::now();
  const platform::ChildResult result = platform::runChild(options, run);
  const double took = ms(Clock::now() - start);
  ::unlink(wav.c_str());
  return result.started() && result.exit.exited && result.exit.code == 0 ? took : -1;
}

std::string assistantLine(int n, const std::string& text) {
  return R"({"type":"assistant","uuid":"bench-)" + std::to_string(n) +
         R"(","timestamp":"2026-05-01T10:00:00.000Z","message":{"role":"assistant","content":[{"type":"text","text":")" +
         text + R"("}]}})" + "\n";
}

struct Arrival {
  Clock::time_point at;
  std::string wav;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;

  auto worker =
      std::make_shared<speech::KokoroWorkerEngine>(std::make_shared<platform::SerialQueue>("murla.bench.worker.reap"));
  const auto spawnAt = Clock::now();
  if (!worker->startAndWaitReady()) {
    std::printf("narration_latency: the worker never became ready\n");
    return 1;
  }
  std::printf("narration_latency: worker ready in %.0f ms (paid once, at attach)\n", ms(Clock::now() - spawnAt));

  const std::string path = platform::tempDir() + "bench-narration-" + std::to_string(::getpid()) + ".jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }

  std::mutex lock;
  std::map<std::string, std::vector<Arrival>> arrivals;  // by message id
  NativeNarration::SessionParts parts;
  parts.readPool = transcripts::SessionTailer::makeReadPool();
  parts.sessionId = "bench-session";
  parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
  parts.pathProvider = [path] { return path; };
  parts.synth = NativeNarration::makeKokoroSynth(std::make_shared<speech::KokoroProcessEngine>(), worker, [] {
    return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, "af_heart"));
  });
  parts.enqueue = [&](const AudioChunk& chunk) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> hold(lock);
    arrivals[chunk.messageId].push_back({now, chunk.url});
  };
  parts.settings = [] { return NarrationPump::Switches{false, false}; };
  auto session = NativeNarration::makeSession(std::move(parts));
  session->start();

  auto chunksOf = [&](const std::string& id) {
    std::lock_guard<std::mutex> hold(lock);
    return arrivals[id].size();
  };

  // Writes one line and waits until `chunks` chunks of it have arrived.
  auto narrate = [&](int n, const std::string& text, std::size_t chunks) -> std::vector<double> {
    const std::string line = assistantLine(n, text);
    const auto writtenAt = Clock::now();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const std::string id = "bench-" + std::to_string(n);
    platform::runMainLoopFor(30, [&] { return chunksOf(id) >= chunks; });
    std::vector<double> out;
    std::lock_guard<std::mutex> hold(lock);
    for (const Arrival& a : arrivals[id]) {
      out.push_back(ms(a.at - writtenAt));
      ::unlink(a.wav.c_str());
    }
    return out;
  };

  // One warm-up message, not counted.
  narrate(0, kTwoSentences, 1);

  std::vector<double> firstChunk, floor, overhead;
  for (int i = 1; i <= runs; ++i) {
    const std::vector<double> got = narrate(i, kTwoSentences, 1);
    const double espeak = espeakMs(kTwoSentences, platform::tempDir() + "bench-espeak.wav");
    if (got.size() != 1 || espeak < 0) {
      std::printf("narration_latency: run %d failed (%zu chunks, espeak %.1f)\n", i, got.size(), espeak);
      return 1;
    }
    firstChunk.push_back(got[0]);
    floor.push_back(espeak);
    overhead.push_back(got[0] - espeak);
    platform::runMainLoopFor(0.05);
  }

  // A long reply of four paragraphs: four chunks, each handed on when done.
  std::string paragraph = "This paragraph explains one more step of the change in a few plain sentences. ";
  paragraph += "It is long enough to take a while to say.";
  const std::string longText = paragraph + "\\n\\n" + paragraph + "\\n\\n" + paragraph + "\\n\\n" + paragraph;
  std::vector<double> longFirst, longLast;
  for (int i = 0; i < std::max(3, runs / 3); ++i) {
    const std::vector<double> got = narrate(1000 + i, longText, 4);
    if (got.size() != 4) {
      std::printf("narration_latency: long run %d gave %zu chunks\n", i, got.size());
      return 1;
    }
    longFirst.push_back(got.front());
    longLast.push_back(got.back());
  }

  session->stop();
  worker->stop();
  ::close(fd);
  ::unlink(path.c_str());

  std::sort(firstChunk.begin(), firstChunk.end());
  std::printf("narration_latency: %d two-sentence replies, write() to the first WAV on the main queue\n", runs);
  std::printf("  first chunk   median %7.1f ms   min %7.1f   max %7.1f\n", bench::median(firstChunk), firstChunk.front(),
              firstChunk.back());
  std::printf("  espeak-ng     median %7.1f ms   (the same text, run as the worker runs it)\n", bench::median(floor));
  std::printf("  our overhead  median %7.1f ms   (per run: first chunk minus espeak-ng)\n", bench::median(overhead));
  std::printf("  long reply (4 chunks): first chunk median %.1f ms, last chunk median %.1f ms\n",
              bench::median(longFirst), bench::median(longLast));
  bench::Goals goals;
  goals.under("first chunk, two sentences (median)", bench::median(firstChunk), kFirstChunkGoalMs, "ms");
  goals.under("overhead over espeak-ng (median)", bench::median(overhead), kOverheadGoalMs, "ms");
  goals.under("long reply: first chunk before the last (ratio)", bench::median(longFirst) / bench::median(longLast),
              0.5, "x");
  return goals.exitStatus();
}
