#include "transcripts/aider.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

namespace murla::transcripts {

namespace {

constexpr std::string_view kSeparator = "\n#### ";
constexpr std::string_view kMarker = "#### ";
constexpr std::string_view kResponseHeading = "aider response";
constexpr std::string_view kSessionStart = "# aider chat started at ";
// Bytes per step when looking back before the cursor.
constexpr std::size_t kScanChunk = 64 * 1024;
// A heading is one line; longer ones are cut here.
constexpr std::size_t kMaxHeadingBytes = 4096;
// Headings looked at when searching back for a turn's time stamp.
constexpr int kMaxHeadingsBack = 100000;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view withoutCarriageReturn(std::string_view line) {
  return line.ends_with("\r") ? line.substr(0, line.size() - 1) : line;
}

bool isResponseHeading(const std::string& heading) { return startsWith(text::lowercased(heading), kResponseHeading); }

// Aider ends every prompt line and every note line with two blanks (a
// markdown line break); its replies are written as they came.
bool endsInTwoBlanks(std::string_view line) { return withoutCarriageReturn(line).ends_with("  "); }

bool isNoteLine(std::string_view line) { return startsWith(line, ">") && endsInTwoBlanks(line); }

// Aider quotes only the first line of a note of several lines; the rest are
// plain up to the last, which ends in two blanks like every note.
bool opensLongNote(std::string_view line) {
  line = withoutCarriageReturn(line);
  return (startsWith(line, "> ") || line == ">") && !endsInTwoBlanks(line);
}

std::string cleanHeading(std::string_view raw) {
  return text::trimWhitespaceAndNewlines(text::replacingInvalidUtf8(raw));
}

// Whether a "#### " line (given without its marker) opens a section: a
// prompt line (Aider ends those in two blanks), a turn's time stamp or a
// response heading. Any other "#### " line is a heading inside a reply.
bool opensSection(std::string_view rawHeading) {
  if (endsInTwoBlanks(rawHeading)) return true;
  const std::string heading = cleanHeading(rawHeading);
  return AiderReader::isAiderTimestampHeader(heading) || isResponseHeading(heading);
}

// The heading line that starts at `at` in `text`, without its line feed.
std::string_view lineAt(std::string_view text, std::size_t at) {
  const std::size_t lf = text.find('\n', at);
  return text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
}

// The next "\n#### " at or after `from` whose line opens a section; npos
// when there is none.
std::size_t nextSectionCut(std::string_view text, std::size_t from) {
  for (std::size_t cut = text.find(kSeparator, from); cut != std::string_view::npos;
       cut = text.find(kSeparator, cut + 1)) {
    if (opensSection(lineAt(text, cut + kSeparator.size()))) return cut;
  }
  return std::string_view::npos;
}

std::string stamped(std::string_view turn, std::string_view section) {
  std::string record(kAiderTsSentinel);
  record += turn;
  record += '\n';
  record += text::replacingInvalidUtf8(section);
  return record;
}

std::string rawHeadingAt(int fd, std::int64_t at, std::int64_t end);
std::optional<std::int64_t> anyHeadingStartBefore(int fd, std::int64_t end);

// The file offset just after the "#### " of the last heading that starts
// before `end` and opens a section; nothing when there is none.
std::optional<std::int64_t> headingStartBefore(int fd, std::int64_t end) {
  for (std::int64_t before = end; before > 0;) {
    const auto at = anyHeadingStartBefore(fd, before);
    if (!at) return std::nullopt;
    if (opensSection(rawHeadingAt(fd, *at, end))) return at;
    before = *at - static_cast<std::int64_t>(kMarker.size());
  }
  return std::nullopt;
}

// The same for any "#### " line, whatever it holds.
std::optional<std::int64_t> anyHeadingStartBefore(int fd, std::int64_t end) {
  std::int64_t high = end;
  while (high > 0) {
    const std::int64_t low = std::max<std::int64_t>(0, high - static_cast<std::int64_t>(kScanChunk));
    // Overlap the next step so that a separator across the boundary is seen.
    const std::int64_t readEnd = std::min<std::int64_t>(end, high + static_cast<std::int64_t>(kSeparator.size()));
    auto chunk = files::readRange(fd, static_cast<std::uint64_t>(low), static_cast<std::size_t>(readEnd - low));
    if (!chunk) return std::nullopt;
    std::size_t p = chunk->rfind(kSeparator);
    while (p != std::string::npos && low + static_cast<std::int64_t>(p) + 1 >= end) {
      p = p == 0 ? std::string::npos : chunk->rfind(kSeparator, p - 1);
    }
    if (p != std::string::npos) return low + static_cast<std::int64_t>(p + kSeparator.size());
    if (low == 0) {
      if (startsWith(*chunk, kMarker) && static_cast<std::int64_t>(kMarker.size()) < end) {
        return static_cast<std::int64_t>(kMarker.size());
      }
      return std::nullopt;
    }
    high = low;
  }
  return std::nullopt;
}

// The heading line that starts at `at`, not reaching `end`.
std::string rawHeadingAt(int fd, std::int64_t at, std::int64_t end) {
  const auto length = static_cast<std::size_t>(std::min<std::int64_t>(end - at, kMaxHeadingBytes));
  auto bytes = files::readRange(fd, static_cast<std::uint64_t>(at), length);
  if (!bytes) return {};
  const std::size_t lf = bytes->find('\n');
  return lf == std::string::npos ? *bytes : bytes->substr(0, lf);
}

// One read: the sections of the bytes after the cursor, turned into records.
class ReadPass {
 public:
  // Where a section that follows a cut starts (the "#### " of its heading,
  // counted in the view) and the turn in force there.
  struct Boundary {
    std::size_t at;
    std::string turn;
  };

