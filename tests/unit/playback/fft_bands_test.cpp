// The spectrum: its scaling against a plain DFT, shared samples, and files
// it cannot use.
#include "platform/audio_output.h"
#include "playback/fft_bands.h"
#include "selftest/playback_suites_fixtures.h"
#include "tests/unit/playback/audio_queue_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace murla {
namespace {

namespace fx = selftest::playback_fixtures;
using queue_test::tempPath;

// Recomputes each level with a direct DFT and compares it with the analyzer's result. A first pass
// fills db and finds the loudest value of the whole file; only then can the second pass scale the
// levels, since they are relative to that value.
TEST(PlaybackSpectrumTest, LevelsMatchAPlainDft) {
  constexpr int N = 64;
  constexpr int rate = 8000;
  // The fixed seed repeats the same noise on each run, and noise puts energy in bins across the
  // spectrum.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> samples(N * 4);
  for (auto& s : samples) s = dist(rng);
  const std::string path = tempPath("noise.wav");
  ASSERT_TRUE(fx::writeFloatWav(path, samples, rate));
  const int bands = 4;
  // 16 samples, or 2 ms, per frame: the 256 samples must give 16 frames.
  const double hop = 16.0 / rate;
  const auto analysis = SpectrumAnalyzer::analyze(path, bands, hop, N);
  ASSERT_TRUE(analysis);
  ASSERT_EQ(analysis->frames.size(), samples.size() / 16);

  const auto edges = SpectrumConfig::bandEdges(bands, 60, 4000);
  const float binWidth = static_cast<float>(rate) / N;
  std::vector<std::vector<double>> db(analysis->frames.size(), std::vector<double>(bands));
  double loudest = -200;
  for (size_t i = 0; i < analysis->frames.size(); ++i) {
    std::vector<double> power(N / 2);
    for (int k = 0; k < N / 2; ++k) {
      std::complex<double> x = 0;
      for (int n = 0; n < N; ++n) {
        // Frame i is centred on sample 16 * i, so frame 0 covers samples -32 to 31 and its first
        // half reads as zeros. The index is signed so that those positions stay negative instead
        // of wrapping.
        const long s = static_cast<long>(i) * 16 - N / 2 + n;
        const double v = (s >= 0 && s < static_cast<long>(samples.size())) ? samples[s] : 0.0;
        // A Hann shape scaled to a mean square of about 1 (0.8165² * 1.5).
        const double w = 0.8165 * (1 - std::cos(2 * M_PI * n / N));
        x += v * w * std::polar(1.0, -2 * M_PI * k * n / N);
      }
      power[k] = 4 * std::norm(x);
    }
    for (int b = 0; b < bands; ++b) {
      double sum = 0;
      int count = 0;
      // Bin 0, the constant offset, belongs to no band. The upper edge is exclusive, so a bin on a
      // shared edge counts once.
      for (int k = 1; k < N / 2; ++k) {
        const float f = k * binWidth;
        if (f >= edges[b] && f < edges[b + 1]) {
          sum += power[k];
          ++count;
        }
      }
      double p;
      if (count > 0) {
        p = sum / count;
      } else {
        // A band narrower than the 125 Hz bin spacing may hold no bin. Its power is then
        // interpolated at the geometric mean of its edges; the clamp to 30 keeps k0 + 1 within the
        // 32 bins.
        const double pos = std::clamp(static_cast<double>(std::sqrt(edges[b] * edges[b + 1]) / binWidth), 1.0, N / 2 - 2.0);
        const int k0 = static_cast<int>(pos);
        p = power[k0] + (pos - k0) * (power[k0 + 1] - power[k0]);
      }
      // The small term keeps silence finite, at -90 dB.
      db[i][b] = 10 * std::log10(p + 1e-9);
      loudest = std::max(loudest, db[i][b]);
    }
  }
  for (size_t i = 0; i < db.size(); ++i) {
    for (int b = 0; b < bands; ++b) {
      // The loudest level maps to 1 and anything 42 dB or more below it to 0; 21 dB below gives
      // 0.5.
      const double expected = std::clamp((db[i][b] - (loudest - 42)) / 42, 0.0, 1.0);
      EXPECT_NEAR(analysis->frames[i][b], expected, 2e-3) << "frame " << i << " band " << b;
    }
  }
}

// The queue analyses the samples its output decoded; the file entry decodes
// the same way. Both must give the very same spectrum.
TEST(PlaybackSpectrumTest, SharedSamplesGiveTheFilesSpectrum) {
  struct Case {
    const char* name;
    int rate;
    int channels;
  };
  for (const Case c : {Case{"mono", 24000, 1}, Case{"stereo", 48000, 2}, Case{"surround", 22050, 3}}) {
    // Half a second, interleaved; dividing before multiplying keeps the frames whole.
    std::vector<float> samples(static_cast<size_t>(c.rate / 2 * c.channels));
    for (size_t i = 0; i < samples.size(); ++i) {
      const auto frame = static_cast<double>(i / static_cast<size_t>(c.channels));
      const auto channel = static_cast<double>(i % static_cast<size_t>(c.channels));
      // Each channel has its own pitch (300, 800, 1300 Hz), so the channels are not
      // interchangeable.
      samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * (300 + 500 * channel) * frame / c.rate));
    }
    const std::string path = tempPath(std::string("shared-") + c.name + ".wav");
    ASSERT_TRUE(fx::writeFloatWav(path, samples, c.rate, c.channels)) << c.name;
    const auto output = platform::AudioOutput::open(path);
    ASSERT_TRUE(output && output->decoded()) << c.name;
    const auto fromSamples = SpectrumAnalyzer::analyze(*output->decoded());
    const auto fromFile = SpectrumAnalyzer::analyze(path);
    ASSERT_TRUE(fromSamples && fromFile) << c.name;
    EXPECT_EQ(fromSamples->frames, fromFile->frames) << c.name;
    EXPECT_EQ(fromSamples->duration, fromFile->duration) << c.name;
    // Two empty spectra would also compare equal.
    EXPECT_FALSE(fromSamples->frames.empty()) << c.name;
  }
}

// The spectrum of a playing chunk comes from what was decoded for playing:
// the file may already be gone when the analysis runs.

TEST(PlaybackSpectrumTest, UnreadableAndDegenerateFiles) {
  EXPECT_FALSE(SpectrumAnalyzer::analyze(tempPath("missing.wav")));
  const std::string empty = tempPath("empty.wav");
  fx::writeHeaderOnlyWav(empty);
  EXPECT_FALSE(SpectrumAnalyzer::analyze(empty));  // no frames
  const std::string low = tempPath("low.wav");
  ASSERT_TRUE(fx::writeFloatWav(low, std::vector<float>(100, 0.3f), 100));
  // Unlike the two files above, this one yields an analysis, only without frames.
  const auto analysis = SpectrumAnalyzer::analyze(low);  // no room for a band at 100 Hz
  ASSERT_TRUE(analysis);
  EXPECT_TRUE(analysis->frames.empty());
  // 0.5 s lies inside the one-second file, and a lookup still returns a full set of zero bands.
  EXPECT_EQ(analysis->bands(0.5), std::vector<float>(SpectrumConfig::bandCount, 0.0f));
}

}  // namespace
}  // namespace murla
