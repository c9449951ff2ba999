#include "transcripts/codex.h"

#include "core/json.h"
#include "core/text.h"
#include "transcripts/jsonl.h"

#include <algorithm>
#include <iterator>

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

std::optional<std::string> CodexRecordDecoder::userWords(const RecordFacts& facts, PromptReading& reading) const {
  auto words = RecordDecoder::userWords(facts, reading);
  // The editor extensions and the desktop app put what they add (the
  // editor's state, the files the user mentioned) ahead of the request,
  // under headings of their own; the user's words follow the request's.
  static constexpr std::string_view kAdded[] = {"# Context from my IDE setup:", "# Files mentioned by the user:"};
  static constexpr std::string_view kRequest = "## My request for Codex:";
  if (!words || std::none_of(std::begin(kAdded), std::end(kAdded), [&](auto a) { return words->starts_with(a); }))
    return words;
  const std::size_t request = words->find(kRequest);
  if (request == std::string::npos) return words;
  return wordsIn(text::trimWhitespaceAndNewlines(std::string_view(*words).substr(request + kRequest.size())));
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
