/*
 * Reads line-per-record transcripts as they grow and turns their JSON into the pieces parsers
 * need. scanLines() walks a file in blocks and hands over only lines closed by a line feed;
 * jsonlByteTail() makes records of them and returns a cursor just past the last one, to be passed
 * to the next read. parseRecord() decodes a record that is still bytes and applies an agent's
 * rules to the object. The helpers after it extract times, roles and text; the views they take
 * from a message point into that Json, which must outlive them.
 */
#include "transcripts/jsonl.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

#include <unicode/utf8.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace murla::transcripts {

namespace {

// Read granularity of the line scans: large enough that an append of a few
// kilobytes is one read, small enough that a long catch-up never holds more
// than one block beyond the lines themselves.
constexpr std::size_t kTailBlockBytes = 1 << 20;

// Reads the file from `start` to its end (as large as it was when opened) in
// blocks and calls visit(line, end) for every line closed by a line feed,
// `end` being the file position just past that line feed. Bytes after the last
// line feed are never visited. False when the file could not be opened or
// nothing could be read.
template <typename Visit>
bool scanLines(const std::string& path, std::int64_t start, Visit&& visit) {
  // A negative start would become a huge position in the unsigned cast at the read below.
  if (start < 0) return false;
  auto fd = files::openRegular(path);
  if (!fd) return false;

  struct stat st {};
  const std::int64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  // Nothing new, or a file now shorter than the cursor. Either way the caller learns that nothing
  // was read and can keep its cursor.
  if (start >= size) return false;

  std::string pending;  // the line being assembled across blocks
  // The block shrinks to what is left, so an append of 300 bytes asks for 300 bytes and not a
  // whole megabyte.
  const auto blockBytes = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(kTailBlockBytes), size - start));
  std::int64_t position = start;  // file position of the block
  bool readAnything = false;

  for (;;) {
    auto block = files::readRange(fd->get(), static_cast<std::uint64_t>(position), blockBytes, path);
    if (!block || block->empty()) break;  // end of file, or a failed read: keep what is complete
    readAnything = true;
    const char* data = block->data();
    const std::size_t len = block->size();
    std::size_t lineStart = 0;
    while (lineStart < len) {
      const void* hit = std::memchr(data + lineStart, '\n', len - lineStart);
      if (hit == nullptr) break;
      const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      // With a block at position 100 holding "ab\ncd", the line feed is at index 2 and end is 103,
      // where the next line starts.
      const std::int64_t end = position + static_cast<std::int64_t>(lf) + 1;
      if (pending.empty()) {
        // The line lies whole in this block and is passed without a copy. The view dies with the
        // block, so a visitor that keeps the line must copy it.
        visit(std::string_view(data + lineStart, lf - lineStart), end);
      } else {
        pending.append(data + lineStart, lf - lineStart);
        visit(std::string_view(pending), end);
        pending.clear();
      }
      lineStart = lf + 1;
    }
    // The start of a line whose end is in a later block. If no line feed follows before the scan
    // ends, it is dropped unvisited.
    if (lineStart < len) pending.append(data + lineStart, len - lineStart);
    position += static_cast<std::int64_t>(len);
  }
  // True even when no line was complete: bytes were read, but visit() may not have been called.
  return readAnything;
}

// An empty string is refused too, so toInt() never turns a missing number into 0 after this check.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Checks neither digits nor overflow: callers pass allDigits() text of two or four characters.
int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down: -1
  // gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; parseInternetDateTime() tests it before
  // calling.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// A file that cannot be examined counts as empty, so a cursor taken before the transcript exists
// starts at 0 and later reads deliver it from its first line.
std::int64_t currentFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Returns how many leading bytes to keep so that the data does not end inside a character. It
// looks only at the last character: "a" followed by E2 82 has a three-byte lead with two bytes
// present, so 1 is returned.
std::size_t trimToCompleteUtf8(std::string_view data) {
  const std::size_t n = data.size();
  if (n == 0) return 0;
  auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  std::size_t p = n;
  bool found = false;
  // A UTF-8 character takes at most four bytes, so its lead byte, if there is one, is among the
  // last four.
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const std::size_t i = n - back;
    if ((byteAt(i) & 0xC0) != 0x80) {
      p = i;
      found = true;
      break;
    }
  }
  if (!found) return n;  // only continuation bytes: not ours to judge
  const unsigned char lead = byteAt(p);
  std::size_t length;
  if (lead < 0x80) {
    length = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  } else {
    // Not a valid lead byte, so there is no length to expect; the data is kept whole.
    return n;
  }
  return n - p < length ? p : n;
}

