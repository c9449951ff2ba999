// The voice preview's built-in self-test: hooks instead of the engine and the
// audio output, in a private cache folder that is removed at the end.
#include "settings/model/voice_preview.h"

#include "core/check_recorder.h"
#include "core/files.h"
#include "platform/dispatch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace murla::settings {

namespace {

using State = VoicePreviewController::State;

// Just the 12 bytes isCachedPreviewValid() looks at, which is enough because the player hook never
// opens the file. The length is passed because the text holds NUL bytes.
void writeRiffWave(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF\0\0\0\0WAVE", 12);
}

// Runs the main loop in 0.02 s steps, at most 30 of them, until `done`.
bool pumpUntil(const std::function<bool()>& done) {
  // done() is asked before each step, so a condition already met runs no loop at all; otherwise
  // the wait gives up after about 0.6 s.
  for (int i = 0; i < 30 && !done(); ++i) platform::runMainLoopFor(0.02);
  return done();
}

}  // namespace

// Must run on the main thread: play() and stop() assert it, and the answers arrive only while the
// main loop is pumped here.
VoicePreviewController::SelfTestResult VoicePreviewController::runSelfTest() {
  SelfTestResult result;
  auto check = [&](bool ok, const std::string& name, const std::string& got = {}) {
    if (ok) {
      ++result.passed;
      return;
    }
    ++result.failed;
    selftest::writeStderrLine("[voice-preview] FAIL " + name + (got.empty() ? "" : " (got " + got + ")"));
  };
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("voice-preview-selftest-" + std::to_string(::getpid()));
  {
    VoicePreviewController preview(dir.string());
    std::function<void()> keptEnd;
    preview.setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
      writeRiffWave(path);
    });
    // Keeps the end callback instead of playing anything, so the test decides when a sample ends.
    preview.setPlayer([&keptEnd](const std::string&, std::function<void()> ended) { keptEnd = std::move(ended); });

    check(preview.state() == State::idle(), "starts idle");
    preview.play("af_heart", 1.5);
    pumpUntil([&] { return preview.state().kind == State::Kind::playing; });
    check(preview.state() == State::playing("af_heart"), "transitioned to .playing(af_heart)",
          preview.state().describe());
    check(preview.state().voice() == std::optional<std::string>("af_heart"), "voice accessor returns voice while playing");

    preview.play("af_bella", 1.5);
    pumpUntil([&] { return preview.state() == State::playing("af_bella"); });
    check(preview.state() == State::playing("af_bella"), "switching voice mid-play lands on new voice",
          preview.state().describe());
    // This is af_bella's callback, which replaced af_heart's. It carries generation 2, the current
    // one, so idle follows; it only posts to the main queue, hence the wait.
    if (keptEnd) keptEnd();
    pumpUntil([&] { return preview.state() == State::idle(); });
    check(preview.state() == State::idle(), "end of playback returns to idle");

    preview.setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      writeRiffWave(path);
    });
    preview.play("am_adam", 1.5);
    // Certain despite the other thread: am_adam has no cached file yet, and its answer needs the
    // main loop, which has not run since play().
    check(preview.state() == State::loading("am_adam"), "loading after play()", preview.state().describe());
    preview.stop();
    // Longer than the 50 ms synthesis, so a late answer has time to arrive and would show up here
    // as playing if it were not dropped.
    platform::runMainLoopFor(0.2);
    check(preview.state() == State::idle(), "stop() returns to idle");

    preview.setSynthesizer([](const std::string&, double, const std::string&, std::stop_token) {
      throw std::runtime_error("kaboom");
    });
    // A voice not used before, because a cached file would start playing and the throwing hook
    // would not run.
    preview.play("bf_emma", 1.0);
    pumpUntil([&] { return preview.state().kind == State::Kind::error; });
    check(preview.state().kind == State::Kind::error, "transitioned to .error", preview.state().describe());
    check(preview.state().voiceId == "bf_emma", "error voice");
    check(!preview.state().message.empty(), "error message non-empty");
    preview.stop();
  }
  // Four bytes fail on length alone, before the "RIFF" and "WAVE" comparisons.
  const std::string garbage = (dir / "garbage.wav").string();
  (void)files::writeAtomically(garbage, std::string("\xDE\xAD\xBE\xEF", 4));
  check(!isCachedPreviewValid(garbage), "isCachedPreviewValid rejects 4-byte garbage");
  const std::string good = (dir / "good.wav").string();
  writeRiffWave(good);
  check(isCachedPreviewValid(good), "isCachedPreviewValid accepts RIFF/WAVE header");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace murla::settings
