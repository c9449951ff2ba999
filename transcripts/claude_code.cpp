#include "transcripts/claude_code.h"

#include "core/json.h"
#include "transcripts/jsonl.h"

#include <vector>

namespace murla::transcripts {

std::optional<HistoryMessage> ClaudeCodeParser::parse(const TranscriptRecord& record) const {
  if (record.isJsonObject()) return parseObject(record.object());  // no copy of a decoded record
  const auto object = parseFront(record);
  if (!object) return std::nullopt;
  return parseObject(*object);
}

std::optional<HistoryMessage> ClaudeCodeParser::parseObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  if (json::getString(object, "type") != std::optional<std::string>("assistant")) return std::nullopt;
  if (json::getBool(object, "isSidechain") == std::optional<bool>(true)) return std::nullopt;
  const Json* message = json::getObject(object, "message");
  if (message == nullptr) return std::nullopt;
  const Json* content = json::getArray(*message, "content");
  if (content == nullptr) return std::nullopt;
  // Collect the text parts by reference: a single part (the usual case) is
  // trimmed straight from the parsed value without further copies.
  std::vector<const std::string*> parts;
  for (const auto& part : *content) {
    if (!part.is_object()) return std::nullopt;
  }
  for (const auto& part : *content) {
    const auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    const auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    parts.push_back(&text->get_ref<const std::string&>());
  }
  if (parts.empty()) return std::nullopt;
  std::string text;
  if (parts.size() == 1) {
    text = trimEnds(*parts.front());
  } else {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += *parts[i];
    }
    text = trimEnds(joined);
  }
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

TailOffset ClaudeCodeReader::initialOffset(const std::string& path) const {
  return TailOffset::byte(currentFileSize(path));
}

TailRead ClaudeCodeReader::readSince(const std::string& path, const TailOffset& offset) const {
  return jsonlByteTail(path, offset);
}

}  // namespace murla::transcripts