TailRead jsonlByteTail(const std::string& path, const TailOffset& offset) {
  const std::int64_t start = offset.intValue();
  std::vector<TranscriptRecord> records;
  std::int64_t consumed = start;  // just past the last line feed seen
  const bool readAnything = scanLines(path, start, [&](std::string_view line, std::int64_t end) {
    // An empty line makes no record but still moves the cursor. The copy is needed because the
    // view ends with this call.
    if (!line.empty()) records.push_back(TranscriptRecord::jsonl(std::string(line)));
    consumed = end;
  });
  // The cursor goes back exactly as it came, so a missing or unchanged file is simply tried again
  // from the same place.
  if (!readAnything) return TailRead{{}, offset};
  // A cut multi-byte character can only sit after the last line feed, so it
  // never changes which lines are complete.
  return TailRead{std::move(records), TailOffset::byte(consumed)};
}

TailOffset JsonlTailReader::initialOffset(const std::string& path) const {
  return TailOffset::byte(currentFileSize(path));
}

TailRead JsonlTailReader::readSince(const std::string& path, const TailOffset& offset) const {
  return jsonlByteTail(path, offset);
}

// std::hash promises equal results only within one run of the program, so a mark must not be
// stored and compared in a later run.
LineMark LineMark::of(std::string_view line) { return {line.size(), std::hash<std::string_view>{}(line)}; }

// Lines of another length are passed over without hashing them.
bool LineMark::matches(std::string_view line) const {
  return line.size() == size && std::hash<std::string_view>{}(line) == hash;
}

// Scans the whole file and does not stop at the first hit: when the same line occurs more than
// once, the position after its last occurrence is returned. A line not yet closed by a line feed
// is not found.
std::optional<std::int64_t> findLineEnd(const std::string& path, const LineMark& line) {
  std::optional<std::int64_t> found;
  scanLines(path, 0, [&](std::string_view candidate, std::int64_t end) {
    if (line.matches(candidate)) found = end;
  });
  return found;
}

namespace {

void sayRefused(std::size_t bytes, json::Fault fault) {
  // Text that is not JSON passes quietly; only nesting beyond the parser's limit is logged, with
  // the size and not the content.
  if (fault != json::Fault::tooDeep) return;
  Log::shared()
      ->child({{"class", "TranscriptReader"}, {"method", "decode"}})
      ->warn("transcript record refused; skipped", {{"input", {{"bytes", bytes}}}, {"cause", json::describe(fault)}});
}

std::optional<Json> decoded(std::string_view bytes, bool wantObject) {
  // Starting from notJson keeps a failure quiet unless the parser reports another fault.
  json::Fault fault = json::Fault::notJson;
  auto value = wantObject ? json::parseObject(bytes, &fault) : json::parse(bytes, &fault);
  if (!value) sayRefused(bytes.size(), fault);
  return value;
}

}  // namespace

std::optional<Json> decodeJson(std::string_view bytes) { return decoded(bytes, false); }
std::optional<Json> decodeObject(std::string_view bytes) { return decoded(bytes, true); }

std::optional<json::ArrayTail> decodeArrayTail(std::string_view bytes, std::string_view key, std::size_t first) {
  json::Fault fault = json::Fault::notJson;
  auto tail = json::parseArrayTail(bytes, key, first, &fault);
  if (!tail) sayRefused(bytes.size(), fault);
  return tail;
}

std::optional<Json> parseFront(const TranscriptRecord& record) {
  if (record.isJsonObject()) {
    if (!record.object().is_object()) return std::nullopt;
    // Returns a copy of the decoded object, which is why parseRecord() handles such records before
    // coming here.
    return record.object();
  }
  if (record.bytes().empty()) return std::nullopt;
  return decodeObject(record.bytes());
}

// Unlike scanLines(), this also returns a last line with no line feed. "a\n\nb" gives "a" and "b".
// The views point into bytes, and a carriage return stays part of its line.
std::vector<std::string_view> nonEmptyLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > start) lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<Json> parseWindowLine(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  // A line cut off at its front rarely starts with a brace; this test drops it before the costlier
  // UTF-8 check and decode.
  if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
  if (text::isValidUtf8(line)) return decodeObject(line);
  // Bad bytes, such as a character cut in two, are replaced so that they do not cost the whole
  // record.
  return decodeObject(text::replacingInvalidUtf8(line));
}

namespace {

// A plain step through JSON text: positions only, nothing decoded.
class JsonSteps {
 public:
  explicit JsonSteps(std::string_view text) : s_(text) {}

