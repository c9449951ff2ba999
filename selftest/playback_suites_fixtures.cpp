/*
 * Builds the audio files and chunks that playback suites feed to the code under test. Recorded
 * chunks start from one located WAV and are copied to a new file on each call, so a suite can
 * consume or delete its copy without losing the recording. Synthetic recordings are computed
 * sample by sample and pass through one float WAV writer at a 24 kHz rate. Failures come back as
 * an empty optional or false, except when copying a recording, where the chunk is still returned.
 */
#include "selftest/playback_suites_fixtures.h"

#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/sound_file.h"
#include "playback/fft_bands.h"
#include "speech/dormant/kokoro_engine.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <filesystem>

namespace murla::selftest::playback_fixtures {

namespace fs = std::filesystem;

std::string resourceFixturePath(const std::string& folder) { return folder + "/hello-world.wav"; }

std::optional<std::string> findHelloWorld() {
  std::vector<std::string> candidates = {
      "../tasks/fixtures/dictation/hello-world.wav",
      "tasks/fixtures/dictation/hello-world.wav",
      "../../tasks/fixtures/dictation/hello-world.wav",
  };
  // Goes last, so a copy reachable from the working folder wins over the one in the resources.
  if (auto resources = platform::resourcesDir()) candidates.push_back(resourceFixturePath(*resources));
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    std::error_code ec;
    // Folds ".." by text alone, without following symbolic links: from /repo/build the first
    // candidate becomes /repo/tasks/fixtures/dictation/hello-world.wav.
    const fs::path standard = fs::absolute(candidate, ec).lexically_normal();
    if (ec) continue;
    if (fs::is_regular_file(standard, ec)) return standard.string();
  }
  return std::nullopt;
}

namespace {

// Returns the destination even when the read or write failed, so a chunk may name a file that does
// not exist. The prefix is joined straight onto the folder string, which therefore has to end in a
// separator.
std::string copyOf(const std::string& fixture, const std::string& prefix) {
  const std::string dest = platform::tempDir() + prefix + ids::uuid() + ".wav";
  // A failure shows in the checks.
  if (auto bytes = files::read(fixture)) files::writeAtomically(dest, *bytes, {0644, files::Sync::None});
  return dest;
}

AudioChunk fixtureChunk(std::string url, std::string title, std::string albumLine,
                        std::string sessionId, std::string messageId) {
  AudioChunk c;
  c.url = std::move(url);
  c.text = "fixture";
  c.title = std::move(title);
  c.artist = "tts";
  c.albumLine = std::move(albumLine);
  c.sessionId = std::move(sessionId);
  c.messageId = std::move(messageId);
  c.ephemeral = true;
  return c;
}

}  // namespace

AudioChunk makeChunk(const std::string& fixture) {
  return fixtureChunk(copyOf(fixture, "tts-aq-"), "fixture", "", "selftest", ids::uuid());
}

// Session and message ids are fixed here, so repeated calls give chunks of the same message that
// differ only in their file.
AudioChunk snapChunk(const std::string& fixture) {
  return fixtureChunk(copyOf(fixture, "tts-aq-snap-"), "fixture", "", "snap-session", "snap-msg");
}

AudioChunk makeDrainChunk(const std::string& fixture) {
  return fixtureChunk(copyOf(fixture, "tts-aq-drain-"), "drain-test", "snippet", "selftest-drain",
                      ids::uuid());
}

// Uses the path as it stands, without copying, so an ephemeral chunk made here refers to the
// caller's own file.
AudioChunk chunk(const std::string& path, bool ephemeral) {
  AudioChunk c;
  c.url = path;
  c.sessionId = "s";
  c.messageId = "m";
  c.ephemeral = ephemeral;
  return c;
}

bool writeHeaderOnlyWav(const std::string& path) {
  const auto header = speech::KokoroEngine::wavHeader(0, speech::KokoroEngine::sampleRate);
  return header && files::writeAtomically(path, *header, {0644, files::Sync::None}).ok();
}

bool writeFloatWav(const std::string& path, const std::vector<float>& samples, int sampleRate,
                   int channels) {
  // Must come before the division below, which would otherwise divide by zero.
  if (channels < 1) return false;
  auto fd = files::open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!fd) return false;
  // The descriptor stays ours (close-on-exec, closed on every path).
  const auto frames = static_cast<std::int64_t>(samples.size() / static_cast<size_t>(channels));
  const bool ok = platform::writeFloatWav(fd->get(), samples.data(), frames, sampleRate, channels);
  return ok && fd->close(path).ok();
}

namespace {

// One second at 24 kHz. The generators below divide by a literal 24000.0, so this count, that
// divisor and the rate in the WAV header have to change together.
constexpr int kFrames = 24000;

std::optional<std::string> writeFixture(const std::string& name, const std::vector<float>& samples) {
  const std::string path = (fs::path(platform::tempDir()) / name).string();
  if (!writeFloatWav(path, samples, speech::KokoroEngine::sampleRate)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> writeTone(double freq, float amplitude) {
  std::vector<float> samples(kFrames);
  for (int n = 0; n < kFrames; ++n) {
    samples[n] = static_cast<float>(std::sin(freq * 2.0 * M_PI * n / 24000.0)) * amplitude;
  }
  // Both parameters are in the name, so different tones can exist side by side, while a repeated
  // call overwrites its earlier file. At 1000 Hz a period is 24 samples, so sample 6 is the first
  // peak and equals the amplitude.
  return writeFixture("tts-spectrum-" + text::shortestDecimal(freq) + "-" + text::shortestDecimal(amplitude) + ".wav",
                      samples);
}

std::optional<std::string> writeComb() {
  const auto edges = SpectrumConfig::bandEdges(SpectrumConfig::bandCount, SpectrumConfig::fMinHz,
                                               SpectrumConfig::fMaxHz);
  std::vector<double> centres;
  for (size_t i = 0; i + 1 < edges.size(); ++i) {
    // The geometric mean puts each sine in the middle of its band on a logarithmic scale: edges
    // 100 and 400 give 200, not 250.
    centres.push_back(static_cast<double>(std::sqrt(edges[i] * edges[i + 1])));
  }
  std::vector<float> samples(kFrames, 0.0f);
  for (int n = 0; n < kFrames; ++n) {
    double sum = 0;
    for (double c : centres) sum += std::sin(2.0 * M_PI * c * n / 24000.0);
    // The factor keeps the sum of many sines from clipping: up to 50 centres cannot exceed 1.0
    // even if all peak together.
    samples[n] = centres.empty() ? 0.0f : static_cast<float>(0.02 * sum);
  }
  return writeFixture("tts-spectrum-comb.wav", samples);
}

std::optional<std::string> writeHalfTone() {
  std::vector<float> samples(kFrames, 0.0f);
  for (int n = 0; n < kFrames; ++n) {
    // Samples 0 to 11999 stay silent. The tone starts at sample 12000, exactly 500 whole periods
    // in, so it begins near zero without a click.
    if (static_cast<double>(n) / 24000.0 < 0.5) continue;
    samples[n] = static_cast<float>(std::sin(1000.0 * 2.0 * M_PI * n / 24000.0)) * 0.6f;
  }
  return writeFixture("tts-spectrum-halftone.wav", samples);
}

std::optional<Json> readObj(const std::string& path) {
  auto bytes = files::read(path);
  if (!bytes) return std::nullopt;
  return json::parseObject(*bytes);
}

}  // namespace murla::selftest::playback_fixtures
