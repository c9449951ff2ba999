#pragma once
// Spectrum behind the captions: each chunk's samples are analysed once, off
// the main queue, into 32 log-spaced band levels every 0.04 s; the audio queue
// reads them while the chunk plays and smooths them into bars and peak caps.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murla::platform {
struct DecodedAudio;
}

namespace murla {

struct SpectrumConfig {
  static constexpr int bandCount = 32;
  static constexpr double hopSeconds = 0.04;
  static constexpr int fftSize = 1024;
  static constexpr float fMinHz = 60.0f;
  static constexpr float fMaxHz = 12000.0f;
  static constexpr float dynamicRangeDb = 42.0f;
  static constexpr float silenceFloorDb = -60.0f;

  // The n + 1 band edges from fMin to fMax at equal steps of log10(f);
  // empty unless n >= 1 and 0 < fMin < fMax.
  static std::vector<float> bandEdges(int bandCount, float fMin, float fMax);
};

struct Spectrogram {
  int bandCount = 0;
  double hopSeconds = 0;
  std::vector<std::vector<float>> frames;  // frame i is centred at i * hop
  double duration = 0;                     // seconds of audio

  // Levels at `seconds`, linearly interpolated between frames and clamped to
  // the first and last frame; zeros when there are no frames.
  std::vector<float> bands(double seconds) const;
};

struct SpectrumAnalyzer {
  // Analyses decoded samples, mixed to mono. Nothing when they hold no
  // frames or the arguments are unusable (fftSize not a power of two >= 4,
  // bandCount < 1, hop not positive). Pure: safe on any thread.
  static std::optional<Spectrogram> analyze(const platform::DecodedAudio& audio,
                                            int bandCount = SpectrumConfig::bandCount,
                                            double hopSeconds = SpectrumConfig::hopSeconds,
                                            int fftSize = SpectrumConfig::fftSize);
  // Decodes the file the way the audio output does, then analyses it;
  // nothing when it cannot be read.
  static std::optional<Spectrogram> analyze(const std::string& path,
                                            int bandCount = SpectrumConfig::bandCount,
                                            double hopSeconds = SpectrumConfig::hopSeconds,
                                            int fftSize = SpectrumConfig::fftSize);
};

class SpectrumSmoother {
 public:
  explicit SpectrumSmoother(int bandCount = SpectrumConfig::bandCount, float attack = 0.7f,
                            float decay = 0.32f, float peakFall = 0.045f);

  void reset();
  // One step toward `target` (clamped to 0…1; missing bands count as 0);
  // returns the new levels and peaks.
  std::pair<std::vector<float>, std::vector<float>> advance(const std::vector<float>& target);

  int bandCount() const { return bandCount_; }
  const std::vector<float>& levels() const { return levels_; }
  const std::vector<float>& peaks() const { return peaks_; }
  float attack() const { return attack_; }
  float decay() const { return decay_; }
  float peakFall() const { return peakFall_; }

 private:
  int bandCount_;
  std::vector<float> levels_;
  std::vector<float> peaks_;
  float attack_;
  float decay_;
  float peakFall_;
};

}  // namespace murla
