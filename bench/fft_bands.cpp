// How long the spectrum analysis of one long chunk takes: a 60-second WAV
// (24 kHz mono, 16-bit, a sweep with noise) analysed with the playback
// settings, off any event loop as the audio queue runs it.
//
//   build/bench/bench_fft_bands [seconds=60] [runs=7]
#include "bench/goal.h"
#include "playback/fft_bands.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace murla;

// Goal: analysing a 60-second chunk (the default length) takes under
// 100 ms, median (asked for with the spectrum).
constexpr double kMedianGoalMs = 100.0;

int main(int argc, char** argv) {
  // atof gives 0 for text that is not a number, so such an argument runs as one second; the run
  // count below is raised to 1 likewise, which keeps the sample list from being empty.
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int rate = 24000;
  // The process id keeps two benchmarks running at once from writing the same file.
  const std::string path = platform::tempDir() + "bench-spectrum-" + std::to_string(::getpid()) + ".wav";

  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // SF_TRUE hands the descriptor to libsndfile, so sf_close() also closes it.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return 1;
  }
  // A fixed seed gives each run of the program the same noise, so its figures can be compared.
  std::mt19937 noise(7);
  std::normal_distribution<float> n(0.0f, 0.02f);
  std::vector<float> block(static_cast<std::size_t>(rate));
  double phase = 0;
  const auto total = static_cast<long>(seconds * rate);
  for (long done = 0; done < total;) {
    // The last block may be short: 1.5 s is 36000 frames, written as 24000 and then 12000.
    const long count = std::min<long>(static_cast<long>(block.size()), total - done);
    for (long i = 0; i < count; ++i) {
      const double t = static_cast<double>(done + i) / rate;
      // The sweep restarts every 5 s: at t = 2.5 it is at 100 + 5000 * 0.5 = 2600 Hz.
      const double hz = 100.0 + 5000.0 * std::fmod(t, 5.0) / 5.0;
      // Summing the phase step by step keeps the wave continuous while the pitch changes, even
      // where the sweep drops back to 100 Hz.
      phase += 2 * M_PI * hz / rate;
      block[static_cast<std::size_t>(i)] = 0.4f * static_cast<float>(std::sin(phase)) + n(noise);
    }
    sf_writef_float(file, block.data(), count);
    done += count;
  }
  // Closing completes the header's lengths, so it has to come before the analysis reads the file.
  sf_close(file);

  std::vector<double> ms;
  std::size_t frames = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto result = SpectrumAnalyzer::analyze(path);
    // The clock stops while the result is still alive, so freeing it is not counted.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!result) {
      std::fprintf(stderr, "analysis failed\n");
      ::unlink(path.c_str());
      return 1;
    }
    frames = result->frames.size();
  }
  ::unlink(path.c_str());
  // Sorted for the minimum and maximum below; median() sorts a copy of its own.
  std::sort(ms.begin(), ms.end());
  std::printf("spectrum: %.0f s WAV at %d Hz, %zu frames of %d bands, %d runs\n", seconds, rate, frames,
              SpectrumConfig::bandCount, runs);
  std::printf("  min %.2f ms   max %.2f ms\n", ms.front(), ms.back());
  bench::Goals goals;
  goals.under("median", bench::median(ms), kMedianGoalMs, "ms");
  return goals.exitStatus();
}
