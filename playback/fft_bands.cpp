#include "playback/fft_bands.h"

#include "platform/audio_output.h"
#include "platform/real_fft.h"

#include <algorithm>
#include <cmath>

namespace murla {

std::vector<float> SpectrumConfig::bandEdges(int bandCount, float fMin, float fMax) {
  if (bandCount < 1 || !(fMin > 0) || !(fMin < fMax)) return {};
  const float lo = std::log10(fMin);
  const float hi = std::log10(fMax);
  std::vector<float> edges(static_cast<size_t>(bandCount) + 1);
  for (int i = 0; i <= bandCount; ++i) {
    edges[i] = std::pow(10.0f, lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(bandCount));
  }
  // Pin both ends exactly; the float round trip through log10 can miss by an ulp.
  edges.front() = fMin;
  edges.back() = fMax;
  return edges;
}

std::vector<float> Spectrogram::bands(double seconds) const {
  if (frames.empty()) return std::vector<float>(static_cast<size_t>(std::max(bandCount, 0)), 0.0f);
  if (!(hopSeconds > 0) || std::isnan(seconds)) return frames.front();
  const double x = std::max(seconds, 0.0) / hopSeconds;
  const double last = static_cast<double>(frames.size() - 1);
  if (x >= last) return frames.back();
  const auto i = static_cast<size_t>(std::floor(x));
  const float t = static_cast<float>(x - static_cast<double>(i));
  const auto& a = frames[i];
  const auto& b = frames[i + 1];
  std::vector<float> out(a.size());
  for (size_t k = 0; k < a.size(); ++k) out[k] = a[k] + t * (b[k] - a[k]);
  return out;
}

namespace {

bool isPowerOfTwo(int n) { return n >= 4 && (n & (n - 1)) == 0; }

// Hann window normalised to unit RMS, periodic over fftSize points.
std::vector<float> hannWindow(int fftSize) {
  std::vector<float> window(static_cast<size_t>(fftSize));
  for (int n = 0; n < fftSize; ++n) {
    window[n] = 0.8165f * (1.0f - static_cast<float>(std::cos(2.0 * M_PI * n / fftSize)));
  }
  return window;
}

// Which band each of the `half` bins feeds, and how bands without a bin of
// their own are read.
struct BinBands {
  std::vector<int> bandOfBin;   // -1: no band; bin 0 (the constant term) never counts
  std::vector<int> binsInBand;
  std::vector<float> fallback;  // a band narrower than one bin: the bin position of its centre
};

BinBands mapBinsToBands(const std::vector<float>& edges, int bandCount, int half, float binWidth) {
  BinBands m{std::vector<int>(static_cast<size_t>(half), -1), std::vector<int>(static_cast<size_t>(bandCount), 0),
             std::vector<float>(static_cast<size_t>(bandCount), 0.0f)};
  for (int k = 1; k < half; ++k) {
    const float f = static_cast<float>(k) * binWidth;
    if (f < edges.front() || f >= edges.back()) continue;
    for (int b = 0; b < bandCount; ++b) {
      if (f < edges[b + 1]) {
        m.bandOfBin[k] = b;
        ++m.binsInBand[b];
        break;
      }
    }
  }
  // Bands narrower than one bin read the power at their centre, interpolated.
  for (int b = 0; b < bandCount; ++b) {
    const float centre = std::sqrt(edges[b] * edges[b + 1]) / binWidth;
    m.fallback[b] = std::clamp(centre, 1.0f, static_cast<float>(std::max(1, half - 2)));
  }
  return m;
}

// One frame's band levels in dB from the power of its bins; `sums` is scratch.
std::vector<float> bandLevelsDb(const std::vector<float>& power, const BinBands& m, int half,
                                std::vector<double>& sums) {
  const auto bandCount = m.binsInBand.size();
  std::fill(sums.begin(), sums.end(), 0.0);
  for (int k = 1; k < half; ++k) {
    if (m.bandOfBin[k] >= 0) sums[m.bandOfBin[k]] += power[k];
  }
  std::vector<float> frame(bandCount);
  for (size_t b = 0; b < bandCount; ++b) {
    float p;
    if (m.binsInBand[b] > 0) {
      p = static_cast<float>(sums[b] / m.binsInBand[b]);
    } else {
      const float pos = m.fallback[b];
      const int k0 = static_cast<int>(std::floor(pos));
      const int k1 = std::min(k0 + 1, half - 1);
      p = power[k0] + (pos - static_cast<float>(k0)) * (power[k1] - power[k0]);
    }
    frame[b] = 10.0f * std::log10(p + 1e-9f);
  }
  return frame;
}

// The levels in dB turned into 0...1 over the dynamic range below the
// loudest; all zero when even the loudest is silence.
void scaleToDynamicRange(std::vector<std::vector<float>>& frames, float loudest) {
  const float floorDb = loudest - SpectrumConfig::dynamicRangeDb;
  const bool silent = loudest < SpectrumConfig::silenceFloorDb;
  for (auto& frame : frames) {
    for (float& v : frame) {
      v = silent ? 0.0f : std::clamp((v - floorDb) / SpectrumConfig::dynamicRangeDb, 0.0f, 1.0f);
    }
  }
}

}  // namespace

std::optional<Spectrogram> SpectrumAnalyzer::analyze(const std::string& path, int bandCount,
                                                     double hopSeconds, int fftSize) {
  if (bandCount < 1 || !std::isfinite(hopSeconds) || !(hopSeconds > 0) || !isPowerOfTwo(fftSize)) {
    return std::nullopt;
  }
  const auto audio = platform::AudioOutput::decode(path);
  if (!audio) return std::nullopt;
  return analyze(*audio, bandCount, hopSeconds, fftSize);
}

std::optional<Spectrogram> SpectrumAnalyzer::analyze(const platform::DecodedAudio& audio, int bandCount,
                                                     double hopSeconds, int fftSize) {
  if (bandCount < 1 || !std::isfinite(hopSeconds) || !(hopSeconds > 0) || !isPowerOfTwo(fftSize)) {
    return std::nullopt;
  }
  const int channels = audio.channels;
  const int64_t samples =
      channels > 0 ? std::min<int64_t>(audio.frames, static_cast<int64_t>(audio.samples.size()) / channels) : 0;
  if (samples <= 0) return std::nullopt;

  Spectrogram result;
  result.bandCount = bandCount;
  result.hopSeconds = hopSeconds;
  const double sampleRate = audio.rate;
  if (!(sampleRate > 0)) return result;
  result.duration = static_cast<double>(samples) / sampleRate;

  const float fMax = std::min(static_cast<float>(sampleRate / 2.0), SpectrumConfig::fMaxHz);
  const std::vector<float> edges = SpectrumConfig::bandEdges(bandCount, SpectrumConfig::fMinHz, fMax);
  // A rate of 120 Hz or less leaves no room for a band: an empty spectrogram.
  if (edges.empty()) return result;

  const int64_t hop = std::max<int64_t>(1, static_cast<int64_t>(hopSeconds * sampleRate));
  const int64_t frameCount = std::max<int64_t>(1, (samples + hop - 1) / hop);

  const platform::RealFft fft(fftSize);
  if (!fft.valid()) return std::nullopt;

  const std::vector<float> window = hannWindow(fftSize);
  const int half = fftSize / 2;
  const float binWidth = static_cast<float>(sampleRate) / static_cast<float>(fftSize);
  const BinBands bins = mapBinsToBands(edges, bandCount, half, binWidth);

  // The mono mix of frame s: all channels added, divided by their count.
  const float* data = audio.samples.data();
  auto mono = [data, channels](int64_t s) {
    const float* frame = data + s * channels;
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += frame[c];
    return channels > 1 ? sum / static_cast<float>(channels) : sum;
  };
  std::vector<float> in(static_cast<size_t>(fftSize));
  std::vector<platform::RealFft::Bin> out(static_cast<size_t>(half) + 1);
  std::vector<float> power(static_cast<size_t>(half));
  std::vector<double> sums(static_cast<size_t>(bandCount));
  float loudest = -200.0f;
  result.frames.reserve(static_cast<size_t>(frameCount));

  for (int64_t i = 0; i < frameCount; ++i) {
    const int64_t first = i * hop - half;
    for (int n = 0; n < fftSize; ++n) {
      const int64_t s = first + n;
      in[n] = (s >= 0 && s < samples) ? mono(s) * window[n] : 0.0f;
    }
    fft.forward(in.data(), out.data());
    // The transform is the plain DFT; the level scale (and the -60 dB
    // silence rule) assumes the doubled output of a packed real FFT, so the
    // power is four times |X|^2.
    for (int k = 0; k < half; ++k) {
      const float re = out[k].r;
      const float im = k == 0 ? 0.0f : out[k].i;
      power[k] = 4.0f * (re * re + im * im);
    }
    std::vector<float> frame = bandLevelsDb(power, bins, half, sums);
    for (float db : frame) loudest = std::max(loudest, db);
    result.frames.push_back(std::move(frame));
  }
  scaleToDynamicRange(result.frames, loudest);
  return result;
}

SpectrumSmoother::SpectrumSmoother(int bandCount, float attack, float decay, float peakFall)
    : bandCount_(std::max(bandCount, 0)),
      levels_(static_cast<size_t>(bandCount_), 0.0f),
      peaks_(static_cast<size_t>(bandCount_), 0.0f),
      attack_(attack),
      decay_(decay),
      peakFall_(peakFall) {}

void SpectrumSmoother::reset() {
  std::fill(levels_.begin(), levels_.end(), 0.0f);
  std::fill(peaks_.begin(), peaks_.end(), 0.0f);
}

std::pair<std::vector<float>, std::vector<float>> SpectrumSmoother::advance(
    const std::vector<float>& target) {
  for (int b = 0; b < bandCount_; ++b) {
    float t = b < static_cast<int>(target.size()) ? target[b] : 0.0f;
    t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
    const float level = levels_[b];
    float next = level + (t - level) * (t > level ? attack_ : decay_);
    if (next < 0.0005f) next = 0.0f;
    const float peak = peaks_[b];
    peaks_[b] = peak <= next ? next : std::max(next, peak - peakFall_);
    levels_[b] = next;
  }
  return {levels_, peaks_};
}

}  // namespace murla
