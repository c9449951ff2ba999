#include "platform/plain_wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace murla::platform::plain_wav {

namespace {

// The header must lie in the file's first this many bytes.
constexpr std::int64_t kHeaderBytes = 4096;

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Reads until `size` bytes are in or the file ends; -1 on an error.
ssize_t readAt(int fd, unsigned char* into, std::size_t size, std::int64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::optional<Layout> look(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char head[kHeaderBytes];
  const ssize_t got = readAt(fd, head, sizeof head, 0);
  if (got < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  std::optional<Layout> layout;
  std::int64_t at = 12;
  while (at + 8 <= got) {
    const unsigned char* chunk = head + at;
    const std::int64_t size = le32(chunk + 4);
    const std::int64_t body = at + 8;
    if (std::memcmp(chunk, "data", 4) == 0) {
      // An empty or odd data chunk is how an unfinished or unusual writer
      // leaves a file; libsndfile has its own ways with those.
      if (!layout || size == 0 || size % 2 != 0) return std::nullopt;
      const std::int64_t held = std::min<std::int64_t>(size, st.st_size - body);
      if (held < 0) return std::nullopt;
      layout->dataOffset = body;
      layout->format.frames = held / layout->frameBytes;
      return layout;
    }
    if (size % 2 != 0) return std::nullopt;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (layout || size < 16 || body + 16 > got) return std::nullopt;
      const unsigned char* f = head + body;
      const int tag = le16(f);
      const int channels = le16(f + 2);
      const std::int64_t rate = le32(f + 4);
      const int blockAlign = le16(f + 12);
      const int bits = le16(f + 14);
      Layout l;
      if (tag == 1 && bits == 16) {
        l.encoding = Encoding::int16;
      } else if (tag == 3 && bits == 32) {
        l.encoding = Encoding::float32;
      } else {
        return std::nullopt;
      }
      if (channels < 1 || channels > 8 || rate < 1 || rate > 768000 || blockAlign != channels * bits / 8) {
        return std::nullopt;
      }
      l.format.rate = static_cast<int>(rate);
      l.format.channels = channels;
      l.frameBytes = blockAlign;
      layout = l;
    }
    at = body + size;
  }
  return std::nullopt;
}

std::int64_t read(int fd, const Layout& layout, std::int64_t at, float* out, std::int64_t frames, std::string* why) {
  static_assert(std::endian::native == std::endian::little, "a WAV's samples are read as this machine stores them");
  frames = std::min(frames, layout.format.frames - at);
  if (frames <= 0) return 0;
  // The samples go straight into `out`, which has room for them as floats:
  // 16-bit ones take the first half of it and are widened in place below.
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  const ssize_t got = readAt(fd, bytes, static_cast<std::size_t>(frames) * static_cast<std::size_t>(layout.frameBytes),
                             layout.dataOffset + at * layout.frameBytes);
  if (got < 0) {
    if (why) *why = std::strerror(errno);
    return -1;
  }
  const std::int64_t whole = got / layout.frameBytes;
  if (layout.encoding == Encoding::int16) {
    // From the last sample back: float i lies at or after 16-bit sample i,
    // so none is overwritten before it is read.
    for (std::int64_t i = whole * layout.format.channels - 1; i >= 0; --i) {
      std::int16_t s = 0;
      std::memcpy(&s, bytes + 2 * i, sizeof s);
      out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
    }
  }
  return whole;
}

}  // namespace murla::platform::plain_wav
