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

const Json& TranscriptRecord::object() const {
  static const Json null;
  return object_ ? *object_ : null;
}

TailOffset TailOffset::advanced(const TailOffset& next) const {
  if (kind_ == Kind::UnixMs && next.kind_ == Kind::UnixMs) {
    // An equal time keeps the reader's names: it may have delivered more
    // files of that millisecond.
    return next.value_ >= value_ ? next : *this;
  }
  return next;
}

std::optional<TailOffset::Accounted> TailOffset::Accounted::untrustedPart(std::int64_t cursorMs) const {
  // Restored from a stored point: already in that form.
  if (floor != std::numeric_limits<std::int64_t>::min()) return *this;
  if (cursorMs <= listedAtMs) return std::nullopt;
  std::int64_t trusted = 0;
  for (const auto& [name, ms] : files) {
    if (ms <= listedAtMs) trusted = std::max(trusted, ms);
  }
  Accounted part;
  part.floor = trusted;
  part.listedAtMs = listedAtMs;
  for (const auto& [name, ms] : files) {
    if (ms >= trusted) part.files.emplace(name, ms);
  }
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

std::optional<HistoryMessage> HarnessParser::parseLine(std::string_view line) const {
  if (line.empty()) return std::nullopt;
  auto object = decodeObject(line);
  if (!object) return std::nullopt;
  return parse(TranscriptRecord::jsonObject(std::move(*object)));
}

}  // namespace murla::transcripts

std::size_t std::hash<murla::transcripts::HistoryMessage>::operator()(
    const murla::transcripts::HistoryMessage& m) const noexcept {
  std::size_t h = std::hash<std::string>()(m.messageId);
  h ^= std::hash<std::string>()(m.text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<long long>()(m.timestamp.time_since_epoch().count()) + 0x9e3779b97f4a7c15ULL +
       (h << 6) + (h >> 2);
  return h;
}
