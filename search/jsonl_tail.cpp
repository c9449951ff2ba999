#include "search/jsonl_tail.h"

#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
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

// A regular file's lines from its start, read in pieces up to a byte limit;
// each line is held up to a size, and a longer one is read through to its
// end with only its start held. What is kept of the lines is the caller's.
class LineReader {
 public:
  struct Line {
    enum class End { Feed, FileEnd, Limit };
    std::string_view text;  // the line without its feed; its first `hold` bytes when over-long
    std::int64_t bytes;     // its length as read, the feed included
    bool overLong;          // longer than `hold`
    End end;                // the line feed, the file's end, or the limit (or a failed read)
    bool whole() const { return end != End::Limit; }
  };

  // Only a regular file is opened: a FIFO or a device named like a
  // transcript is refused before it is opened (opening some has effects of
  // its own, and a FIFO's open could wait for a writer).
  LineReader(const std::string& path, std::int64_t limit, std::size_t hold)
      : fd_(openedRegular(path)), limit_(limit), hold_(hold) {}

  bool valid() const { return fd_.valid(); }

 private:
  static files::Fd openedRegular(const std::string& path) {
    auto fd = files::openRegular(path);
    return fd ? std::move(fd).value() : files::Fd();
  }

 public:

  // The next line, valid until the next call; nothing after the last one.
  std::optional<Line> next() {
    line_.clear();
    std::int64_t bytes = 0;
    bool overLong = false;
    for (;;) {
      if (rest_.empty()) {
        if (!fill()) {
          if (bytes == 0) return std::nullopt;
          return Line{line_, bytes, overLong, atFileEnd_ ? Line::End::FileEnd : Line::End::Limit};
        }
        continue;
      }
      const std::size_t lf = rest_.find('\n');
      const std::string_view part = rest_.substr(0, lf);
      bytes += static_cast<std::int64_t>(part.size());
      if (!overLong) {
        const std::size_t room = hold_ - line_.size();
        line_.append(part.substr(0, room));
        overLong = part.size() > room;
      }
      if (lf == std::string_view::npos) {
        rest_ = {};
        continue;
      }
      rest_.remove_prefix(lf + 1);
      return Line{line_, bytes + 1, overLong, Line::End::Feed};
    }
  }

 private:
  // Reads the next piece; false at the limit, the file's end or a failure.
  bool fill() {
    if (!fd_.valid() || atFileEnd_ || offset_ >= limit_) return false;
    piece_.resize(kHeadPiece);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kHeadPiece, limit_ - offset_));
    ssize_t n;
    do {
      n = ::pread(fd_.get(), piece_.data(), want, offset_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      atFileEnd_ = n == 0;
      fd_.reset();
      return false;
    }
    offset_ += n;
    rest_ = std::string_view(piece_.data(), static_cast<std::size_t>(n));
    return true;
  }

  files::Fd fd_;
  std::int64_t limit_;
  std::size_t hold_;
  std::int64_t offset_ = 0;
  bool atFileEnd_ = false;
  std::string piece_;
  std::string_view rest_;
  std::string line_;
};

}  // namespace

JsonlHead JsonlTail::readHead(const std::string& path) { return readHead(path, HeadReading{}); }

JsonlHead JsonlTail::readHead(const std::string& path, const HeadReading& reading) {
  JsonlHead head;
  head.skippedMatches.assign(reading.patterns.size(), 0);
  const auto limit = static_cast<std::size_t>(headBytes);
  const HeadVisitor& visit = reading.visit;
  // The most of one record held: what a visitor is shown, else no more than
  // the head can keep.
  const std::size_t hold = visit ? std::max(limit, static_cast<std::size_t>(headRecordBytes)) : limit;
  LineReader lines(path, reading.scanBytes, hold);
  if (!lines.valid()) return head;

  bool inLeadIn = static_cast<bool>(visit);
  HeadVerdict wants{.enough = !visit};  // what the visitor said last
  bool wentPast = false;                // records were read past the head's size
  const auto full = [&] { return head.bytes.size() >= limit; };
  while (!full() || (!wants.enough && wants.pastHead)) {
    const auto line = lines.next();
    if (!line) break;
    if (full()) wentPast = true;
    bool leadIn = line->text.empty() && !line->overLong;
    // A record cut by the scan limit is not shown: decoding it would cost
    // its length for nothing.
    if (visit && line->whole() && !line->overLong && !line->text.empty() && (inLeadIn || !wants.enough)) {
      wants = visit(line->text);
      leadIn = wants.leadIn;
    }
    if (inLeadIn && leadIn) {
      head.leadIn += line->bytes;
      continue;
    }
    inLeadIn = false;
    if (line->overLong || line->text.size() > limit) {
      for (std::size_t i = 0; i < reading.patterns.size(); ++i)
        head.skippedMatches[i] += countMatches(reading.patterns[i], line->text.substr(0, limit));
      head.skipped += line->bytes;
      continue;
    }
    if (!line->whole()) {
      // The scan limit cut it: kept only as the record that reaches the
      // head's end, which is cut there anyway.
      if (!full() && head.bytes.size() + line->text.size() >= limit) head.bytes += line->text;
      break;
    }
    head.bytes += line->text;
    if (line->end == LineReader::Line::End::Feed) head.bytes += '\n';
  }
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
