#include "transcripts/codex.h"

#include "core/json.h"
#include "transcripts/jsonl.h"

#include <algorithm>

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
  } else if (type == "event_msg" && stringAt(*payload, "type") == "user_message") {
    // What the user typed, as the session's events tell it: the desktop
    // app writes a user's turn only this way.
    facts.role = RecordFacts::Role::User;
    facts.plainText = stringAt(*payload, "message");
  }
  return facts;
}

namespace {

// The markers in turnMarkers()' order.
enum Marker { kUserRole, kAssistantRole, kUserEvent };

}  // namespace

std::span<const std::string_view> CodexRecordDecoder::turnMarkers() const {
  static constexpr std::string_view kMarkers[] = {R"("role":"user")", R"("role":"assistant")",
                                                  R"("type":"user_message")"};
  return kMarkers;
}

std::int64_t CodexRecordDecoder::turnsCounted(std::span<const std::int64_t> counts) const {
  if (counts.size() <= kUserEvent) return RecordDecoder::turnsCounted(counts);
  // The command-line tool writes each user turn twice, as a message and as
  // an event; the desktop app only as the event. Either way one turn.
  return std::max(counts[kUserRole], counts[kUserEvent]) + counts[kAssistantRole];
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

std::string CodexRecordDecoder::listText(std::string_view text) const {
  // The editor extensions put the editor's state ahead of the request,
  // under headings of their own; the user's words follow the last one.
  static constexpr std::string_view kEditorContext = "# Context from my IDE setup:";
  static constexpr std::string_view kRequest = "## My request for Codex:";
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text.substr(start).substr(0, kEditorContext.size()) != kEditorContext)
    return std::string(text);
  const std::size_t request = text.find(kRequest, start);
  if (request == std::string_view::npos) return std::string(text);
  return std::string(text.substr(request + kRequest.size()));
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
