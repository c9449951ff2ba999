// Voice preview: from the click (play) to the sample's first audible sample
// reaching the sound server (a private PulseAudio whose null sink's monitor
// is recorded, bench/sink_monitor.h), against the floor of the same run:
// espeak-ng writing the sample alone plus that file's output start to its
// first audible sample. A cached pair is compared with its own file's output
// start alone, timed the same way. Every start comes from quiet (the output's
// stream of the start before retired), as a click in the settings does.
// Rounds interleave the measurements so a busy machine slows them alike;
// medians beside the goals (1.3x the floor). The "playing" state change is
// shown beside it.
//
//   build/bench/bench_voice_preview [rounds=9]
#include "app/composition/composition_root.h"
#include "bench/goal.h"
#include "bench/sink_monitor.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "settings/model/voice_preview.h"
#include "speech/engines.h"
#include "speech/speech_worker.h"

#include <QCoreApplication>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using murla::bench::SinkMonitor;
using murla::settings::VoicePreviewController;

// The output's stream retires 1.5 s after its last sample: a start after
// this much quiet opens a fresh one.
constexpr double kQuietSeconds = 1.8;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool espeak(const std::string& out) {
  const std::string text(VoicePreviewController::fixtureLine);
  std::vector<std::string> args{"espeak-ng", "-v", "en-us", "-w", out, text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void quiet(const SinkMonitor& monitor) { monitor.waitForQuiet(kQuietSeconds, 10); }

// Opens the file and starts it: ms from `start` to its first audible sample
// at the server (-1 when none comes); stopped then.
double outputToSound(SinkMonitor& monitor, const std::string& wav, Clock::time_point start) {
  monitor.arm();
  auto output = murla::platform::AudioOutput::open(wav);
  if (!output || !output->play()) return -1;
  murla::platform::runMainLoopFor(10, [&] { return monitor.heard().has_value(); });
  output->stop();
  const auto heard = monitor.heard();
  return heard ? msBetween(start, *heard) : -1;
}

struct Preview {
  double sound = -1;    // click to the first audible sample at the server
  double playing = -1;  // click to the "playing" state
};

Preview previewToSound(SinkMonitor& monitor, VoicePreviewController& preview, const std::string& voice) {
  std::optional<Clock::time_point> playing;
  const int token = preview.observe([&](const VoicePreviewController::State& s) {
    if (s.kind == VoicePreviewController::State::Kind::playing && !playing) playing = Clock::now();
  });
  monitor.arm();
  const auto start = Clock::now();
  preview.play(voice, 1.0);
  murla::platform::runMainLoopFor(60, [&] {
    const auto kind = preview.state().kind;
    return monitor.heard().has_value() || kind == VoicePreviewController::State::Kind::error ||
           kind == VoicePreviewController::State::Kind::idle;
  });
  preview.unobserve(token);
  preview.stop();
  Preview p;
  if (const auto heard = monitor.heard()) p.sound = msBetween(start, *heard);
  if (playing) p.playing = msBetween(start, *playing);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  murla::bench::withPulse(argv);
  QCoreApplication app(argc, argv);
  murla::app::handOutProcessQueues(*new murla::app::ProcessQueues());  // kept, as the program keeps its own
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  const std::string dir = std::filesystem::temp_directory_path().string() + "/bench-voice-preview";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string floorWav = dir + "/floor.wav";
  murla::platform::AudioOutput::_test_setBackend(murla::platform::AudioOutput::Backend::sink);
  SinkMonitor monitor;
  std::printf("audio output: %s; the server's sink monitor %s\n",
              murla::platform::AudioOutput::backendName(murla::platform::AudioOutput::backend()),
              monitor.running() ? "recorded" : "NOT RECORDED");
  if (!monitor.running()) return 1;

  std::vector<double> floorMs, startMs, coldMs, coldPlayingMs, cachedMs, cachedPlayingMs, cachedStartMs;
  int failures = 0;
  VoicePreviewController preview(VoicePreviewController::makeSynthesisQueue(), dir + "/cache");
  // The narration's worker, warm, as the running service has it.
  auto worker = murla::speech::engineKind(murla::speech::kKokoroEngineId)
                    .makeWorker(std::make_shared<murla::platform::SerialQueue>("murla.bench.worker.reap"));
  const bool warm = worker && worker->startAndWaitReady();
  std::printf("worker: %s\n", warm ? "warm" : "not available (fresh engine per sample)");
  if (warm) preview.setWorker(worker);
  // One unmeasured run each, so the engine's files and the output are warm.
  espeak(floorWav);
  outputToSound(monitor, floorWav, Clock::now());
  quiet(monitor);
  previewToSound(monitor, preview, "af_heart");
  for (int i = 0; i < rounds; ++i) {
    quiet(monitor);
    const auto start = Clock::now();
    const double floor = espeak(floorWav) ? outputToSound(monitor, floorWav, start) : -1;
    quiet(monitor);
    const double alone = outputToSound(monitor, floorWav, Clock::now());
    std::filesystem::remove_all(dir + "/cache");
    std::filesystem::create_directories(dir + "/cache");
    quiet(monitor);
    const Preview cold = previewToSound(monitor, preview, "af_heart");
    quiet(monitor);
    const Preview cached = previewToSound(monitor, preview, "af_heart");
    quiet(monitor);
    // The cached pair's own file started alone: the same decode, no preview.
    const double cachedAlone =
        outputToSound(monitor, *VoicePreviewController::cachePath(dir + "/cache", "af_heart", 1.0), Clock::now());
    if (floor < 0 || alone < 0 || cold.sound < 0 || cached.sound < 0 || cachedAlone < 0) {
      ++failures;
      continue;
    }
    floorMs.push_back(floor);
    startMs.push_back(alone);
    coldMs.push_back(cold.sound);
    coldPlayingMs.push_back(cold.playing);
    cachedMs.push_back(cached.sound);
    cachedPlayingMs.push_back(cached.playing);
    cachedStartMs.push_back(cachedAlone);
    std::printf("  round %2d: floor %6.1f ms (output alone %5.1f)   synthesised %6.1f ms (playing at %6.1f)   "
                "cached %5.1f ms (playing at %5.1f; its output alone %5.1f)\n",
                i + 1, floor, alone, cold.sound, cold.playing, cached.sound, cached.playing, cachedAlone);
    std::fflush(stdout);
  }
  murla::bench::Goals goals;
  using murla::bench::median;
  std::printf("medians to the first audible sample at the server: floor (espeak-ng alone + output start) %.1f ms; "
              "output start alone %.1f ms; %d failed rounds\n",
              median(floorMs), median(startMs), failures);
  std::printf("the \"playing\" state, medians: synthesised %.1f ms, cached %.1f ms after the click\n",
              median(coldPlayingMs), median(cachedPlayingMs));
  if (floorMs.empty()) {
    std::printf("no round complete\n");
    return 1;
  }
  goals.atMost("click to first sound, synthesised", median(coldMs), 1.3 * median(floorMs), "ms",
               {"floor", median(floorMs)});
  goals.atMost("click to first sound, cached", median(cachedMs), 1.3 * median(cachedStartMs), "ms",
               {"its output alone", median(cachedStartMs)});
  if (worker) worker->stop();
  monitor.stop();
  std::filesystem::remove_all(dir);
  // Leave without tearing the sound server's client down under its threads.
  const int status = goals.exitStatus();
  std::fflush(nullptr);
  std::_Exit(status);
}
