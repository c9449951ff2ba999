#include "transcripts/claude_code.h"

#include "core/json.h"
#include "core/text.h"
#include "transcripts/jsonl.h"

#include <atomic>
#include <utility>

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
  facts.agentWritten = json::getBool(object, "isMeta").value_or(false);
  facts.compactSummary = json::getBool(object, "isCompactSummary").value_or(false);
  if (const Json* message = json::getObject(object, "message")) {
    facts.plainText = stringAt(*message, "content");
    facts.textBlocks = textParts(*message, "text");
  }
  return facts;
}

std::span<const std::string_view> ClaudeCodeRecordDecoder::turnMarkers() const {
  return roleTurnMarkers();
}

namespace {

// What the record of a slash command the user typed begins with.
constexpr std::string_view kCommand = "<command-";
// The one command titled by the request it writes out (when typed bare).
constexpr std::string_view kInit = "/init";
// What the editor extension puts ahead of the user's words.
constexpr std::string_view kEditorBlocks[] = {"ide_opened_file", "ide_selection"};

std::string openTag(std::string_view tag) { return "<" + std::string(tag) + ">"; }
std::string closeTag(std::string_view tag) { return "</" + std::string(tag) + ">"; }

// The trimmed text inside the first <tag>…</tag> of `text`; nothing when
// there is no such pair.
std::optional<std::string> inside(std::string_view text, std::string_view tag) {
  const std::string open = openTag(tag);
  const std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t from = begin + open.size();
  const std::size_t end = text.find(closeTag(tag), from);
  if (end == std::string_view::npos) return std::nullopt;
  return text::trimWhitespaceAndNewlines(text.substr(from, end - from));
}

// A command record as the user typed it: "/name args", or "/name" alone.
std::optional<std::string> typedCommand(std::string_view record) {
  auto name = inside(record, "command-name");
  if (!name || name->empty()) return std::nullopt;
  if (!name->starts_with('/')) name->insert(0, "/");
  const std::string args = inside(record, "command-args").value_or("");
  return args.empty() ? *name : *name + " " + args;
}

// `text` after the editor's blocks ahead of it; empty when nothing but
// them (or one left open) is there.
std::string afterEditorBlocks(std::string text) {
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view tag : kEditorBlocks) {
      if (!text.starts_with(openTag(tag))) continue;
      const std::size_t end = text.find(closeTag(tag));
      if (end == std::string::npos) return {};
      text = text::trimWhitespaceAndNewlines(std::string_view(text).substr(end + closeTag(tag).size()));
      cut = true;
    }
  }
  return text;
}

}  // namespace

std::span<const std::string_view> ClaudeCodeRecordDecoder::skippedPromptPrefixes() const {
  // What Claude Code writes in the user's place: commands, reminders, a local
  // command's output and the notice ahead of it (in a tag of its own in
  // newer versions).
  static constexpr std::string_view kPrefixes[] = {
      kCommand, "<system-reminder>", "<local-command-stdout>", "<local-command-caveat>",
      "Caveat: The messages below were generated by the user while running local commands."};
  return kPrefixes;
}

std::optional<std::string> ClaudeCodeRecordDecoder::userWords(const RecordFacts& facts, PromptReading& reading) const {
  // The summary a compacted conversation left: no one's words here, and it
  // tells nothing of a command before it.
  if (facts.compactSummary) return std::nullopt;
  const std::optional<std::string> command = std::exchange(reading.command, std::nullopt);
  std::string text = userText(facts);
  if (text.starts_with(kCommand)) {
    // Titled by the turn after it, which tells a command that only ran
    // (its output follows) from one that asks the agent (its prompt follows).
    reading.command = typedCommand(text);
    return std::nullopt;
  }
  if (text.starts_with(openTag("bash-input"))) {
    const auto shell = inside(text, "bash-input");
    if (!shell || shell->empty()) return std::nullopt;
    return "! " + *shell;
  }
  auto words = wordsIn(afterEditorBlocks(std::move(text)));
  if (!words) return std::nullopt;
  if (command) {
    // The prompt a command wrote out on the user's behalf (marked as Claude
    // Code's own): titled as the user typed the command. A bare /init is
    // titled by its request, however it is marked.
    if (*command == kInit) return words;
    if (facts.agentWritten) return command;
    return words;  // the user's own words after a command that wrote none
  }
  if (facts.agentWritten) return std::nullopt;
  return words;
}

bool ClaudeCodeRecordDecoder::mayHoldAssistantTurn(std::string_view line) const {
  return !plainlyNoAssistantTurn(line);
}

}  // namespace murla::transcripts
