#include "search/summarizer.h"

#include "core/json.h"
#include "core/text.h"

#include <sys/stat.h>

#include <cmath>
#include <vector>

namespace murla::search {

namespace {

constexpr std::string_view kUserMarker = R"("role":"user")";
constexpr std::string_view kAssistantMarker = R"("role":"assistant")";
constexpr std::string_view kSkippedPromptPrefixes[] = {"<command-", "<system-reminder>", "<local-command-stdout>"};

// The non-empty lines of a byte range, split before any decoding.
std::vector<std::string_view> splitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > start) lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A line as a JSON object. Invalid bytes inside an otherwise whole line are
// read as U+FFFD rather than costing the line.
std::optional<Json> parseLine(std::string_view line) {
  if (line.empty() || line.front() != '{') {
    // A record always starts with its brace; anything else is a cut line.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
  }
  if (text::isValidUtf8(line)) return json::parseObject(line);
  return json::parseObject(text::replacingInvalidUtf8(line));
}

bool isSidechain(const Json& object) { return json::getBool(object, "isSidechain").value_or(false); }

// The "content" array when every element is an object.
const Json* objectList(const Json& message) {
  const Json* content = json::getArray(message, "content");
  if (!content) return nullptr;
  for (const auto& block : *content) {
    if (!block.is_object()) return nullptr;
  }
  return content;
}

std::string promptText(const Json& message) {
  if (auto s = json::getString(message, "content")) return *s;
  const Json* blocks = objectList(message);
  if (!blocks) return "";
  std::string joined;
  bool first = true;
  for (const auto& block : *blocks) {
    if (json::getString(block, "type") != "text") continue;
    auto text = json::getString(block, "text");
    if (!text) continue;
    if (!first) joined += ' ';
    joined += *text;
    first = false;
  }
  return joined;
}

std::string listText(std::string_view text) {
  return text::graphemePrefix(SummarizerHelpers::cleanForList(text), Summarizer::listLength);
}

std::string fileId(const std::string& path) {
  const std::string name = lastPathComponent(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string SummarizerHelpers::cleanForList(std::string_view input) {
  static const text::Regex urlRegex(R"(https?://\S+)");
  static const text::Regex whitespaceRegex(R"(\s+)");
  std::string s;
  s.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    if (input.compare(i, 3, "```") == 0) {
      s += ' ';
      i += 3;
    } else {
      s += input[i++];
    }
  }
  s = urlRegex.replaceAllLiteral(s, "");
  std::string t;
  t.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "**") == 0) {
      i += 2;
    } else {
      t += s[i] == '\n' ? ' ' : s[i];
      ++i;
    }
  }
  return text::trimWhitespaceAndNewlines(whitespaceRegex.replaceAllLiteral(t, " "));
}

std::int64_t SummarizerHelpers::countOccurrences(std::string_view needle, std::string_view haystack) {
  if (needle.empty() || haystack.size() < needle.size()) return 0;
  std::int64_t count = 0;
  std::size_t at = 0;
  while ((at = haystack.find(needle, at)) != std::string_view::npos) {
    ++count;
    at += needle.size();
  }
  return count;
}

std::string SummarizerHelpers::decodeCwd(std::string_view basename) {
  std::string name(basename);
  if (!name.empty() && name.front() == '-') name.erase(0, 1);
  if (name.empty()) return "";
  for (char& c : name) {
    if (c == '-') c = '/';
  }
  return "/" + name;
}

std::optional<SessionRecord> Summarizer::summarize(const std::string& jsonlPath) {
  struct stat st {};
  if (::stat(jsonlPath.c_str(), &st) != 0) return std::nullopt;
  SessionRecord r;
  r.path = jsonlPath;
  r.id = fileId(jsonlPath);
  r.size = static_cast<std::int64_t>(st.st_size);
  r.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  r.source = "claude-code";

  std::string head;
  if (auto bytes = files::readRange(jsonlPath, 0, static_cast<std::size_t>(headBytes))) head = std::move(bytes).value();

  for (std::string_view line : splitLines(head)) {
    const auto object = parseLine(line);
    if (!object) continue;
    if (r.cwd.empty()) {
      if (auto cwd = json::getString(*object, "cwd"); cwd && !cwd->empty()) r.cwd = *cwd;
    }
    if (r.gitBranch.empty() && !isSidechain(*object)) {
      if (auto branch = json::getString(*object, "gitBranch"); branch && !branch->empty()) r.gitBranch = *branch;
    }
    if (r.firstUserPrompt.empty() && json::getString(*object, "type") == "user" && !isSidechain(*object)) {
      if (const Json* message = json::getObject(*object, "message")) {
        const std::string trimmed = text::trimWhitespaceAndNewlines(promptText(*message));
        bool skipped = trimmed.empty();
        for (std::string_view prefix : kSkippedPromptPrefixes) {
          if (trimmed.compare(0, prefix.size(), prefix) == 0) skipped = true;
        }
        if (!skipped) r.firstUserPrompt = listText(trimmed);
      }
    }
    if (!r.cwd.empty() && !r.gitBranch.empty() && !r.firstUserPrompt.empty()) break;
  }

  const std::int64_t markers = SummarizerHelpers::countOccurrences(kUserMarker, head) +
                               SummarizerHelpers::countOccurrences(kAssistantMarker, head);
  double scale = 1.0;
  if (!head.empty()) scale = std::max(1.0, static_cast<double>(r.size) / static_cast<double>(head.size()));
  r.msgCount = static_cast<std::int64_t>(std::round(static_cast<double>(markers) * scale));

  if (auto tail = SummarizerHelpers::readTail(jsonlPath, tailBytes)) {
    const auto lines = splitLines(*tail);
    for (auto it = lines.rbegin(); it != lines.rend() && r.lastSnippet.empty(); ++it) {
      // A record of type "assistant" names it, unless written with escapes.
      if (it->find("assistant") == std::string_view::npos && it->find("\\u") == std::string_view::npos) continue;
      const auto object = parseLine(*it);
      if (!object || json::getString(*object, "type") != "assistant" || isSidechain(*object)) continue;
      const Json* message = json::getObject(*object, "message");
      const Json* blocks = message ? objectList(*message) : nullptr;
      if (!blocks) continue;
      for (const auto& block : *blocks) {
        if (json::getString(block, "type") != "text") continue;
        auto text = json::getString(block, "text");
        if (!text || text::trimWhitespaceAndNewlines(*text).empty()) continue;
        r.lastSnippet = listText(*text);
        break;
      }
    }
  }

  if (r.cwd.empty()) r.cwd = SummarizerHelpers::decodeCwd(lastPathComponent(deletingLastPathComponent(jsonlPath)));
  r.project = lastPathComponent(r.cwd);
  return r;
}

}  // namespace murla::search
