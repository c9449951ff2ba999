#include "transcripts/codex.h"

#include "core/json.h"
#include "transcripts/jsonl.h"

namespace murla::transcripts {

RecordFacts CodexRecordDecoder::factsOf(const Json& object) {
  RecordFacts facts;
  const Json* payload = json::getObject(object, "payload");
  if (payload == nullptr) return facts;
  const auto type = stringAt(object, "type");
  if (type == "session_meta" || type == "turn_context") {
    facts.cwd = stringAt(*payload, "cwd").value_or("");
    if (const Json* git = json::getObject(*payload, "git")) facts.gitBranch = stringAt(*git, "branch").value_or("");
  } else if (type == "response_item" && stringAt(*payload, "type") == "message") {
    facts.role = roleNamed(stringAt(*payload, "role"));
    if (facts.role != RecordFacts::Role::None)
      facts.textBlocks = textParts(*payload, facts.role == RecordFacts::Role::User ? "input_text" : "output_text");
  }
  return facts;
}

std::span<const std::string_view> CodexRecordDecoder::turnMarkers() const {
  return roleTurnMarkers();
}

bool CodexRecordDecoder::mayHoldAssistantTurn(std::string_view line) const {
  return mayHoldWord(line, "assistant");
}

std::span<const std::string_view> CodexRecordDecoder::skippedPromptPrefixes() const {
  // What Codex sends ahead of the user's first words, as user turns.
  static constexpr std::string_view kPrefixes[] = {"<environment_context>", "<user_instructions>",
                                                   "# AGENTS.md instructions"};
  return kPrefixes;
}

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