  ReadPass(int fd, std::int64_t start, std::string_view view, bool settled)
      : fd_(fd), start_(start), view_(view), settled_(settled) {}

  // A piece of a history: sections follow the view (its last reply is
  // closed as one followed by more), and the turn before it is known.
  void asPiece(bool followed, std::string turn) {
    followed_ = followed;
    turn_ = std::move(turn);
  }
  void recordBoundaries(std::vector<Boundary>* boundaries) { boundaries_ = boundaries; }
  // Whether run() left a finished reply at the end only because the file
  // has not been quiet long enough.
  bool heldForQuiet() const { return heldForQuiet_; }

  // Returns the number of bytes consumed and fills `records` (with where
  // each begins in the view, when `begins` is given).
  std::size_t run(bool atLineStart, std::vector<TranscriptRecord>& records,
                  std::vector<std::size_t>* begins = nullptr) {
    std::size_t begin = 0;
    bool continuation = false;
    if (atLineStart && startsWith(view_, kMarker) && opensSection(lineAt(view_, kMarker.size()))) {
      begin = kMarker.size();  // a heading right at the cursor keeps its meaning
    } else if (start_ > 0) {
      continuation = true;  // the rest of a section that began before the cursor
    }
    while (begin <= view_.size()) {
      const std::size_t cut = nextSectionCut(view_, begin);
      const bool last = cut == std::string_view::npos;
      const std::size_t end = last ? view_.size() : cut;
      const std::string_view section = view_.substr(begin, end - begin);
      if (!text::trimWhitespaceAndNewlines(section).empty()) {
        if (continuation) {
          continueSection(section, begin, last && !followed_);
        } else {
          startSection(section, begin, last && !followed_);
        }
      }
      continuation = false;
      if (last) break;
      begin = cut + kSeparator.size();
      if (boundaries_) boundaries_->push_back({cut + 1, turn_.value_or(std::string())});
    }
    std::size_t consumed = view_.size();
    // A reply of Aider's own shape at the very end may still be growing:
    // Aider ends a reply with an empty line and goes on with a note or the
    // next prompt, so only a reply followed by something, or one ended by an
    // empty line in a file that has gone quiet, is taken now.
    if (!followed_ && !units_.empty() && units_.back().openReply && !(view_.ends_with("\n\n") && settled_)) {
      consumed = units_.back().begin;
      units_.pop_back();
      heldForQuiet_ = view_.ends_with("\n\n");
    }
    for (auto& unit : units_) {
      records.push_back(TranscriptRecord::jsonl(std::move(unit.record)));
      if (begins) begins->push_back(unit.begin);
    }
    return consumed;
  }

 private:
  struct Unit {
    std::size_t begin;
    std::string record;
    bool openReply;  // a reply of Aider's own shape with nothing after it yet
  };

