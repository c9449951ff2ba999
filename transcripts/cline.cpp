/*
 * Turns a Cline task, one JSON array rewritten whole, into speakable assistant messages, session
 * facts and read positions. A read goes through decodeArray(), which hands the elements past the
 * cursor to the shared document code; parseObject() then makes a message of an assistant element
 * by joining its text, stripping tool markup, collapsing blanks and digesting the result into an
 * id. Session summaries take a separate path through factsOf(), which keeps the prompt text and
 * lifts the working folder out of the environment details. Both paths share the tag rules, which
 * are built once and not changed afterwards.
 */
#include "transcripts/cline.h"

#include "core/json.h"
#include "core/text.h"
#include "transcripts/document_read.h"
#include "transcripts/jsonl.h"

#include <cmath>
#include <memory>

namespace murla::transcripts {

namespace {

// One pass can leave a tag behind when an element nests in its own kind:
// "<result><result>a</result></result>" first becomes " <result>a </result>", and the second pass
// frees the "a". The cap bounds the work on deeply nested input.
constexpr int kMaxStripPasses = 5;
// Ids take this many characters of the text.
constexpr std::size_t kIdTextCharacters = 64;
// Whole numbers below this magnitude are written as plain digits.
constexpr double kPlainDigitsLimit = 9007000000000000.0;

// The pattern is never null in the list, since only compiled ones are added; stripToolUseXml()
// relies on that and does not check.
struct TagRule {
  std::shared_ptr<const text::Regex> pattern;
  bool keepContent;
};

// Compiled once: the same patterns serve every message.
const std::vector<TagRule>& tagRules() {
  static const std::vector<TagRule> rules = [] {
    std::vector<TagRule> list;
    auto add = [&](std::string_view tag, bool keep) {
      const std::string name(tag);
      const std::string body = keep ? "([\\s\\S]*?)" : "[\\s\\S]*?";
      // The word boundary keeps "<read_file" from matching "<read_files>", and [^>]* lets
      // attributes through. The body is lazy, so two elements of one kind are not swallowed as
      // one. An element without its closing tag does not match and stays in the text.
      auto regex = text::Regex::tryCompile("<" + name + "\\b[^>]*>" + body + "</" + name + ">",
                                           text::Regex::CaseInsensitive);
      if (regex) list.push_back({std::move(regex), keep});
    };
    // Dropping comes before unwrapping, so a question or result inside a dropped element goes with
    // it.
    for (auto tag : ClineParser::dropTags()) add(tag, false);
    for (auto tag : ClineParser::keepTags()) add(tag, true);
    // Sits inside attempt_completion, hence after it:
    // "<attempt_completion><result>Done</result></attempt_completion>" loses both pairs of tags in
    // one pass.
    add("result", true);
    return list;
  }();
  return rules;
}

// The text a native tool call shows the user: the completion's result, the
// question asked, the plan-mode answer.
std::optional<std::string> toolCallText(const Json& part) {
  const auto name = json::getString(part, "name");
  const Json* input = json::getObject(part, "input");
  if (!name || input == nullptr) return std::nullopt;
  const char* field = *name == "attempt_completion"      ? "result"
                      : *name == "ask_followup_question" ? "question"
                      : *name == "plan_mode_respond"     ? "response"
                                                         : nullptr;
  // Other tools have nothing to show, which reads the same as a call without a name or an input
  // object.
  if (field == nullptr) return std::nullopt;
  return json::getString(*input, field);
}

constexpr std::string_view kEnvironmentDetails = "<environment_details>";

// Cline states the folder it works in within the environment details of a
// task's first request, on a line of its own: "# Current Working Directory
// (<folder>) Files". Empty when the details hold no such line.
std::string_view workingFolderIn(std::string_view details) {
  constexpr std::string_view open = "# Current Working Directory (", close = ") Files";
  for (std::size_t at = details.find(open); at != std::string_view::npos; at = details.find(open, at + 1)) {
    // Text that merely mentions the heading in the middle of a line is passed over.
    if (at != 0 && details[at - 1] != '\n') continue;
    const std::size_t end = details.find('\n', at);
    const std::string_view line = details.substr(at, end == std::string_view::npos ? end : end - at);
    // The size test demands at least one character of folder and keeps the length in the next
    // substr() from wrapping below zero.
    if (!line.ends_with(close) || line.size() <= open.size() + close.size()) continue;
    const std::string_view folder = line.substr(open.size(), line.size() - open.size() - close.size());
    // Only an absolute path is taken; otherwise the search goes on to the next such line. The view
    // points into the argument and lives no longer than it.
    if (folder.starts_with('/')) return folder;
  }
  return {};
}

}  // namespace

const std::vector<std::string_view>& ClineParser::dropTags() {
  static const std::vector<std::string_view> tags = {
      "thinking",          "execute_command", "read_file",
      "write_to_file",     "replace_in_file", "list_files",
      "search_files",      "list_code_definition_names",
      "browser_action",    "use_mcp_tool",    "access_mcp_resource"};
  return tags;
}

const std::vector<std::string_view>& ClineParser::keepTags() {
  static const std::vector<std::string_view> tags = {"ask_followup_question", "attempt_completion"};
  return tags;
}

RecordFacts ClineRecordDecoder::factsOf(const Json& object) {
  RecordFacts facts;
  facts.role = roleNamed(stringAt(object, "role"));
  if (facts.role == RecordFacts::Role::None) return facts;
  facts.plainText = stringAt(object, "content");
  // The filter does two jobs: it picks the blocks to keep and fills cwd on the way. It reads
  // facts.role, so the role must be set before this call.
  facts.textBlocks = contentTexts(object, [&facts](const Json& part) {
    // Cline appends the editor's state to every user turn; it is not what
    // the user wrote, but it names the working folder.
    const auto text = stringAt(part, "text");
    const bool isText = stringAt(part, "type") == "text";
    const bool details = text && text->starts_with(kEnvironmentDetails);
    // The first details block that names a folder wins; later ones in the same record leave it
    // alone.
    if (isText && details && facts.role == RecordFacts::Role::User && facts.cwd.empty())
      facts.cwd = workingFolderIn(*text);
    return isText && !details;
  });
  if (facts.role == RecordFacts::Role::User && facts.textBlocks) {
    // The task as the user typed it, without the tags Cline wraps it in.
    constexpr std::string_view open = "<task>", close = "</task>";
    for (auto& block : *facts.textBlocks) {
      std::string_view task = block.substr(std::min(block.size(), block.find_first_not_of(" \t\r\n")));
      if (!task.starts_with(open)) continue;
      task.remove_prefix(open.size());
      block = task.substr(0, task.find(close));
    }
  }
  return facts;
}

std::span<const std::string_view> ClineRecordDecoder::turnMarkers() const {
  return roleTurnMarkers();
}

bool ClineRecordDecoder::mayHoldAssistantTurn(std::string_view line) const {
  return mayHoldWord(line, "assistant");
}

// Cleans text as parseObject() does but without trimming, so a single blank may remain at either
// end.
std::string ClineRecordDecoder::listText(std::string_view text) const {
  return ClineParser::collapseWhitespace(ClineParser::stripToolUseXml(text));
}

// Asks for the array from element 0, so the whole conversation comes back, or nothing if it does
// not decode as an array of objects.
std::optional<std::vector<Json>> ClineRecordDecoder::documentElements(std::string_view bytes) const {
  auto elements = ClineReader::decodeArray(bytes, 0);
  if (!elements) return std::nullopt;
  return std::move(elements->from);
}

std::optional<HistoryMessage> ClineParser::parse(const TranscriptRecord& record) const {
  return parseRecord(record, &parseObject);
}

std::optional<HistoryMessage> ClineParser::parseObject(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  if (json::getString(object, "role") != std::optional<std::string>("assistant")) return std::nullopt;
  const std::string raw = contentText(object, [](const Json& part) {
                            auto piece = json::getString(part, "text");
                            // A native tool call is looked at only when the part has no "text"
                            // string of its own.
                            if (!piece && json::getString(part, "type") == std::optional<std::string>("tool_use")) {
                              piece = toolCallText(part);
                            }
                            return piece;
                          }).value_or("");
  if (text::trimWhitespaceAndNewlines(raw).empty()) return std::nullopt;
  std::string text = text::trimWhitespaceAndNewlines(collapseWhitespace(stripToolUseXml(raw)));
  // A turn that held only dropped tool elements has text before stripping and none after, and
  // gives no message.
  if (text.empty()) return std::nullopt;
  const auto ts = object.find("ts");
  // The id covers the cleaned text, so any change to stripping, collapsing or trimming changes ids
  // and breaks the match with those computed elsewhere. A missing "ts" adds nothing to the digest.
  const std::string id = md5Prefix16(timestampText(ts == object.end() ? nullptr : &*ts) +
                                     text::graphemePrefix(text, kIdTextCharacters));
  return HistoryMessage{id, std::move(text), clock::TimePoint{}};
}

std::string ClineParser::stripToolUseXml(std::string_view input) {
  std::string current(input);
  for (int pass = 0; pass < kMaxStripPasses; ++pass) {
    std::string next = current;
    for (const auto& rule : tagRules()) {
      next = rule.keepContent ? rule.pattern->replaceAllTemplate(next, " $1 ") : rule.pattern->replaceAllLiteral(next, " ");
    }
    // A pass that changed nothing means later ones would not either.
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

std::string ClineParser::collapseWhitespace(std::string_view input) {
  static const auto blanks = text::Regex::tryCompile("\\s+");
  if (!blanks) return std::string(input);
  return blanks->replaceAllLiteral(input, " ");
}

// 1700000000000 gives the same digits whether stored as an integer or as 1700000000000.0, while
// 1.5 keeps its fraction. This text feeds the id, so its form must stay stable.
std::string ClineParser::timestampText(const Json* ts) {
  if (ts == nullptr) return {};
  if (ts->is_string()) return ts->get<std::string>();
  if (ts->is_number_unsigned()) {
    const auto v = ts->get<unsigned long long>();
    if (v == 0) return {};
    if (static_cast<double>(v) < kPlainDigitsLimit) return std::to_string(v);
    // Beyond that, as the number a double holds.
  } else if (ts->is_number_integer()) {
    const auto v = ts->get<long long>();
    if (v == 0) return {};
    if (std::fabs(static_cast<double>(v)) < kPlainDigitsLimit) return std::to_string(v);
  } else if (!ts->is_number_float()) {
    return {};
  }
  const double v = ts->get<double>();
  if (v == 0) return {};
  // The finite and limit tests come before the cast, as converting a double outside the range of
  // long long is undefined.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < kPlainDigitsLimit) {
    return std::to_string(static_cast<long long>(v));
  }
  std::string shortest = text::shortestDecimal(v);
  if (shortest.size() > 2 && shortest.compare(shortest.size() - 2, 2, ".0") == 0) shortest.resize(shortest.size() - 2);
  return shortest;
}

// The count is that of the whole array even when few or no elements are built, because the caller
// moves its cursor to it. A half-written file fails here, and the caller then keeps its old cursor
// and can try again.
std::optional<DocumentElements> ClineReader::decodeArray(std::string_view bytes, std::size_t first) {
  auto tail = decodeArrayTail(bytes, "", first);
  if (!tail || !tail->found || !tail->allObjects) return std::nullopt;
  return DocumentElements{static_cast<std::int64_t>(tail->count),
                          std::move(tail->document.get_ref<Json::array_t&>())};  // taken out, not copied
}

// The empty key selects the root array rather than a member of a top object.
std::optional<ShownDocument> ClineReader::shownElements(std::string_view bytes) { return shownArray(bytes, ""); }

TailOffset ClineReader::initialOffset(const std::string& path) const {
  // A task file the attach finds damaged still shows where the task stands:
  // the save that mends it is read from there.
  return documentInitialOffset(path, &decodeArray, &shownElements);
}

// With the cursor at 3 and five elements in the file, the last two come back as records and the
// new offset is 5.
TailRead ClineReader::readSince(const std::string& path, const TailOffset& offset) const {
  return documentReadSince(path, offset, &decodeArray, parser_);
}

}  // namespace murla::transcripts
