#include "transcripts/codex.h"

#include "core/json.h"
#include "transcripts/jsonl.h"

namespace murla::transcripts {

std::optional<HistoryMessage> CodexParser::parse(const TranscriptRecord& record) const {
  return parseRecord(record, &parseObject);
}

std::optional<HistoryMessage> CodexParser::parseObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  if (json::getString(object, "type") != std::optional<std::string>("response_item")) return std::nullopt;
  const Json* payload = json::getObject(object, "payload");
  if (payload == nullptr) return std::nullopt;
  if (json::getString(*payload, "type") != std::optional<std::string>("message")) return std::nullopt;
  if (json::getString(*payload, "role") != std::optional<std::string>("assistant")) return std::nullopt;
  const auto parts = joinedTextParts(*payload, "output_text");
  if (!parts) return std::nullopt;
  const std::string stamp = json::getString(object, "timestamp").value_or("");
  // The digest covers the parts exactly as joined, blanks at the ends
  // included, so that it matches ids made elsewhere.
  std::string text = trimEnds(*parts);
  if (text.empty()) return std::nullopt;
  return HistoryMessage{md5Prefix16(*parts + stamp), std::move(text),
                        parseInternetDateTime(stamp).value_or(clock::TimePoint{})};
}

}  // namespace murla::transcripts