  void startSection(std::string_view section, std::size_t begin, bool last) {
    const std::size_t lf = section.find('\n');
    const std::string_view rawHeading = section.substr(0, lf);
    const std::string heading = cleanHeading(rawHeading);
    if (AiderReader::isAiderTimestampHeader(heading)) {
      turn_ = heading;
      other(section, begin);
    } else if (isResponseHeading(heading)) {
      units_.push_back({begin, stamped(turn(), section), false});
    } else if (endsInTwoBlanks(rawHeading)) {
      other(rawHeading, begin);  // the prompt itself
      if (lf != std::string_view::npos) replies(section.substr(lf + 1), begin + lf + 1, heading, last);
    } else {
      other(section, begin);
    }
  }

  void continueSection(std::string_view section, std::size_t begin, bool last) {
    const auto headingStart = headingStartBefore(fd_, start_);
    if (!headingStart) {
      other(section, begin);
      return;
    }
    const std::string rawHeading = rawHeadingAt(fd_, *headingStart, start_);
    const std::string heading = cleanHeading(rawHeading);
    if (isResponseHeading(heading)) {
      // More of a reply whose beginning an earlier read took: narrated on
      // its own rather than dropped.
      units_.push_back({begin, stamped(turn(), std::string(kResponseHeading) + "\n" + std::string(section)), false});
    } else if (endsInTwoBlanks(rawHeading)) {
      replies(section, begin, heading, last);
    } else {
      other(section, begin);
    }
  }

  // The replies in the body of a prompt section: runs of lines between
  // Aider's note lines and session starts.
  void replies(std::string_view body, std::size_t bodyBegin, const std::string& prompt, bool lastSection) {
    std::optional<std::size_t> runBegin;
    std::size_t runEnd = 0;
    auto close = [&](bool followed) {
      if (!runBegin) return;
      const std::string_view run = body.substr(*runBegin, runEnd - *runBegin);
      if (!text::trimWhitespaceAndNewlines(run).empty()) {
        units_.push_back({bodyBegin + *runBegin,
                          stamped(prompt, std::string(kResponseHeading) + "\n" + std::string(run)), !followed});
      }
      runBegin.reset();
    };
    auto lineEnd = [&](std::size_t from) {
      const std::size_t lf = body.find('\n', from);
      return lf == std::string_view::npos ? body.size() : lf;
    };
    std::size_t pos = 0;
    while (pos < body.size()) {
      const std::size_t end = lineEnd(pos);
      const std::size_t next = end == body.size() ? end : end + 1;
      const std::string_view line = body.substr(pos, end - pos);
      if (isNoteLine(line) || startsWith(line, kSessionStart)) {
        close(true);
      } else if (const auto noteEnd = opensLongNote(line) ? longNoteEnd(line, body, next) : std::nullopt) {
        close(true);
        pos = *noteEnd;
        continue;
      } else {
        if (!runBegin) runBegin = pos;
        runEnd = next;
      }
      pos = next;
    }
    close(!lastSection);
  }

  // Where a note of several lines whose first line is `opener` ends: just
  // past its last line (which starts at or after `from`), the first that
  // ends in two blanks. Nothing when no line does, or another quoted line
  // comes first: the opener was a quote inside a reply. Aider's report of
  // edit blocks that failed to match quotes the blocks themselves, whose
  // ">>>>>>> REPLACE" lines and quoted code are its own, so nothing but its
  // end closes it.
  static std::optional<std::size_t> longNoteEnd(std::string_view opener, std::string_view body, std::size_t from) {
    const bool editReport = isFailedEditReport(opener);
    for (std::size_t pos = from; pos < body.size();) {
      const std::size_t lf = body.find('\n', pos);
      const std::size_t end = lf == std::string_view::npos ? body.size() : lf;
      const std::string_view line = withoutCarriageReturn(body.substr(pos, end - pos));
      if (!editReport && startsWith(line, ">")) return std::nullopt;
      if (endsInTwoBlanks(line)) return end == body.size() ? end : end + 1;
      pos = end + 1;
    }
    return std::nullopt;
  }

  // "> # 1 SEARCH/REPLACE block failed to match!", "> # 3 SEARCH/REPLACE
  // blocks failed to match!": the opener of Aider's report.
  static bool isFailedEditReport(std::string_view opener) {
    opener = withoutCarriageReturn(opener);
    if (!startsWith(opener, "> # ")) return false;
    opener.remove_prefix(4);
    std::size_t digits = 0;
    while (digits < opener.size() && opener[digits] >= '0' && opener[digits] <= '9') ++digits;
    if (digits == 0) return false;
    opener.remove_prefix(digits);
    return opener == " SEARCH/REPLACE block failed to match!" || opener == " SEARCH/REPLACE blocks failed to match!";
  }

