#include "transcripts/gemini.h"

#include "core/json.h"
#include "core/text.h"
#include "transcripts/document_read.h"
#include "transcripts/jsonl.h"

namespace murla::transcripts {

namespace {

constexpr std::size_t kDigestLength = 64;

bool isDigest(std::string_view s) {
  return s.size() == kDigestLength &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

RecordFacts GeminiRecordDecoder::factsOf(const Json& object) {
  RecordFacts facts;
  // The session's header (a line of its own in the line shape, the
  // document's own fields in the other) names the project folder only by
  // its digest.
  if (const auto hash = stringAt(object, "projectHash"); hash && isDigest(*hash)) facts.folderDigest = *hash;
  facts.role = roleNamed(stringAt(object, "type"), "gemini");
  if (facts.role == RecordFacts::Role::None) return facts;
  facts.plainText = stringAt(object, "content");
  facts.textBlocks = contentTexts(object, [](const Json& part) {
    return json::getBool(part, "thought") != std::optional<bool>(true);  // thinking is not the answer
  });
  if (!facts.textBlocks) {
    if (const auto text = stringAt(object, "text")) facts.textBlocks = std::vector<std::string_view>{*text};
  }
  // The file tools take absolute paths: the folders they name lead back to
  // the project.
  if (const Json* calls = json::getArray(object, "toolCalls")) {
    for (const auto& call : *calls) {
      const Json* args = call.is_object() ? json::getObject(call, "args") : nullptr;
      if (args == nullptr) continue;
      for (const auto& [key, value] : args->items()) {
        if (!value.is_string()) continue;
        const std::string_view path = value.get_ref<const std::string&>();
        if (path.starts_with('/')) facts.namedPaths.push_back(path);
      }
    }
  }
  return facts;
}

std::span<const std::string_view> GeminiRecordDecoder::turnMarkers() const {
  static constexpr std::string_view kMarkers[] = {R"("type":"user")", R"("type":"gemini")"};
  return kMarkers;
}

bool GeminiRecordDecoder::mayHoldAssistantTurn(std::string_view line) const {
  return mayHoldWord(line, "gemini");
}

std::optional<std::vector<Json>> GeminiRecordDecoder::documentElements(std::string_view bytes) const {
  auto document = decodeObject(bytes);
  if (!document) return std::nullopt;
  Json messages;
  if (const auto at = document->find("messages"); at != document->end()) {
    messages = std::move(*at);
    document->erase(at);
  }
  // The document's own fields first, as the header line comes first in the
  // line shape; then the messages as the reader takes them (none unless
  // every one is an object).
  std::vector<Json> elements;
  elements.push_back(std::move(*document));
  if (!messages.is_array()) return elements;
  for (const auto& element : messages) {
    if (!element.is_object()) return elements;
  }
  for (auto& element : messages) elements.push_back(std::move(element));
  return elements;
}

std::string_view GeminiRecordDecoder::folderDigestOfPath(std::string_view transcriptPath) const {
  // <tmp>/<project hash>/chats/<session file>
  std::string_view rest = transcriptPath.substr(0, transcriptPath.rfind('/') == std::string_view::npos
                                                       ? 0
                                                       : transcriptPath.rfind('/'));
  const std::size_t chats = rest.rfind('/');
  if (chats == std::string_view::npos || rest.substr(chats + 1) != "chats") return {};
  rest = rest.substr(0, chats);
  const std::size_t slash = rest.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return isDigest(folder) ? folder : std::string_view{};
}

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

std::optional<DocumentElements> GeminiReader::decodeMessages(std::string_view bytes, std::size_t first) {
  auto tail = decodeArrayTail(bytes, "messages", first);
  if (!tail || !tail->document.is_object()) return std::nullopt;
  // Messages that are no array of objects (a hand edit, a damaged save, a
  // repeated key whose last value is something else) say nothing of where
  // the conversation stands: the document is read again once it changes,
  // rather than taken for an empty conversation whose next save would seem
  // to hold only new messages.
  if (tail->document.contains("messages") && !(tail->found && tail->allObjects)) return std::nullopt;
  if (!tail->found) return DocumentElements{};  // no message saved yet
  // Taken out of the document, not copied.
  return DocumentElements{static_cast<std::int64_t>(tail->count),
                          std::move(tail->document["messages"].get_ref<Json::array_t&>())};
}

std::optional<ShownDocument> GeminiReader::shownMessages(std::string_view bytes) {
  return shownArray(bytes, "messages");
}

TailOffset GeminiReader::initialOffset(const std::string& path) const {
  // A document the attach finds damaged still shows where the conversation
  // stands: the save that mends it is read from there.
  if (isDocumentPath(path)) return documentInitialOffset(path, &decodeMessages, &shownMessages);
  return TailOffset::byte(currentFileSize(path));
}

TailRead GeminiReader::readSince(const std::string& path, const TailOffset& offset) const {
  if (isDocumentPath(path)) return documentReadSince(path, offset, &decodeMessages, parser_);
  return jsonlByteTail(path, offset);
}

}  // namespace murla::transcripts
