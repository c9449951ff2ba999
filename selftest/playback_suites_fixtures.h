#pragma once
// Fixtures of the playback suites: the recorded "hello world" chunk copies,
// header-only WAVs, the synthetic spectrum recordings, the snapshot reader
// and the ducker's fake queue.

#include "core/json_fwd.h"
#include "playback/audio_chunk.h"
#include "playback/narration_ducker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murla::selftest::playback_fixtures {

// The recording the playing suites use: the first candidate that names an
// existing file, relative paths taken from the working folder.
std::optional<std::string> findHelloWorld();
// "<folder>/hello-world.wav"
std::string resourceFixturePath(const std::string& folder);

// Copies of the recording in the temporary folder, one per call.
AudioChunk makeChunk(const std::string& fixture);       // pause gating
AudioChunk snapChunk(const std::string& fixture);       // snapshot counters
AudioChunk makeDrainChunk(const std::string& fixture);  // drain
AudioChunk chunk(const std::string& path, bool ephemeral);

// Writes a header-only (zero-frame) WAV at Kokoro's rate; false when it
// cannot be written.
bool writeHeaderOnlyWav(const std::string& path);

// One second of float samples at 24 kHz in the temporary folder.
std::optional<std::string> writeTone(double freq, float amplitude);
std::optional<std::string> writeComb();
std::optional<std::string> writeHalfTone();
// Writes float samples (interleaved when `channels` > 1) as a WAV; false on
// failure.
bool writeFloatWav(const std::string& path, const std::vector<float>& samples, int sampleRate,
                   int channels = 1);

// The top-level JSON object of a file; nothing for a missing file, invalid
// JSON or anything but an object.
std::optional<Json> readObj(const std::string& path);

// What the ducker pauses in its suite: two plain flags.
class FakeQueue : public NarrationDuckTarget {
 public:
  FakeQueue(bool playing, bool paused) : playing_(playing), paused_(paused) {}
  bool isCurrentlyPlaying() const override { return playing_; }
  bool paused() const override { return paused_; }
  void setPaused(bool paused) override { paused_ = paused; }
  void setPlaying(bool playing) { playing_ = playing; }

 private:
  bool playing_;
  bool paused_;
};

}  // namespace murla::selftest::playback_fixtures
