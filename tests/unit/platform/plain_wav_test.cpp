// Plain WAVs read without libsndfile give what libsndfile gives for the same
// file, frame for frame; every other file still goes to libsndfile.
#include "platform/plain_wav.h"
#include "platform/sound_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <iostream>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace murla {
namespace {

namespace fs = std::filesystem;

// Writes the lowest bytes of v, least significant first, as RIFF stores its numbers; higher bytes
// are dropped. le(24000, 4) gives C0 5D 00 00, since 24000 is 0x5DC0.
std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// One chunk for riff() to write. A sizeField lets a case announce a size its body does not have.
struct Chunk {
  std::string id;
  std::string body;
  std::optional<std::uint32_t> sizeField{};  // what the header says, when not the body's size
};

// The body of a format chunk: 16 bytes, plus whatever extra holds. A blockAlign of 0 is worked out
// from the frame: 2 channels of 16 bits give 4 bytes, and at 24000 frames a second a byte rate of
// 96000. Any other value is written as given, so a case can contradict its own frame size.
std::string fmt(int tag, int channels, int rate, int bits, int blockAlign = 0, const std::string& extra = "") {
  if (!blockAlign) blockAlign = channels * bits / 8;
  return le(static_cast<std::uint64_t>(tag), 2) + le(static_cast<std::uint64_t>(channels), 2) +
         le(static_cast<std::uint64_t>(rate), 4) + le(static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(blockAlign), 4) +
         le(static_cast<std::uint64_t>(blockAlign), 2) + le(static_cast<std::uint64_t>(bits), 2) + extra;
}

// Joins the chunks in the order given. The outer size counts "WAVE" and all bytes after it, pad
// bytes too, and stays true even where a chunk's own size field is overridden.
std::string riff(const std::vector<Chunk>& chunks) {
  std::string body = "WAVE";
  for (const Chunk& c : chunks) {
    body += c.id + le(c.sizeField.value_or(static_cast<std::uint32_t>(c.body.size())), 4) + c.body;
    // An odd body gets a zero byte so that the next chunk starts at an even offset. The chunk's
    // size does not count it: "abc" is announced as 3 bytes and takes 4.
    if (c.body.size() % 2) body += '\0';
  }
  return "RIFF" + le(body.size(), 4) + body;
}

// 16-bit samples from one end of the range to the other, and zero.
std::string int16Samples(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    // After the three fixed values the samples jump about the range: index 3 gives 23757 - 32768 =
    // -9011.
    const int v = i == 0 ? -32768 : i == 1 ? 32767 : i == 2 ? 0 : (i * 7919) % 65536 - 32768;
    s += le(static_cast<std::uint16_t>(v), 2);
  }
  return s;
}

std::string float32Samples(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    // The ramp repeats every 97 samples, from -1 to about 0.979. The small term that grows with i
    // makes each repeat differ, so a block dropped or read twice shows in the comparison.
    const float v = static_cast<float>(i % 97) / 48.5f - 1.0f + 1e-7f * static_cast<float>(i);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    s += le(bits, 4);
  }
  return s;
}

