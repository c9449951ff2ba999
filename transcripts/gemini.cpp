#include "transcripts/gemini.h"

#include "core/json.h"
#include "core/text.h"
#include "transcripts/document_read.h"

namespace murla::transcripts {

std::optional<HistoryMessage> GeminiParser::parse(const TranscriptRecord& record) const {
  return parseRecord(record, &parseObject);
}

std::optional<HistoryMessage> GeminiParser::parseObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  if (json::getString(object, "type") != std::optional<std::string>("gemini")) return std::nullopt;
  auto raw = contentText(object, [](const Json& part) -> std::optional<std::string> {
    // Newer sessions keep the model's thinking as parts marked "thought";
    // it is not part of the answer.
    if (json::getBool(part, "thought") == std::optional<bool>(true)) return std::nullopt;
    return json::getString(part, "text");
  });
  if (!raw) raw = json::getString(object, "text");
  std::string text = trimEnds(raw.value_or(""));
  if (text.empty()) return std::nullopt;
  const std::string stamp = json::getString(object, "timestamp").value_or("");
  std::string id = json::getString(object, "id").value_or("");
  if (id.empty()) id = md5Prefix16(text + stamp);
  return HistoryMessage{std::move(id), std::move(text), parseInternetDateTime(stamp).value_or(clock::TimePoint{})};
}

bool GeminiReader::isDocumentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && text::lowercased(name.substr(dot + 1)) == "json";
}

std::optional<std::vector<Json>> GeminiReader::decodeMessages(std::string_view bytes) {
  const auto document = json::parseObject(bytes);
  if (!document) return std::nullopt;
  const Json* messages = json::getArray(*document, "messages");
  std::vector<Json> elements;
  if (messages == nullptr) return elements;
  for (const auto& element : *messages) {
    if (!element.is_object()) return std::vector<Json>{};
  }
  elements.assign(messages->begin(), messages->end());
  return elements;
}

TailOffset GeminiReader::initialOffset(const std::string& path) const {
  if (isDocumentPath(path)) return documentInitialOffset(path, &decodeMessages);
  return TailOffset::byte(currentFileSize(path));
}

TailRead GeminiReader::readSince(const std::string& path, const TailOffset& offset) const {
  if (isDocumentPath(path)) return documentReadSince(path, offset, &decodeMessages);
  return jsonlByteTail(path, offset);
}

}  // namespace murla::transcripts
