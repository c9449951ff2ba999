#include "transcripts/model.h"

#include "core/digest.h"

#include <algorithm>
#include <array>

namespace murla::transcripts {

TranscriptRecord TranscriptRecord::jsonl(std::string bytes) {
  return TranscriptRecord(Kind::Jsonl, std::move(bytes), Json());
}

TranscriptRecord TranscriptRecord::jsonObject(Json object) {
  return TranscriptRecord(Kind::JsonObject, std::string(), std::move(object));
}

TailOffset TailOffset::advanced(const TailOffset& next) const {
  if (kind_ == Kind::UnixMs && next.kind_ == Kind::UnixMs) {
    return unixMs(std::max(value_, next.value_));
  }
  return next;
}

std::string TailOffset::description() const {
  const char* name = kind_ == Kind::Byte ? "byte" : kind_ == Kind::MessageIndex ? "messageIndex" : "unixMs";
  return std::string(name) + "(" + std::to_string(value_) + ")";
}

namespace {
struct SourceRow {
  HistorySource source;
  std::string_view id;
  bool backward;
};
constexpr std::array<SourceRow, 7> kSources{{
    {HistorySource::ClaudeCode, "claude-code", true},
    {HistorySource::Codex, "codex", true},
    {HistorySource::Gemini, "gemini", true},
    {HistorySource::OpenCode, "opencode", false},
    {HistorySource::Aider, "aider", true},
    {HistorySource::Cline, "cline", false},
    {HistorySource::Pi, "pi", true},
}};

const SourceRow& rowFor(HistorySource source) {
  for (const auto& row : kSources) {
    if (row.source == source) return row;
  }
  return kSources[0];
}
}  // namespace

const std::vector<HistorySource>& allHistorySources() {
  static const std::vector<HistorySource> all = [] {
    std::vector<HistorySource> v;
    for (const auto& row : kSources) v.push_back(row.source);
    return v;
  }();
  return all;
}

std::string_view historySourceId(HistorySource source) { return rowFor(source).id; }

std::optional<HistorySource> historySourceFromId(std::string_view id) {
  for (const auto& row : kSources) {
    if (row.id == id) return row.source;
  }
  return std::nullopt;
}

bool hasBackwardReader(HistorySource source) { return rowFor(source).backward; }

std::string md5Prefix16(std::string_view s) { return digest::md5Hex(s).substr(0, 16); }

}  // namespace murla::transcripts

std::size_t std::hash<murla::transcripts::HistoryMessage>::operator()(
    const murla::transcripts::HistoryMessage& m) const noexcept {
  std::size_t h = std::hash<std::string>()(m.messageId);
  h ^= std::hash<std::string>()(m.text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<long long>()(m.timestamp.time_since_epoch().count()) + 0x9e3779b97f4a7c15ULL +
       (h << 6) + (h >> 2);
  return h;
}
