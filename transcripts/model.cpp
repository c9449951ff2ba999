/*
 * Carries the shared logic behind transcript reading: building records, moving cursors, default
 * decoder and parser behaviour, and agent lookups that read the agent table. The most intricate
 * part is the accounting of message files. index() sorts them by time and name with running
 * digests, untrustedPart() cuts the storable part from that index, and pastNamed() later tests a
 * file against the stored part. Both sides depend on the same ordering and the same digest.
 */
#include "transcripts/model.h"

#include "core/digest.h"
#include "core/json.h"
#include "core/text.h"
#include "transcripts/agents.h"
#include "transcripts/jsonl.h"

#include <algorithm>

namespace murla::transcripts {

TranscriptRecord TranscriptRecord::jsonl(std::string bytes) {
  return TranscriptRecord(Kind::Jsonl, std::move(bytes), nullptr);
}

// The decoded object sits behind a shared pointer, so copying a record shares the object instead
// of duplicating it.
TranscriptRecord TranscriptRecord::jsonObject(Json object) {
  return TranscriptRecord(Kind::JsonObject, std::string(), std::make_shared<const Json>(std::move(object)));
}

std::optional<std::vector<Json>> RecordDecoder::documentElements(std::string_view) const { return std::nullopt; }

std::string_view RecordDecoder::folderDigestOfPath(std::string_view) const { return {}; }

std::optional<std::string> RecordDecoder::userWords(const RecordFacts& facts, PromptReading&) const {
  return wordsIn(userText(facts));
}

std::string RecordDecoder::userText(const RecordFacts& facts) {
  if (facts.plainText) return text::trimWhitespaceAndNewlines(*facts.plainText);
  if (facts.textBlocks) return text::trimWhitespaceAndNewlines(joinParts(*facts.textBlocks, ' '));
  return "";
}

std::optional<std::string> RecordDecoder::wordsIn(std::string text) const {
  if (text.empty()) return std::nullopt;
  for (std::string_view prefix : skippedPromptPrefixes()) {
    if (text.starts_with(prefix)) return std::nullopt;
  }
  return text;
}

std::int64_t RecordDecoder::turnsCounted(std::span<const std::int64_t> markerCounts) const {
  std::int64_t turns = 0;
  for (const std::int64_t n : markerCounts) turns += n;
  return turns;
}

// The static null lets a jsonl record return a reference too; otherwise the reference lasts only
// as long as some record shares the object.
const Json& TranscriptRecord::object() const {
  static const Json null;
  return object_ ? *object_ : null;
}

TailOffset TailOffset::advanced(const TailOffset& next) const {
  // A time cursor at 1500 given 1400 stays at 1500, while a byte cursor at 900 given 200 moves
  // back to 200.
  if (kind_ == Kind::UnixMs && next.kind_ == Kind::UnixMs) {
    // An equal time keeps the reader's names: it may have delivered more
    // files of that millisecond.
    return next.value_ >= value_ ? next : *this;
  }
  return next;
}

// The time is mixed in byte by byte, lowest first, so the result does not depend on the machine's
// byte order. Stored cursors carry sums of these digests, so changing the recipe would stop them
// matching.
std::uint64_t TailOffset::Accounted::fileDigest(const std::string& name, std::int64_t ms) {
  std::uint64_t digest = 14695981039346656037ULL;  // FNV-1a over the name, a zero byte and the time
  auto mix = [&](unsigned char c) {
    digest ^= c;
    digest *= 1099511628211ULL;
  };
  for (const unsigned char c : name) mix(c);
  mix(0);
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(static_cast<std::uint64_t>(ms) >> shift));
  return digest;
}

namespace {
bool earlier(std::int64_t ms, const std::string& name, std::int64_t otherMs, const std::string& otherName) {
  return ms != otherMs ? ms < otherMs : name < otherName;
}
}  // namespace

void TailOffset::Accounted::index() {
  byTime.clear();
  byTime.reserve(files.size());
  for (const auto& [name, ms] : files) byTime.push_back({ms, name, fileDigest(name, ms)});
  std::sort(byTime.begin(), byTime.end(),
            [](const Timed& a, const Timed& b) { return earlier(a.ms, a.name, b.ms, b.name); });
  std::uint64_t sum = 0;
  // Walks from the latest file back, turning each own digest into a suffix sum: 5, 7, 9 become 21,
  // 16, 9. Overflow simply wraps, as the sum is unsigned.
  for (auto it = byTime.rbegin(); it != byTime.rend(); ++it) it->digestFromHere = sum += it->digestFromHere;
}

