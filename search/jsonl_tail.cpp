#include "search/jsonl_tail.h"

#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace murla::search {

namespace {

constexpr std::size_t kHeadPiece = 16 * 1024;

std::int64_t countMatches(std::string_view needle, std::string_view haystack) {
  if (needle.empty()) return 0;
  std::int64_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace

JsonlHead JsonlTail::readHead(const std::string& path, std::span<const std::string_view> patterns,
                              std::int64_t headBytes, std::int64_t scanBytes) {
  JsonlHead head;
  if (headBytes < 1 || scanBytes < 1) return head;
  // Never blocks on a FIFO named like a transcript; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return head;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return head;
  }
  const auto limit = static_cast<std::size_t>(headBytes);
  std::string line;            // the record read so far, while it may still be kept
  std::int64_t lineBytes = 0;  // its length so far, whether kept or not
  bool overLong = false;
  std::string piece(kHeadPiece, '\0');
  std::int64_t offset = 0;
  while (offset < scanBytes && head.bytes.size() < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kHeadPiece, scanBytes - offset));
    const ssize_t n = ::pread(fd, piece.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += n;
    std::string_view rest(piece.data(), static_cast<std::size_t>(n));
    while (!rest.empty() && head.bytes.size() < limit) {
      const std::size_t lf = rest.find('\n');
      const std::string_view part = rest.substr(0, lf);
      lineBytes += static_cast<std::int64_t>(part.size());
      if (!overLong) {
        line.append(part);
        if (line.size() > limit) {
          for (std::string_view pattern : patterns)
            head.skippedMatches += countMatches(pattern, std::string_view(line).substr(0, limit));
          overLong = true;
          line.clear();
          line.shrink_to_fit();
        }
      }
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
      if (overLong) {
        head.skipped += lineBytes + 1;
      } else {
        head.bytes += line;
        head.bytes += '\n';
      }
      line.clear();
      lineBytes = 0;
      overLong = false;
    }
  }
  ::close(fd);
  // A record still open at the end of the file or of the reading counts as
  // far as it was read, as long as it can be kept.
  if (!overLong) head.bytes += line;
  else head.skipped += lineBytes;
  if (head.bytes.size() > limit) head.bytes.resize(limit);
  return head;
}

std::optional<std::string> JsonlTail::readTail(const std::string& path, std::int64_t maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 1) return std::nullopt;
  if (maxBytes < 1) return std::nullopt;
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  const std::int64_t length = std::min(size, maxBytes);
  auto bytes = files::readRegularRange(path, static_cast<std::uint64_t>(size - length), static_cast<std::size_t>(length));
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace murla::search
