#include "transcripts/pi.h"

#include "core/json.h"
#include "transcripts/jsonl.h"

namespace murla::transcripts {

std::optional<HistoryMessage> PiParser::parse(const TranscriptRecord& record) const {
  return parseRecord(record, &parseObject);
}

std::optional<HistoryMessage> PiParser::parseObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  if (json::getString(object, "type") != std::optional<std::string>("message")) return std::nullopt;
  const Json* message = json::getObject(object, "message");
  if (message == nullptr) return std::nullopt;
  if (json::getString(*message, "role") != std::optional<std::string>("assistant")) return std::nullopt;
  const auto parts = joinedTextParts(*message, "text");
  if (!parts) return std::nullopt;
  std::string text = trimEnds(*parts);
  if (text.empty()) return std::nullopt;
  const auto ts = object.find("timestamp");
  return HistoryMessage{json::getString(object, "id").value_or(""), std::move(text),
                        parseTimestamp(ts == object.end() ? nullptr : &*ts)};
}

}  // namespace murla::transcripts
