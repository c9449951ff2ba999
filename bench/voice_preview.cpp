// Voice preview: from the click (play) to the sample's first sound (the audio
// output started), against the floor of the same run: espeak-ng writing the
// sample alone plus the output's start. A cached pair is compared with its
// own file's output start alone. Rounds interleave the four measurements so a busy
// machine slows them alike; medians beside the goals (1.3x the floor).
//
//   build/bench/bench_voice_preview [rounds=15]
#include "bench/goal.h"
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
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using murla::settings::VoicePreviewController;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

// Opens the file and starts it; stopped at once.
double outputStart(const std::string& wav) {
  const auto start = Clock::now();
  auto output = murla::platform::AudioOutput::open(wav);
  if (!output || !output->play()) return -1;
  const double ms = msSince(start);
  output->stop();
  return ms;
}

// play() to the playing state, timed where the state changes.
double previewToSound(VoicePreviewController& preview, const std::string& voice) {
  std::optional<Clock::time_point> sounding;
  const int token = preview.observe([&](const VoicePreviewController::State& s) {
    if (s.kind == VoicePreviewController::State::Kind::playing && !sounding) sounding = Clock::now();
  });
  const auto start = Clock::now();
  preview.play(voice, 1.0);
  murla::platform::runMainLoopFor(60, [&] {
    return preview.state().kind != VoicePreviewController::State::Kind::loading;
  });
  preview.unobserve(token);
  preview.stop();
  return sounding ? std::chrono::duration<double, std::milli>(*sounding - start).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const std::string dir = std::filesystem::temp_directory_path().string() + "/bench-voice-preview";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string floorWav = dir + "/floor.wav";
  std::printf("audio output: %s\n",
              murla::platform::AudioOutput::backendName(murla::platform::AudioOutput::backend()));

  std::vector<double> floorMs, startMs, coldMs, cachedMs, cachedStartMs;
  int failures = 0;
  VoicePreviewController preview(dir + "/cache");
  // The narration's worker, warm, as the running service has it.
  auto worker = murla::speech::engineKind(murla::speech::kKokoroEngineId).makeWorker();
  const bool warm = worker && worker->startAndWaitReady();
  std::printf("worker: %s\n", warm ? "warm" : "not available (fresh engine per sample)");
  if (warm) preview.setWorker(worker);
  // One unmeasured run each, so the engine's files and the output are warm.
  espeak(floorWav);
  outputStart(floorWav);
  previewToSound(preview, "af_heart");
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const bool made = espeak(floorWav);
    const double open = made ? outputStart(floorWav) : -1;
    if (open < 0) {
      ++failures;
      continue;
    }
    floorMs.push_back(msSince(start));
    startMs.push_back(outputStart(floorWav));
    std::filesystem::remove_all(dir + "/cache");
    std::filesystem::create_directories(dir + "/cache");
    const double cold = previewToSound(preview, "af_heart");
    const double cached = previewToSound(preview, "af_heart");
    if (cold < 0 || cached < 0) {
      ++failures;
      continue;
    }
    coldMs.push_back(cold);
    cachedMs.push_back(cached);
    // The cached pair's own file started alone: the same decode, no preview.
    cachedStartMs.push_back(outputStart(*VoicePreviewController::cachePath(dir + "/cache", "af_heart", 1.0)));
  }
  murla::bench::Goals goals;
  const double floor = murla::bench::median(floorMs), outputAlone = murla::bench::median(startMs);
  std::printf("floor (espeak-ng alone + output start): %.1f ms; output start alone: %.2f ms; %d failed rounds\n",
              floor, outputAlone, failures);
  goals.atMost("click to first sound, synthesised", murla::bench::median(coldMs), 1.3 * floor, "ms");
  const double cachedAlone = murla::bench::median(cachedStartMs);
  std::printf("the cached sample's output start alone: %.2f ms\n", cachedAlone);
  goals.atMost("click to first sound, cached", murla::bench::median(cachedMs), 1.3 * cachedAlone, "ms");
  if (worker) worker->stop();
  std::filesystem::remove_all(dir);
  // Leave without tearing the sound server's client down under its threads.
  const int status = goals.exitStatus();
  std::fflush(nullptr);
  std::_Exit(status);
}
