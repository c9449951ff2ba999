// The descriptors of the sound files the program reads: every way a file is
// read holds it close-on-exec, whether libsndfile reads it or the plain WAV
// reader does.
#include "platform/audio_output.h"
#include "playback/fft_bands.h"
#include "tests/unit/playback/audio_queue_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The unit tests define and export sf_readf_float: while libsndfile (in the
// sound file module, which binds to this definition first) reads a block of
// the watched file, note how it holds that file open.
namespace {
struct DescriptorWatch {
  std::string path;  // canonical path of the watched file; empty: not watching
  int seen = 0;      // descriptors on it found during reads
  int inheritable = 0;  // of those, ones a child would inherit
};
DescriptorWatch descriptorWatch;

void scanDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(std::string("/proc/self/fd/") + entry->d_name, ec);
    if (ec || target.string() != descriptorWatch.path) continue;
    ++descriptorWatch.seen;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || !(flags & FD_CLOEXEC)) ++descriptorWatch.inheritable;
  }
  ::closedir(dir);
}
}  // namespace

extern "C" sf_count_t sf_readf_float(SNDFILE* file, float* ptr, sf_count_t frames) {
  using Read = sf_count_t (*)(SNDFILE*, float*, sf_count_t);
  static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "sf_readf_float"));
  if (!descriptorWatch.path.empty()) scanDescriptors();
  return real(file, ptr, frames);
}

// The plain WAV reader's reads pass here first, the same way.
extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  using Read = ssize_t (*)(int, void*, size_t, off_t);
  static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "pread"));
  if (!descriptorWatch.path.empty()) scanDescriptors();
  return real(fd, buf, count, offset);
}

namespace murla {
namespace {

namespace fs = std::filesystem;
using queue_test::tone;

// Every way a WAV is read holds it through a close-on-exec descriptor, so a
// child started meanwhile does not inherit it.
TEST(PlaybackFilesTest, WavDescriptorsAreCloseOnExec) {
  // A float WAV the plain reader takes, and the same sound at 24 bits,
  // which libsndfile reads.
  const std::string plain = tone("cloexec.wav", 0.2);
  const std::string wide = queue_test::tempPath("cloexec-24.wav");
  {
    SF_INFO in{};
    SNDFILE* from = sf_open(plain.c_str(), SFM_READ, &in);
    ASSERT_TRUE(from);
    std::vector<float> samples(static_cast<size_t>(in.frames));
    sf_readf_float(from, samples.data(), in.frames);
    sf_close(from);
    SF_INFO out{};
    out.samplerate = in.samplerate;
    out.channels = 1;
    out.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* to = sf_open(wide.c_str(), SFM_WRITE, &out);
    ASSERT_TRUE(to);
    sf_writef_float(to, samples.data(), in.frames);
    sf_close(to);
  }
  for (const std::string& path : {plain, wide}) {
    struct Case {
      const char* how;
      std::function<bool()> read;
    };
    const std::vector<Case> cases = {
        {"audio output", [&] { return platform::AudioOutput::open(path) != nullptr; }},
        {"decode", [&] { return platform::AudioOutput::decode(path) != nullptr; }},
        {"spectrum of the file", [&] { return SpectrumAnalyzer::analyze(path).has_value(); }},
    };
    for (const auto& c : cases) {
      descriptorWatch = {fs::canonical(path).string(), 0, 0};
      const bool ok = c.read();
      const DescriptorWatch seen = descriptorWatch;
      descriptorWatch = {};
      ASSERT_TRUE(ok) << c.how << " " << path;
      EXPECT_GT(seen.seen, 0) << c.how << " " << path << ": the file was never seen open";
      EXPECT_EQ(seen.inheritable, 0) << c.how << " " << path;
    }
  }
}

}  // namespace
}  // namespace murla