bool TailOffset::Accounted::pastNamed(const std::string& name, std::int64_t ms) const {
  // A listed name is never past the named ones, even with a changed time, so a rewritten file is
  // not mistaken for one in the summed-up rest.
  if (!rest || ms < floor || files.count(name)) return false;
  for (const auto& [n, m] : files) {
    if (!earlier(m, n, ms, name)) return false;
  }
  return true;
}

std::optional<TailOffset::Accounted> TailOffset::Accounted::untrustedPart(std::int64_t cursorMs,
                                                                          std::int64_t clockMs) const {
  // Restored from a stored point: already in that form.
  if (floor != std::numeric_limits<std::int64_t>::min()) return *this;
  // A file written from now on is stamped no earlier than the clock now (or
  // than when these were listed, if that was later): whatever is stamped
  // after the earlier of the two is told by name.
  const std::int64_t clock = clockMs != 0 ? std::min(clockMs, listedAtMs) : listedAtMs;
  if (cursorMs <= clock) return std::nullopt;
  const Accounted* indexed = this;
  Accounted own;
  // An index whose size matches `files` is taken as current, so index() must run again after a
  // time is changed in place. Otherwise a local copy is indexed, since this method is const.
  if (byTime.size() != files.size()) {
    own.files = files;
    own.index();
    indexed = &own;
  }
  const auto& timed = indexed->byTime;
  // The first file stamped after the clock; the newest before it is the floor.
  const auto ahead = std::upper_bound(timed.begin(), timed.end(), clock,
                                      [](std::int64_t ms, const Timed& t) { return ms < t.ms; });
  // With the clock at 1000 and files at 900, 900 and 1200, this gives 900; when every file is
  // ahead of the clock it gives 0.
  const std::int64_t trusted = ahead == timed.begin() ? 0 : std::prev(ahead)->ms;
  // Steps back to the first file of the floor's millisecond, because has() takes only files below
  // the floor as accounted unlisted.
  auto from = std::lower_bound(timed.begin(), timed.end(), trusted,
                               [](const Timed& t, std::int64_t ms) { return t.ms < ms; });
  Accounted part;
  part.floor = trusted;
  part.listedAtMs = listedAtMs;
  // Of 70 files from the floor on, 64 are named and 6 go into `rest`; with exactly 64, `rest`
  // stays empty.
  const auto named = static_cast<std::size_t>(timed.end() - from) > kMaxNamed ? from + kMaxNamed : timed.end();
  for (auto it = from; it != named; ++it) part.files.emplace(it->name, it->ms);
  if (named != timed.end()) part.rest = Rest{timed.end() - named, named->digestFromHere};
  return part;
}

std::string TailOffset::description() const {
  const char* name = kind_ == Kind::Byte ? "byte" : kind_ == Kind::MessageIndex ? "messageIndex" : "unixMs";
  return std::string(name) + "(" + std::to_string(value_) + ")";
}

const std::vector<HistorySource>& allHistorySources() {
  static const std::vector<HistorySource> all = [] {
    std::vector<HistorySource> v;
    for (const auto& row : agentTable()) v.push_back(row.source);
    return v;
  }();
  return all;
}

std::string_view historySourceId(HistorySource source) { return agentDescriptor(source).id; }

std::optional<HistorySource> historySourceFromId(std::string_view id) {
  const AgentDescriptor* row = findAgent(id);
  if (row == nullptr) return std::nullopt;
  return row->source;
}

bool hasBackwardReader(HistorySource source) { return agentDescriptor(source).backwardPager != BackwardPager::None; }

std::string md5Prefix16(std::string_view s) { return digest::md5Hex(s).substr(0, 16); }

// The line reaches parse() as a jsonObject record, whose bytes() is empty, so an agent's parse()
// has to accept that kind as well.
std::optional<HistoryMessage> HarnessParser::parseLine(std::string_view line) const {
  if (line.empty()) return std::nullopt;
  auto object = decodeObject(line);
  if (!object) return std::nullopt;
  return parse(TranscriptRecord::jsonObject(std::move(*object)));
}

}  // namespace murla::transcripts

// Mixes the same three fields that equality compares, so equal messages hash alike; a field added
// to the message may be left out here without breaking that.
std::size_t std::hash<murla::transcripts::HistoryMessage>::operator()(
    const murla::transcripts::HistoryMessage& m) const noexcept {
  std::size_t h = std::hash<std::string>()(m.messageId);
  h ^= std::hash<std::string>()(m.text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<long long>()(m.timestamp.time_since_epoch().count()) + 0x9e3779b97f4a7c15ULL +
       (h << 6) + (h >> 2);
  return h;
}