// A file that cannot be opened comes back as an empty string, not as an error.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A WAV as libsndfile writes it (the Kokoro script writes through it too):
// a sweep in the given encoding; empty when it cannot be written.
std::string writtenByLibsndfile(const fs::path& dir, int subtype) {
  const std::string path = (dir / "libsndfile.wav").string();
  SF_INFO info{};
  info.samplerate = 24000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return "";
  std::vector<float> samples(4000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(std::sin(0.001 * i * i) * 0.8);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  // Closing completes the header and flushes the samples, so the file may be read back only after
  // it.
  sf_close(f);
  return fileBytes(path);
}

// What espeak-ng, the stand-in engine, writes; empty without it.
std::string writtenByEspeak(const fs::path& dir) {
  const std::string path = (dir / "espeak.wav").string();
  const std::string command = "espeak-ng -w '" + path + "' 'The tests pass now.' 2>/dev/null";
  // The shell also returns a non-zero status when the program is not installed.
  if (std::system(command.c_str()) != 0) return "";
  return fileBytes(path);
}

// The frames are the count the reader announces, while the samples are what reading actually
// delivered, with the channels interleaved.
struct Decoded {
  int rate = 0;
  int channels = 0;
  std::int64_t frames = 0;
  std::vector<float> samples;
  bool operator==(const Decoded&) const = default;
};

// What libsndfile itself makes of the file; nothing when it refuses it.
std::optional<Decoded> libsndfile(const std::string& path) {
  // libsndfile wants the format field zero when it opens a WAV for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return std::nullopt;
  Decoded d{info.samplerate, info.channels, info.frames, {}};
  std::vector<float> block(static_cast<size_t>(64 * info.channels));
  // The count is in frames, so each one brings as many floats as there are channels; 0 ends the
  // loop.
  while (const sf_count_t got = sf_readf_float(f, block.data(), 64)) {
    d.samples.insert(d.samples.end(), block.begin(), block.begin() + got * info.channels);
  }
  sf_close(f);
  return d;
}

// What the program's reader makes of it, in blocks of an odd size.
std::optional<Decoded> ours(const std::string& path, bool* viaLibsndfile) {
  std::string why;
  auto reader = platform::SoundFileReader::open(::open(path.c_str(), O_RDONLY | O_CLOEXEC), &why);
  if (!reader) return std::nullopt;
  *viaLibsndfile = reader->throughLibsndfile();
  const auto& f = reader->format();
  Decoded d{f.rate, f.channels, f.frames, {}};
  // Seven frames a time split 300 frames into 42 full reads and a last one of 6, so a short final
  // read is covered.
  std::vector<float> block(static_cast<size_t>(7 * f.channels));
  while (const std::int64_t got = reader->read(block.data(), 7)) {
    d.samples.insert(d.samples.end(), block.begin(), block.begin() + got * f.channels);
  }
  // A read that failed could look like the end of the file, so the error text has to be empty as
  // well.
  EXPECT_EQ(reader->readError(), "");
  return d;
}

TEST(PlainWav, ReadsWhatLibsndfileReadsAndLeavesItEverythingElse) {
  struct Case {
    const char* name;
    std::string bytes;
    bool plain;  // read without libsndfile
  };
  const std::string pcm = int16Samples(300);
  const std::string stereo = int16Samples(600);
  const std::string floats = float32Samples(250);
  // The body is 18 bytes, an even length, so no pad byte follows it.
  const std::string list = "INFOISFT" + le(6, 4) + "murla" + std::string(1, '\0');
  // The process id keeps runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("plain-wav-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A false in the last column does not mean the file is refused, only that it is left to
  // libsndfile, which may read it or not. The samples in pcm take 600 bytes, or 300 mono frames.
  std::vector<Case> cases = {
      {"an engine's 16-bit mono", riff({{"fmt ", fmt(1, 1, 22050, 16)}, {"data", pcm}}), true},
      {"16-bit stereo, an 18-byte format, a list before the samples",
       riff({{"fmt ", fmt(1, 2, 24000, 16, 0, le(0, 2))}, {"LIST", list}, {"data", stereo}}), true},
      {"floats with a fact chunk", riff({{"fmt ", fmt(3, 1, 24000, 32)}, {"fact", le(250, 4)}, {"data", floats}}), true},
      {"a data size larger than the file", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", pcm, 0x7ffff000u}}), true},
      {"a streaming writer's size", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", pcm, 0xffffffffu}}), false},
      {"cut short after its header", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", pcm, 4000u}}), true},
      {"a chunk after the samples", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", pcm}, {"LIST", list}}), true},
      {"an odd data size", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", pcm.substr(0, 599)}}), false},
      {"an empty data size with samples after it", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", pcm, 0u}}), false},
      {"24-bit samples", riff({{"fmt ", fmt(1, 1, 16000, 24)}, {"data", pcm}}), false},
      {"8-bit samples", riff({{"fmt ", fmt(1, 1, 8000, 8)}, {"data", pcm}}), false},
      {"the extensible format",
       riff({{"fmt ", fmt(0xfffe, 1, 16000, 16, 0,
                          le(22, 2) + le(16, 2) + le(4, 4) + le(1, 2) +
                              std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14))},
             {"data", pcm}}),
       false},
      {"an odd chunk before the samples", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"junk", "abc"}, {"data", pcm}}), false},
      {"a block size that is not the frame's", riff({{"fmt ", fmt(1, 2, 16000, 16, 2)}, {"data", pcm}}), false},
      {"samples before their format", riff({{"data", pcm}, {"fmt ", fmt(1, 1, 16000, 16)}}), false},
      {"no samples at all", riff({{"fmt ", fmt(1, 1, 16000, 16)}}), false},
      {"a RIFF cut inside its header", riff({{"fmt ", fmt(1, 1, 16000, 16)}}).substr(0, 30), false},
  };
  // The writers' own files, as they are.
  cases.push_back({"libsndfile's 16-bit WAV", writtenByLibsndfile(dir, SF_FORMAT_PCM_16), true});
  cases.push_back({"libsndfile's float WAV", writtenByLibsndfile(dir, SF_FORMAT_FLOAT), true});
  // This program may be missing on a machine, so its case is added only when it wrote something.
  if (const std::string espeak = writtenByEspeak(dir); !espeak.empty()) {
    cases.push_back({"espeak-ng's WAV", espeak, true});
  } else {
    std::cout << "espeak-ng is not installed: its WAV is not among the cases\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    // The case is found by its name, so the two strings must stay the same. Taking 100 bytes off
    // the 600 leaves 250 frames, while the header still announces 4000 bytes.
    if (std::string(c.name) == "cut short after its header") bytes.resize(bytes.size() - 100);
    const std::string path = (dir / "case.wav").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::plain_wav::look(fd).has_value(), c.plain);
    ::close(fd);
    const std::optional<Decoded> reference = libsndfile(path);
    bool viaLibsndfile = false;
    const std::optional<Decoded> got = ours(path, &viaLibsndfile);
    ASSERT_EQ(got.has_value(), reference.has_value());
    // Both readers refusing the file is agreement too, and leaves nothing to compare.
    if (!got) continue;
    EXPECT_EQ(viaLibsndfile, !c.plain);
    EXPECT_EQ(got->rate, reference->rate);
    EXPECT_EQ(got->channels, reference->channels);
    EXPECT_EQ(got->frames, reference->frames);
    EXPECT_EQ(got->samples.size(), reference->samples.size());
    // The floats are compared without a tolerance: both roads must scale the 16-bit samples in
    // exactly the same way.
    EXPECT_TRUE(got->samples == reference->samples) << "the samples differ";
    // Two empty results would also compare equal, so a plain case must have delivered samples.
    if (c.plain) {
      EXPECT_FALSE(got->samples.empty());
    }
  }
  fs::remove_all(dir);
}

// Whether the decoder takes a file, judged by its header: the same answer
// by either road, and a plain WAV is answered without libsndfile.
TEST(PlainWav, ProbingAnswersAsReadingDoes) {
  const fs::path dir = fs::temp_directory_path() / ("plain-probe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The second file is read through libsndfile: 12 samples of 16 bits are 24 bytes, or 8 whole
  // frames of 24 bits.
  const std::vector<std::pair<std::string, bool>> files = {
      {riff({{"fmt ", fmt(1, 1, 22050, 16)}, {"data", int16Samples(10)}}), true},
      {riff({{"fmt ", fmt(1, 1, 22050, 24)}, {"data", int16Samples(12)}}), true},
      {"not a sound at all", false},
  };
  for (const auto& [bytes, takes] : files) {
    const std::string path = (dir / "probe.wav").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::string why;
    EXPECT_EQ(platform::probeSoundFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC), &why), takes) << why;
    // A reason is given exactly when the file is refused.
    EXPECT_EQ(why.empty(), takes) << why;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murla