  bool atEnd() { return skipBlanks() >= s_.size(); }
  // Skips blanks for good, so the position moves even when the caller then takes nothing. The end
  // of the text reads as a NUL character.
  char peek() { return skipBlanks() < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // A string from its opening quote: its text between the quotes, as written.
  std::optional<std::string_view> string() {
    if (peek() != '"') return std::nullopt;
    const std::size_t open = i_++;
    for (;;) {
      const void* found = std::memchr(s_.data() + i_, '"', s_.size() - i_);
      if (!found) return std::nullopt;
      const std::size_t quote = static_cast<const char*>(found) - s_.data();
      // A quote is escaped when an odd number of backslashes stands before it: one, as in \", goes
      // on searching, while two are an escaped backslash and the quote closes the string. The
      // count stops at the opening quote.
      std::size_t slashes = 0;
      while (quote - slashes > open + 1 && s_[quote - slashes - 1] == '\\') ++slashes;
      i_ = quote + 1;
      if (slashes % 2 == 0) return s_.substr(open + 1, quote - open - 1);
    }
  }
  // Any value, stepped over; the text it takes up.
  std::optional<std::string_view> value() {
    // Finds where a value ends without checking that it is valid JSON: the kinds of bracket are
    // not matched, and a bare word is taken up to the next delimiter.
    const std::size_t start = skipBlanks();
    if (start >= s_.size()) return std::nullopt;
    const char c = s_[start];
    if (c == '"') {
      if (!string()) return std::nullopt;
    } else if (c == '{' || c == '[') {
      // Brackets are counted; strings are stepped over whole, so a bracket
      // inside one never counts.
      std::size_t depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!string()) return std::nullopt;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) break;
        }
      }
      // The text ended before the outermost bracket was closed.
      if (depth != 0) return std::nullopt;
    } else {
      while (i_ < s_.size() && std::strchr(",}] \t\r\n", s_[i_]) == nullptr) ++i_;
      if (i_ == start) return std::nullopt;
    }
    return s_.substr(start, i_ - start);
  }

 private:
  std::size_t skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    return i_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::optional<std::string_view>>> topLevelValues(
    std::string_view line, std::initializer_list<std::string_view> keys) {
  // One slot per wanted key, in the order of keys; a slot stays empty when the line lacks that
  // key.
  std::vector<std::optional<std::string_view>> found(keys.size());
  JsonSteps steps(line);
  if (!steps.take('{')) return std::nullopt;
  if (!steps.take('}')) {
    for (;;) {
      const auto key = steps.string();
      // Keys are compared as written, so one holding an escape could be a wanted key in disguise.
      // The whole line is given up rather than reporting that key as absent.
      if (!key || key->find('\\') != std::string_view::npos || !steps.take(':')) return std::nullopt;
      const auto value = steps.value();
      if (!value) return std::nullopt;
      std::size_t k = 0;
      for (std::string_view wanted : keys) {
        // A repeated key overwrites its slot, so the last value counts.
        if (*key == wanted) found[k] = value;
        ++k;
      }
      if (steps.take(',')) continue;
      if (steps.take('}')) break;
      return std::nullopt;
    }
  }
  if (!steps.atEnd()) return std::nullopt;  // more after the object: not one object
  return found;
}

// Already decoded records go to the rules unchecked, while parseFront() lets only objects through.
// The rules must therefore test for an object themselves, as GeminiParser::parseObject() does.
std::optional<HistoryMessage> parseRecord(const TranscriptRecord& record,
                                          std::optional<HistoryMessage> (*objectRules)(const Json& object)) {
  if (record.isJsonObject()) return objectRules(record.object());  // no copy of a decoded record
  const auto object = parseFront(record);
  if (!object) return std::nullopt;
  return objectRules(*object);
}

std::optional<clock::TimePoint> parseInternetDateTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto year = s.substr(0, 4), month = s.substr(5, 2), day = s.substr(8, 2);
  const auto hour = s.substr(11, 2), minute = s.substr(14, 2), second = s.substr(17, 2);
  for (auto part : {year, month, day, hour, minute, second}) {
    if (!allDigits(part)) return std::nullopt;
  }
  const int y = toInt(year), mo = toInt(month), d = toInt(day);
  const int h = toInt(hour), mi = toInt(minute), sec = toInt(second);
  // The order matters: the month is proven before daysInMonth() uses it as an index. A leap
  // second, written as 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == fracStart) return std::nullopt;
    const std::string_view frac = s.substr(fracStart, i - fracStart);
    // Exactly three digits are taken, padded with zeros or cut without rounding: ".5" gives 500
    // and ".123456" gives 123.
    for (std::size_t k = 0; k < 3; ++k) millis = millis * 10 + (k < frac.size() ? frac[k] - '0' : 0);
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t zoneSeconds = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    // Exactly six characters must remain, which also keeps the fixed indexes below in range.
    if (s.size() - i != 6 || s[i + 3] != ':') return std::nullopt;
    const auto zh = s.substr(i + 1, 2), zm = s.substr(i + 4, 2);
    if (!allDigits(zh) || !allDigits(zm) || toInt(zh) > 23 || toInt(zm) > 59) return std::nullopt;
    zoneSeconds = (toInt(zh) * 3600 + toInt(zm) * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has zoneSeconds 7200 and becomes
  // 10:00:00.
  const std::int64_t seconds = days * 86400 + h * 3600 + mi * 60 + sec - zoneSeconds;
  return clock::TimePoint(std::chrono::milliseconds(seconds * 1000 + millis));
}

