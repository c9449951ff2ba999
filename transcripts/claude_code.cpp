#include "transcripts/claude_code.h"

#include "core/json.h"
#include "transcripts/jsonl.h"

#include <atomic>

namespace murla::transcripts {

namespace {

std::atomic<std::uint64_t> bytesDecoded{0};

// Whether a line's own top-level "type" and "isSidechain", read without
// decoding it, already say it is no assistant turn of the main conversation.
// Escaped letters are left to the full decoding.
bool plainlyNoAssistantTurn(std::string_view line) {
  const auto values = topLevelValues(line, {"type", "isSidechain"});
  if (!values) return false;
  const auto& type = (*values)[0];
  const auto& sidechain = (*values)[1];
  if (sidechain == std::string_view("true")) return true;
  if (!type) return true;
  if (type->find('\\') != std::string_view::npos) return false;
  return *type != std::string_view(R"("assistant")");
}

}  // namespace

std::optional<HistoryMessage> ClaudeCodeParser::parse(const TranscriptRecord& record) const {
  if (record.isJsonl()) return parseLine(record.bytes());
  return parseRecord(record, &parseObject);
}

std::optional<HistoryMessage> ClaudeCodeParser::parseLine(std::string_view line) const {
  // A line of a large tool result is stepped over, never decoded, to learn
  // that it holds nothing to speak.
  if (line.empty() || plainlyNoAssistantTurn(line)) return std::nullopt;
  bytesDecoded += line.size();
  const auto object = decodeObject(line);
  if (!object) return std::nullopt;
  return parseObject(*object);
}

std::uint64_t ClaudeCodeParser::_test_bytesDecoded() { return bytesDecoded.load(); }

std::optional<HistoryMessage> ClaudeCodeParser::parseObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const RecordFacts facts = ClaudeCodeRecordDecoder::factsOf(object);
  if (facts.role != RecordFacts::Role::Assistant || facts.sidechain) return std::nullopt;
  if (!facts.textBlocks || facts.textBlocks->empty()) return std::nullopt;
  std::string text = trimEnds(joinParts(*facts.textBlocks, '\n'));
  if (text.empty()) return std::nullopt;
  std::string id;
  if (auto uuid = json::getString(object, "uuid")) {
    id = std::move(*uuid);
  } else if (auto mid = json::getString(*json::getObject(object, "message"), "id")) {  // the text came from it
    id = std::move(*mid);
  }
  const auto ts = object.find("timestamp");
  return HistoryMessage{std::move(id), std::move(text), parseTimestamp(ts == object.end() ? nullptr : &*ts)};
}

RecordFacts ClaudeCodeRecordDecoder::factsOf(const Json& object) {
  RecordFacts facts;
  if (!object.is_object()) return facts;
  facts.role = roleNamed(stringAt(object, "type"));
  facts.sidechain = json::getBool(object, "isSidechain").value_or(false);
  facts.cwd = stringAt(object, "cwd").value_or("");
  facts.gitBranch = stringAt(object, "gitBranch").value_or("");
  if (const Json* message = json::getObject(object, "message")) {
    facts.plainText = stringAt(*message, "content");
    facts.textBlocks = textParts(*message, "text");
  }
  return facts;
}

std::span<const std::string_view> ClaudeCodeRecordDecoder::turnMarkers() const {
  return roleTurnMarkers();
}

std::span<const std::string_view> ClaudeCodeRecordDecoder::skippedPromptPrefixes() const {
  static constexpr std::string_view kPrefixes[] = {"<command-", "<system-reminder>", "<local-command-stdout>"};
  return kPrefixes;
}

bool ClaudeCodeRecordDecoder::mayHoldAssistantTurn(std::string_view line) const {
  return !plainlyNoAssistantTurn(line);
}

}  // namespace murla::transcripts
