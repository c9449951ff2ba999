#include "search/summarizer.h"

#include "core/json.h"
#include "core/text.h"
#include "transcripts/claude_code.h"
#include "transcripts/jsonl.h"
#include "transcripts/model.h"

#include <sys/stat.h>

#include <cmath>
#include <vector>

namespace murla::search {

namespace {

using transcripts::RecordFacts;

constexpr std::string_view kSkippedPromptPrefixes[] = {"<command-", "<system-reminder>", "<local-command-stdout>"};

// A user turn's text: its content when written as one string, else its text
// blocks joined with one space.
std::string promptText(const RecordFacts& facts) {
  if (facts.plainText) return std::string(*facts.plainText);
  if (facts.textBlocks) return transcripts::joinParts(*facts.textBlocks, ' ');
  return "";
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
  static const transcripts::ClaudeCodeRecordDecoder claudeCode;
  return summarize(jsonlPath, claudeCode);
}

std::optional<SessionRecord> Summarizer::summarize(const std::string& jsonlPath,
                                                   const transcripts::RecordDecoder& decoder) {
  struct stat st {};
  if (::stat(jsonlPath.c_str(), &st) != 0) return std::nullopt;
  SessionRecord r;
  r.path = jsonlPath;
  r.id = fileId(jsonlPath);
  r.size = static_cast<std::int64_t>(st.st_size);
  r.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  r.source = std::string(transcripts::historySourceId(decoder.source()));

  std::string head;
  if (auto bytes = files::readRegularRange(jsonlPath, 0, static_cast<std::size_t>(headBytes))) head = std::move(bytes).value();

  for (std::string_view line : transcripts::nonEmptyLines(head)) {
    const auto object = transcripts::parseWindowLine(line);
    if (!object) continue;
    const RecordFacts facts = decoder.facts(*object);
    // A side conversation still names the session's folder, but never its
    // branch or prompt.
    if (r.cwd.empty()) r.cwd = facts.cwd;
    if (r.gitBranch.empty() && !facts.sidechain) r.gitBranch = facts.gitBranch;
    if (r.firstUserPrompt.empty() && facts.role == RecordFacts::Role::User && !facts.sidechain) {
      const std::string trimmed = text::trimWhitespaceAndNewlines(promptText(facts));
      bool skipped = trimmed.empty();
      for (std::string_view prefix : kSkippedPromptPrefixes) {
        if (trimmed.compare(0, prefix.size(), prefix) == 0) skipped = true;
      }
      if (!skipped) r.firstUserPrompt = listText(trimmed);
    }
    if (!r.cwd.empty() && !r.gitBranch.empty() && !r.firstUserPrompt.empty()) break;
  }

  std::int64_t markers = 0;
  for (std::string_view marker : decoder.turnMarkers()) markers += SummarizerHelpers::countOccurrences(marker, head);
  double scale = 1.0;
  if (!head.empty()) scale = std::max(1.0, static_cast<double>(r.size) / static_cast<double>(head.size()));
  r.msgCount = static_cast<std::int64_t>(std::round(static_cast<double>(markers) * scale));

  if (auto tail = SummarizerHelpers::readTail(jsonlPath, tailBytes)) {
    const auto lines = transcripts::nonEmptyLines(*tail);
    for (auto it = lines.rbegin(); it != lines.rend() && r.lastSnippet.empty(); ++it) {
      if (!decoder.mayHoldAssistantTurn(*it)) continue;
      const auto object = transcripts::parseWindowLine(*it);
      if (!object) continue;
      const RecordFacts facts = decoder.facts(*object);
      // Only blocks give the snippet: a turn written as one string does not.
      if (facts.role != RecordFacts::Role::Assistant || facts.sidechain || !facts.textBlocks) continue;
      for (std::string_view text : *facts.textBlocks) {
        if (text::trimWhitespaceAndNewlines(text).empty()) continue;
        r.lastSnippet = listText(text);
        break;
      }
    }
  }

  if (r.cwd.empty()) r.cwd = SummarizerHelpers::decodeCwd(lastPathComponent(deletingLastPathComponent(jsonlPath)));
  r.project = lastPathComponent(r.cwd);
  return r;
}

}  // namespace murla::search