// A missing, non-string or unreadable time becomes the default TimePoint, so callers cannot tell
// it from a real time at the epoch.
clock::TimePoint parseTimestamp(const Json* value) {
  if (value == nullptr || !value->is_string()) return clock::TimePoint{};
  const auto& s = value->get_ref<const std::string&>();
  if (s.empty()) return clock::TimePoint{};
  return parseInternetDateTime(s).value_or(clock::TimePoint{});
}

std::optional<std::string_view> stringAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::optional<std::vector<std::string_view>> textParts(const Json& message, std::string_view partType) {
  const Json* content = json::getArray(message, "content");
  if (content == nullptr) return std::nullopt;
  // One element that is no object makes the whole content unusable, before any text is collected;
  // contentTexts() skips such elements instead.
  for (const auto& part : *content) {
    if (!part.is_object()) return std::nullopt;
  }
  std::vector<std::string_view> texts;
  for (const auto& part : *content) {
    if (stringAt(part, "type") != partType) continue;
    if (const auto text = stringAt(part, "text")) texts.push_back(*text);
  }
  return texts;
}

std::span<const std::string_view> roleTurnMarkers() {
  static constexpr std::string_view kMarkers[] = {R"("role":"user")", R"("role":"assistant")"};
  return kMarkers;
}

// A missing value equals neither name and gives None.
RecordFacts::Role roleNamed(std::optional<std::string_view> value, std::string_view assistant) {
  if (value == "user") return RecordFacts::Role::User;
  if (value == assistant) return RecordFacts::Role::Assistant;
  return RecordFacts::Role::None;
}

bool mayHoldWord(std::string_view line, std::string_view word) {
  return line.find(word) != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

std::optional<std::vector<std::string_view>> contentTexts(const Json& message,
                                                          const std::function<bool(const Json& part)>& keep) {
  // Plain string content is returned without asking keep(), which judges only the parts of an
  // array.
  if (const auto text = stringAt(message, "content")) return std::vector<std::string_view>{*text};
  const Json* content = json::getArray(message, "content");
  if (content == nullptr) return std::nullopt;
  std::vector<std::string_view> texts;
  for (const auto& part : *content) {
    if (!part.is_object() || !keep(part)) continue;
    if (const auto text = stringAt(part, "text")) texts.push_back(*text);
  }
  return texts;
}

std::string joinParts(const std::vector<std::string_view>& parts, char separator) {
  // Room for one separator per part, one more than is used, so the appends below do not
  // reallocate.
  std::size_t size = parts.size();
  for (const auto part : parts) size += part.size();
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::optional<std::string> joinedTextParts(const Json& message, std::string_view partType) {
  const auto parts = textParts(message, partType);
  // No part of the wanted type gives nothing, not an empty string, so a caller can turn to another
  // source.
  if (!parts || parts->empty()) return std::nullopt;
  return joinParts(*parts, '\n');
}

std::optional<std::string> contentText(const Json& message, const ContentPiece& pieceOf) {
  const auto content = message.find("content");
  if (content == message.end()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::string joined;
  // A flag, not joined.empty(), since an empty first piece still counts: "" and "b" give "\nb".
  bool first = true;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    const auto piece = pieceOf(part);
    if (!piece) continue;
    if (!first) joined += '\n';
    joined += *piece;
    first = false;
  }
  // An array with no accepted piece gives an empty string, not nothing, so
  // GeminiParser::parseObject() does not go on to the "text" field.
  return joined;
}

std::string trimEnds(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    // Moves next past one whole character; start follows only if that was a blank. A malformed
    // sequence makes c negative and ends the trimming, so bad bytes are kept.
    U8_NEXT(p, next, length, c);
    if (c < 0 || !text::isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // Steps back one character but never before start, so text that is all blanks, where start has
    // reached the end, skips this loop and gives an empty string.
    U8_PREV(p, start, prev, c);
    if (c < 0 || !text::isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return std::string(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

}  // namespace murla::transcripts
