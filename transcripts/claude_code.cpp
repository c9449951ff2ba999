#include "transcripts/claude_code.h"

#include "core/json.h"
#include "transcripts/jsonl.h"


namespace murla::transcripts {

std::optional<HistoryMessage> ClaudeCodeParser::parse(const TranscriptRecord& record) const {
  return parseRecord(record, &parseObject);
}

std::optional<HistoryMessage> ClaudeCodeParser::parseObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  if (json::getString(object, "type") != std::optional<std::string>("assistant")) return std::nullopt;
  if (json::getBool(object, "isSidechain") == std::optional<bool>(true)) return std::nullopt;
  const Json* message = json::getObject(object, "message");
  if (message == nullptr) return std::nullopt;
  const auto parts = joinedTextParts(*message, "text");
  if (!parts) return std::nullopt;
  std::string text = trimEnds(*parts);
  if (text.empty()) return std::nullopt;
  std::string id;
  if (auto uuid = json::getString(object, "uuid")) {
    id = std::move(*uuid);
  } else if (auto mid = json::getString(*message, "id")) {
    id = std::move(*mid);
  }
  const auto ts = object.find("timestamp");
  return HistoryMessage{std::move(id), std::move(text), parseTimestamp(ts == object.end() ? nullptr : &*ts)};
}

}  // namespace murla::transcripts