  void other(std::string_view section, std::size_t begin) {
    units_.push_back({begin, text::replacingInvalidUtf8(section), false});
  }

  // The turn's time stamp: the latest one in this read, else the nearest
  // one before the cursor, so a reply read apart from its heading gets the
  // same id as when the whole file is read.
  const std::string& turn() {
    if (!turn_) {
      turn_ = std::string();
      std::int64_t before = start_;
      for (int i = 0; i < kMaxHeadingsBack && before > 0; ++i) {
        const auto at = headingStartBefore(fd_, before);
        if (!at) break;
        const std::string heading = cleanHeading(rawHeadingAt(fd_, *at, before));
        if (AiderReader::isAiderTimestampHeader(heading)) {
          turn_ = heading;
          break;
        }
        before = *at - static_cast<std::int64_t>(kMarker.size());
      }
    }
    return *turn_;
  }

  int fd_;
  std::int64_t start_;
  std::string_view view_;
  bool settled_;
  bool heldForQuiet_ = false;
  bool followed_ = false;
  std::optional<std::string> turn_;
  std::vector<Unit> units_;
  std::vector<Boundary>* boundaries_ = nullptr;
};

std::int64_t quietMs(const struct stat& st) {
  const std::int64_t mtimeMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return clock::nowMillis() - mtimeMs;
}

bool quietFor(const struct stat& st, std::int64_t ms) { return quietMs(st) >= ms; }

// When to read a file again whose last reply waits for the quiet: once the
// settle time has passed since its last write, a little after so the read
// then finds it passed. A file stamped ahead of the clock is looked at again
// after one settle time, not left for as long as the clock is behind.
std::int64_t untilSettled(const struct stat& st) {
  constexpr std::int64_t kMarginMs = 20;
  return std::clamp<std::int64_t>(AiderReader::kSettleMs - quietMs(st) + kMarginMs, kMarginMs,
                                  AiderReader::kSettleMs + kMarginMs);
}

std::uint64_t digestOf(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

}  // namespace

std::optional<HistoryMessage> AiderParser::parse(const TranscriptRecord& record) const {
  if (!record.isJsonl() || record.bytes().empty() || !text::isValidUtf8(record.bytes())) return std::nullopt;
  std::string_view section = record.bytes();
  std::string_view turn;
  if (startsWith(section, tsSentinel)) {
    const std::string_view rest = section.substr(tsSentinel.size());
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    turn = rest.substr(0, lf);
    section = rest.substr(lf + 1);
  }
  const std::size_t lf = section.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;  // a heading without a reply
  if (!isResponseHeading(text::trimWhitespaceAndNewlines(section.substr(0, lf)))) return std::nullopt;
  std::string body = text::trimWhitespaceAndNewlines(section.substr(lf + 1));
  if (body.empty()) return std::nullopt;
  return HistoryMessage{md5Prefix16(std::string(turn) + body), std::move(body), clock::TimePoint{}};
}

bool AiderReader::isAiderTimestampHeader(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

TailOffset AiderReader::initialOffset(const std::string& path) const {
  struct stat st {};
  return TailOffset::byte(::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0);
}

TailRead AiderReader::readSince(const std::string& path, const TailOffset& offset) const {
  return readUpTo(path, offset, std::numeric_limits<std::int64_t>::max());
}

TailRead AiderReader::readUpTo(const std::string& path, const TailOffset& offset, std::int64_t end) const {
  const std::int64_t start = offset.intValue();
  if (start < 0) return TailRead{{}, offset};
  auto fd = files::openRegular(path);
  if (!fd) return TailRead{{}, offset};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return TailRead{{}, offset};
  const auto size = std::min(static_cast<std::int64_t>(st.st_size), end);
  if (start >= size) return TailRead{{}, offset};
  auto bytes = files::readRange(fd->get(), static_cast<std::uint64_t>(start), static_cast<std::size_t>(size - start));
  if (!bytes || bytes->empty()) return TailRead{{}, offset};
  // Only whole lines: the rest is read once its line is complete.
  const std::size_t lastLf = bytes->rfind('\n');
  if (lastLf == std::string::npos) return TailRead{{}, offset};
  const std::string_view view(bytes->data(), lastLf + 1);

  bool atLineStart = start == 0;
  if (!atLineStart) {
    const auto before = files::readRange(fd->get(), static_cast<std::uint64_t>(start - 1), 1);
    atLineStart = before && *before == "\n";
  }
  const bool settled = quietFor(st, kSettleMs);

  std::vector<TranscriptRecord> records;
  ReadPass pass(fd->get(), start, view, settled);
  const std::size_t consumed = pass.run(atLineStart, records);
  TailRead read{{}, offset};
  if (consumed > 0 || !records.empty())
    read = TailRead{std::move(records), TailOffset::byte(start + static_cast<std::int64_t>(consumed))};
  // Nothing more may be written after that reply: the tailer must not wait
  // for a change to read it.
  if (pass.heldForQuiet()) read.readAgainInMs = untilSettled(st);
  return read;
}

std::optional<AiderOutline> AiderReader::outline(const std::string& path, std::int64_t end,
                                                 std::int64_t pieceBytes) const {
  auto fd = files::openRegular(path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  AiderOutline result;
  result.device = static_cast<std::uint64_t>(st.st_dev);
  result.inode = static_cast<std::uint64_t>(st.st_ino);
  result.settled = quietFor(st, kSettleMs);
  const auto size = std::min(static_cast<std::int64_t>(st.st_size), end);
  if (size <= 0) return result;
  // The read the whole-file road makes, cut where its sections start.
  std::vector<ReadPass::Boundary> boundaries;
  std::vector<TranscriptRecord> records;
  std::vector<std::size_t> begins;
  {
    auto bytes = files::readRange(fd->get(), 0, static_cast<std::size_t>(size));
    if (!bytes) return std::nullopt;
    const std::size_t lastLf = bytes->rfind('\n');
    if (lastLf == std::string::npos) return result;
    const std::string_view view(bytes->data(), lastLf + 1);
    ReadPass pass(fd->get(), 0, view, result.settled);
    pass.recordBoundaries(&boundaries);
    pass.run(true, records, &begins);

    const auto step = static_cast<std::size_t>(std::max<std::int64_t>(pieceBytes, 1));
    result.pieces.push_back({0, 0, std::string(), 0, 0});
    for (auto& boundary : boundaries) {
      if (boundary.at - static_cast<std::size_t>(result.pieces.back().begin) < step) continue;
      result.pieces.back().end = static_cast<std::int64_t>(boundary.at) - 1;
      result.pieces.push_back({static_cast<std::int64_t>(boundary.at), 0, std::move(boundary.turn), 0, 0});
    }
    result.pieces.back().end = static_cast<std::int64_t>(view.size());
    for (auto& piece : result.pieces) {
      piece.digest = digestOf(view.substr(static_cast<std::size_t>(piece.begin),
                                          static_cast<std::size_t>(piece.end - piece.begin)));
    }
  }
  // Each reply counted in the piece it begins in.
  auto piece = result.pieces.begin();
  for (std::size_t i = 0; i < records.size(); ++i) {
    while (std::next(piece) != result.pieces.end() && static_cast<std::int64_t>(begins[i]) >= std::next(piece)->begin)
      ++piece;
    if (parser_.parse(records[i])) ++piece->replies;
  }
  return result;
}

std::optional<std::vector<HistoryMessage>> AiderReader::readPiece(const std::string& path,
                                                                  const AiderOutline& outline,
                                                                  std::size_t index) const {
  if (index >= outline.pieces.size()) return std::nullopt;
  const auto& piece = outline.pieces[index];
  auto fd = files::openRegular(path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != outline.device ||
      static_cast<std::uint64_t>(st.st_ino) != outline.inode || st.st_size < piece.end)
    return std::nullopt;
  const auto length = static_cast<std::size_t>(piece.end - piece.begin);
  auto bytes = files::readRange(fd->get(), static_cast<std::uint64_t>(piece.begin), length);
  if (!bytes || bytes->size() != length || digestOf(*bytes) != piece.digest) return std::nullopt;

  std::vector<TranscriptRecord> records;
  {
    ReadPass pass(fd->get(), piece.begin, *bytes, outline.settled);
    pass.asPiece(index + 1 < outline.pieces.size(), piece.turn);
    pass.run(true, records);
  }
  std::vector<HistoryMessage> messages;
  for (const auto& record : records) {
    if (auto message = parser_.parse(record)) messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace murla::transcripts
