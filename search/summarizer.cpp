#include "search/summarizer.h"

#include "core/digest.h"
#include "core/heap.h"
#include "core/json.h"
#include "core/text.h"
#include "transcripts/agents.h"
#include "transcripts/claude_code.h"
#include "transcripts/gemini.h"
#include "transcripts/opencode.h"
#include "transcripts/jsonl.h"
#include "transcripts/model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <vector>

namespace murla::search {

namespace {

using transcripts::RecordFacts;

constexpr std::size_t kFolderMessagesRead = 16;
// Paths named by tool calls kept to find a folder known only by its digest.
constexpr std::size_t kNamedPathsKept = 64;

std::string fileId(const std::string& path) {
  const std::string name = lastPathComponent(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

double secondsOf(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// What the records of one transcript tell, fed oldest first (forward) and
// newest first (backward).
class Gather {
 public:
  Gather(const transcripts::RecordDecoder& decoder, SessionRecord& record) : decoder_(decoder), r_(record) {}

  // True once the folder, the branch and the prompt are known.
  bool forward(const RecordFacts& facts) {
    // A side conversation still names the session's folder, but never its
    // branch or prompt.
    if (r_.cwd.empty()) r_.cwd = facts.cwd;
    if (digest_.empty()) digest_ = facts.folderDigest;
    for (std::string_view path : facts.namedPaths) {
      if (namedPaths_.size() < kNamedPathsKept) namedPaths_.emplace_back(path);
    }
    if (r_.gitBranch.empty() && !facts.sidechain) r_.gitBranch = facts.gitBranch;
    if (r_.firstUserPrompt.empty() && facts.role == RecordFacts::Role::User && !facts.sidechain) {
      if (const auto words = decoder_.userWords(facts, promptReading_)) r_.firstUserPrompt = listText(*words);
    }
    return !r_.cwd.empty() && !r_.gitBranch.empty() && !r_.firstUserPrompt.empty();
  }

  // True once the snippet is known.
  bool backward(const RecordFacts& facts) {
    // Only blocks give the snippet: a turn written as one string does not.
    if (facts.role != RecordFacts::Role::Assistant || facts.sidechain || !facts.textBlocks) return false;
    for (std::string_view text : *facts.textBlocks) {
      if (text::trimWhitespaceAndNewlines(text).empty()) continue;
      r_.lastSnippet = listText(text);
      break;
    }
    return !r_.lastSnippet.empty();
  }

  // Where the records name the folder only by its digest (or the
  // transcript's path carries it): the folder among the named paths, and
  // the folders above them, whose digest it is. Nothing is guessed: a
  // session whose records name no such path keeps no folder.
  void settleFolder(std::string_view pathDigest) {
    if (!r_.cwd.empty()) return;
    const std::string digest = digest_.empty() ? std::string(pathDigest) : digest_;
    if (digest.empty()) return;
    std::set<std::string> tried;
    for (const auto& named : namedPaths_) {
      std::string dir = std::filesystem::path(named).lexically_normal().string();
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      // Nearest first; a folder tried before had its parents tried too.
      while (!dir.empty() && tried.insert(dir).second) {
        if (digest::sha256Hex(dir) == digest) {
          r_.cwd = dir;
          return;
        }
        if (dir == "/") break;
        const std::size_t slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
      }
    }
  }

 private:
  std::string listText(std::string_view text) const {
    return text::graphemePrefix(SummarizerHelpers::cleanForList(decoder_.listText(text)), Summarizer::listLength);
  }

  const transcripts::RecordDecoder& decoder_;
  SessionRecord& r_;
  std::string digest_;
  std::vector<std::string> namedPaths_;
  transcripts::RecordDecoder::PromptReading promptReading_;
};

// A whole document, when it is no larger than the limit.
void gatherDocument(const std::string& path, const transcripts::RecordDecoder& decoder, SessionRecord& r) {
  const auto bytes = files::readRegular(path);
  if (!bytes) return;
  const auto elements = decoder.documentElements(*bytes);
  if (!elements) return;
  Gather gather(decoder, r);
  std::vector<RecordFacts> facts;
  facts.reserve(elements->size());
  for (const auto& element : *elements) facts.push_back(decoder.facts(element));
  for (const auto& f : facts) {
    if (f.role != RecordFacts::Role::None) ++r.msgCount;
  }
  for (const auto& f : facts) {
    if (gather.forward(f)) break;
  }
  for (auto it = facts.rbegin(); it != facts.rend(); ++it) {
    if (gather.backward(*it)) break;
  }
  gather.settleFolder(decoder.folderDigestOfPath(path));
}

void summarizeDocument(const std::string& path, const transcripts::RecordDecoder& decoder, SessionRecord& r) {
  if (r.size > Summarizer::maxDocumentBytes) return;
  gatherDocument(path, decoder, r);
  // The text and its tree are freed; the summary's few strings stay.
  heap::afterWholeRead(static_cast<std::size_t>(r.size));
}

// One file per message: the first few and the last few messages, by name
// (the agent's names sort by creation). Text kept apart in part files is
// folded in; the working folder comes from the session's record.
void summarizeFolder(const std::string& folder, const transcripts::RecordDecoder& decoder, SessionRecord& r) {
  const auto files = transcripts::OpenCodeReader::messageFiles(folder);
  if (!files) return;
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  r.msgCount = static_cast<std::int64_t>(names.size());
  auto load = [&](const std::string& name) -> std::optional<Json> {
    const auto bytes = files::readRegular(folder + "/" + name);
    if (!bytes) return std::nullopt;
    auto object = transcripts::decodeObject(*bytes);
    if (!object) return std::nullopt;
    if (!object->contains("content") && !object->contains("text")) {
      if (const auto id = json::getString(*object, "id")) {
        if (auto text = transcripts::OpenCodeReader::partsText(folder, *id)) (*object)["content"] = std::move(*text);
      }
    }
    return object;
  };
  // The session's own record names its folder from the start; the messages
  // name it only once the agent has answered.
  if (auto directory = transcripts::OpenCodeReader::sessionDirectory(folder)) r.cwd = std::move(*directory);
  Gather gather(decoder, r);
  for (std::size_t i = 0; i < names.size() && i < kFolderMessagesRead; ++i) {
    const auto object = load(names[i]);
    if (object && gather.forward(decoder.facts(*object))) break;
  }
  for (std::size_t n = 0; n < names.size() && n < kFolderMessagesRead; ++n) {
    const auto object = load(names[names.size() - 1 - n]);
    if (object && gather.backward(decoder.facts(*object))) break;
  }
}

}  // namespace

namespace {

// ASCII's white space as the regular expressions' \s sees it.
bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What the two regular expressions below do, for ASCII text: the common
// case then needs no regular expression engine (nor its memory) at all.
std::string withoutUrlsAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t scheme = 0;
    if (s.compare(i, 8, "https://") == 0) scheme = 8;
    else if (s.compare(i, 7, "http://") == 0) scheme = 7;
    if (scheme && i + scheme < s.size() && !asciiSpace(s[i + scheme])) {
      i += scheme;
      while (i < s.size() && !asciiSpace(s[i])) ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string spacesCollapsedAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (!asciiSpace(s[i])) {
      out += s[i++];
      continue;
    }
    while (i < s.size() && asciiSpace(s[i])) ++i;
    out += ' ';
  }
  return out;
}

std::string withoutUrls(const std::string& s) {
  if (ascii(s)) return withoutUrlsAscii(s);
  static const text::Regex urlRegex(R"(https?://\S+)");
  return urlRegex.replaceAllLiteral(s, "");
}

std::string spacesCollapsed(const std::string& s) {
  if (ascii(s)) return spacesCollapsedAscii(s);
  static const text::Regex whitespaceRegex(R"(\s+)");
  return whitespaceRegex.replaceAllLiteral(s, " ");
}

}  // namespace

std::string SummarizerHelpers::cleanForList(std::string_view input) {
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
  s = withoutUrls(s);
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
  return text::trimWhitespaceAndNewlines(spacesCollapsed(t));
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

std::optional<Summarizer::Stamp> Summarizer::stamp(const std::string& path, transcripts::TranscriptKind kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A transcript is a regular file (or a folder of them): a FIFO or a
  // device named like one is no session, and reading it could block.
  if (kind == transcripts::TranscriptKind::Folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
  Stamp stamp{secondsOf(st.st_mtim), static_cast<std::int64_t>(st.st_size)};
  if (kind != transcripts::TranscriptKind::Folder) return stamp;
  // A folder changes with its message files: the newest time among them and
  // their total size.
  stamp.size = 0;
  if (const auto files = transcripts::OpenCodeReader::messageFiles(path)) {
    for (const auto& f : *files) {
      struct stat fst {};
      if (::stat((path + "/" + f.name).c_str(), &fst) != 0) continue;
      stamp.mtime = std::max(stamp.mtime, secondsOf(fst.st_mtim));
      stamp.size += static_cast<std::int64_t>(fst.st_size);
    }
  }
  return stamp;
}

std::optional<SessionRecord> Summarizer::summarize(const std::string& path, const transcripts::SessionRoot& root) {
  const transcripts::AgentDescriptor& agent = transcripts::agentDescriptor(root.source);
  if (!agent.recordDecoder) return std::nullopt;
  const transcripts::RecordDecoder& decoder = *agent.recordDecoder;
  std::optional<SessionRecord> r;
  transcripts::RecordLayout layout = root.layout;
  if (layout == transcripts::RecordLayout::JsonLinesOrDocument) {
    layout = transcripts::GeminiReader::isDocumentPath(path) ? transcripts::RecordLayout::Document
                                                             : transcripts::RecordLayout::JsonLines;
  }
  if (layout == transcripts::RecordLayout::JsonLines) {
    r = summarize(path, decoder);
  } else {
    const auto s = stamp(path, agent.transcriptKind);
    if (!s) return std::nullopt;
    r.emplace();
    r->path = path;
    r->mtime = s->mtime;
    r->size = s->size;
    r->source = std::string(agent.id);
    if (layout == transcripts::RecordLayout::MessageFolder) summarizeFolder(path, decoder, *r);
    else summarizeDocument(path, decoder, *r);
  }
  if (!r) return std::nullopt;
  r->id = transcripts::sessionIdOf(root, path);
  if (!(root.fields & transcripts::kSummaryCwd)) r->cwd.clear();
  if (!(root.fields & transcripts::kSummaryBranch)) r->gitBranch.clear();
  if (!(root.fields & transcripts::kSummaryPrompt)) r->firstUserPrompt.clear();
  if (!(root.fields & transcripts::kSummarySnippet)) r->lastSnippet.clear();
  if (!(root.fields & transcripts::kSummaryCount)) r->msgCount = 0;
  r->project = lastPathComponent(r->cwd);
  return r;
}

std::optional<SessionRecord> Summarizer::summarize(const std::string& jsonlPath,
                                                   const transcripts::RecordDecoder& decoder) {
  struct stat st {};
  if (::stat(jsonlPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  SessionRecord r;
  r.path = jsonlPath;
  r.id = fileId(jsonlPath);
  r.size = static_cast<std::int64_t>(st.st_size);
  r.mtime = secondsOf(st.st_mtim);
  r.source = std::string(transcripts::historySourceId(decoder.source()));

  // Read by records, each decoded whole as it comes: the agent's own set-up
  // before the first turn (Codex writes its instructions into records of
  // tens of kilobytes) is kept out of the head the count is taken from, and
  // while the prompt is not known the reading goes on past the head, within
  // the scan limit.
  Gather gather(decoder, r);
  const JsonlHead head = JsonlTail::readHead(
      jsonlPath, {.patterns = decoder.turnMarkers(), .visit = [&](std::string_view record) {
                    const auto object = transcripts::parseWindowLine(record);
                    const RecordFacts facts = object ? decoder.facts(*object) : RecordFacts{};
                    HeadVerdict verdict;
                    verdict.leadIn = facts.role == RecordFacts::Role::None;
                    verdict.enough = gather.forward(facts);
                    verdict.pastHead = r.firstUserPrompt.empty();
                    return verdict;
                  }});

  // The turns counted in the head, scaled to the records it stands for
  // (all but the lead-in and the records left out), and those of the
  // records left out, each counted once.
  const auto markers = decoder.turnMarkers();
  std::vector<std::int64_t> counts;
  for (std::string_view marker : markers) counts.push_back(SummarizerHelpers::countOccurrences(marker, head.bytes));
  double scale = 1.0;
  if (!head.bytes.empty()) {
    const double sampled = static_cast<double>(std::max<std::int64_t>(0, r.size - head.leadIn - head.skipped));
    scale = std::max(1.0, sampled / static_cast<double>(head.bytes.size()));
  }
  r.msgCount = static_cast<std::int64_t>(std::round(static_cast<double>(decoder.turnsCounted(counts)) * scale)) +
               decoder.turnsCounted(head.skippedMatches);

  if (auto tail = SummarizerHelpers::readTail(jsonlPath, tailBytes)) {
    const auto lines = transcripts::nonEmptyLines(*tail);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!decoder.mayHoldAssistantTurn(*it)) continue;
      const auto object = transcripts::parseWindowLine(*it);
      if (object && gather.backward(decoder.facts(*object))) break;
    }
  }

  gather.settleFolder(decoder.folderDigestOfPath(jsonlPath));
  // Claude Code names a session's folder after its working folder.
  if (r.cwd.empty() && decoder.source() == transcripts::HistorySource::ClaudeCode)
    r.cwd = SummarizerHelpers::decodeCwd(lastPathComponent(deletingLastPathComponent(jsonlPath)));
  r.project = lastPathComponent(r.cwd);
  return r;
}

}  // namespace murla::search
