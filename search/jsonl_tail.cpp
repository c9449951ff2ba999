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
                              std::int64_t headBytes, std::int64_t scanBytes, const HeadVisitor& visit) {
  JsonlHead head;
  head.skippedMatches.assign(patterns.size(), 0);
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
  // The most of one record held: what a visitor is shown, else no more than
  // the head can keep.
  const std::size_t keep = visit ? std::max(limit, static_cast<std::size_t>(headRecordBytes)) : limit;
  bool started = !visit;  // past the lead-in
  bool enough = !visit;
  bool pastHead = false;  // the visitor wants records past the head's size
  bool wentPast = false;  // and some were read
  std::string line;            // the record read so far, while it may still be held
  std::int64_t lineBytes = 0;  // its length so far, whether held or not
  bool overKeep = false;

  const auto full = [&] { return head.bytes.size() >= limit; };
  const auto reading = [&] { return !full() || (!enough && pastHead); };
  const auto countSkipped = [&](std::string_view record) {
    for (std::size_t i = 0; i < patterns.size(); ++i)
      head.skippedMatches[i] += countMatches(patterns[i], record.substr(0, limit));
  };
  // The record read so far ends: with its line feed, or where the reading
  // stopped.
  bool endOfFile = false;
  const auto settle = [&](bool whole) {
    const std::int64_t length = lineBytes + (whole ? 1 : 0);
    if (full()) wentPast = true;
    bool leadIn = line.empty() && !overKeep;
    // A record cut by the scan limit cannot be whole: not shown (decoding
    // it would cost its length for nothing).
    if (visit && !overKeep && !line.empty() && (whole || endOfFile) && (!started || !enough)) {
      const HeadVerdict verdict = visit(line);
      leadIn = verdict.leadIn;
      enough = verdict.enough;
      pastHead = verdict.pastHead;
    }
    if (!started && leadIn) {
      head.leadIn += length;
      return;
    }
    started = true;
    if (overKeep || line.size() > limit) {
      if (!overKeep) countSkipped(line);
      head.skipped += length;
      return;
    }
    head.bytes += line;
    if (whole) head.bytes += '\n';
  };

  std::string piece(kHeadPiece, '\0');
  std::int64_t offset = 0;
  while (offset < scanBytes && reading()) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kHeadPiece, scanBytes - offset));
    const ssize_t n = ::pread(fd, piece.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      endOfFile = n == 0;
      break;
    }
    offset += n;
    std::string_view rest(piece.data(), static_cast<std::size_t>(n));
    while (!rest.empty() && reading()) {
      const std::size_t lf = rest.find('\n');
      const std::string_view part = rest.substr(0, lf);
      lineBytes += static_cast<std::int64_t>(part.size());
      if (!overKeep) {
        line.append(part);
        if (line.size() > keep) {
          countSkipped(line);
          overKeep = true;
          line.clear();
          line.shrink_to_fit();
        }
      }
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
      settle(true);
      line.clear();
      lineBytes = 0;
      overKeep = false;
    }
  }
  ::close(fd);
  // A record still open at the end of the file or of the reading counts as
  // far as it was read.
  if (lineBytes > 0) settle(false);
  // Records read past the head's size are kept whole; otherwise the record
  // that reaches its end is cut there.
  if (!wentPast && head.bytes.size() > limit) head.bytes.resize(limit);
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
