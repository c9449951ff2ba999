/*
 * Reads one Pi transcript entry at a time, in two independent ways. The decoder turns an entry
 * into facts for summaries: the working folder from a "session" entry, the role and text from a
 * "message" entry of whatever role. The parser yields a message to narrate, and only for an
 * assistant entry with text left after trimming. Neither keeps state between entries.
 */
#include "transcripts/pi.h"

#include "core/json.h"
#include "transcripts/jsonl.h"

namespace murla::transcripts {

RecordFacts PiRecordDecoder::factsOf(const Json& object) {
  RecordFacts facts;
  const auto type = stringAt(object, "type");
  if (type == "session") {
    facts.cwd = stringAt(object, "cwd").value_or("");
    return facts;
  }
  const Json* message = type == "message" ? json::getObject(object, "message") : nullptr;
  // Other entry types, and a "message" entry without its object, give facts left at their
  // defaults.
  if (message == nullptr) return facts;
  facts.role = roleNamed(stringAt(*message, "role"));
  facts.plainText = stringAt(*message, "content");
  facts.textBlocks = contentTexts(*message, [](const Json& part) { return stringAt(part, "type") == "text"; });
  return facts;
}

std::span<const std::string_view> PiRecordDecoder::turnMarkers() const {
  return roleTurnMarkers();
}

bool PiRecordDecoder::mayHoldAssistantTurn(std::string_view line) const {
  return mayHoldWord(line, "assistant");
}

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
  // Checked after trimming, so a reply of nothing but blanks is not narrated.
  std::string text = trimEnds(*parts);
  if (text.empty()) return std::nullopt;
  const auto ts = object.find("timestamp");
  std::string id = json::getString(object, "id").value_or("");
  // Sessions of Pi's first format give their entries no id: the parts as
  // joined and the entry's time name the message instead, the same on every
  // read of the file.
  if (id.empty()) {
    std::string stamp;
    if (ts != object.end()) stamp = ts->is_string() ? ts->get<std::string>() : ts->dump();
    // Resume points store message ids and compare them on the next run, so hashing anything else,
    // such as the trimmed text, would stop stored ids from matching. Without a timestamp the stamp
    // is empty, and equal texts then share an id.
    id = md5Prefix16(*parts + stamp);
  }
  return HistoryMessage{std::move(id), std::move(text), parseTimestamp(ts == object.end() ? nullptr : &*ts)};
}

}  // namespace murla::transcripts
