/*
 * Keeps two fixed tables, one of agents and one of the folders their sessions live in, and answers
 * lookups on them by linear search. Each table is built once, inside the accessor that hands it
 * out, and the lookups return references or pointers into it, so callers may hold these without
 * owning anything. The agent table feeds the descriptor, id and ordering lookups. A row of the
 * root table instead drives the path functions: it gives the folder, decides which names in it are
 * transcripts, and says how a path becomes a session id.
 */
#include "transcripts/agents.h"

#include "core/text.h"

#include "transcripts/aider.h"
#include "transcripts/claude_code.h"
#include "transcripts/cline.h"
#include "transcripts/codex.h"
#include "transcripts/gemini.h"
#include "transcripts/opencode.h"
#include "transcripts/pi.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace murla::transcripts {

namespace {

// Rows are filled by position, so a value's place must match the field order of AgentDescriptor.
// The last two numbers are sort keys, not indexes into this table: Aider is the fifth row but has
// theme place 3 and reader place 2.
std::vector<AgentDescriptor> buildTable() {
  using S = HistorySource;
  using P = BackwardPager;
  constexpr TranscriptKind file = TranscriptKind::File;
  // Claude Code wears the brand's own colours.
  const AgentColors brand{murlaAccentColors()[0], murlaAccentColors()[1], murlaBrandGlowColor(), murlaInkOnAccent()};
  // source, id, display name, chip, experimental, reader, record decoder,
  // pager, transcript kind, locations,
  // colours (accent start, accent end, glow, ink), theme place, reader place.
  return {
      {S::ClaudeCode, kClaudeCodeId, "Claude Code", "CC", false, std::make_shared<const ClaudeCodeReader>(),
       std::make_shared<const ClaudeCodeRecordDecoder>(),
       P::JsonLines, file, {".claude/projects"}, brand, 0, 0},
      {S::Codex, "codex", "Codex CLI", "CDX", false, std::make_shared<const CodexReader>(),
       std::make_shared<const CodexRecordDecoder>(), P::JsonLines, file, {},
       {{0.31, 0.76, 0.97}, {0.36, 0.42, 1.0}, {0.34, 0.55, 0.99}, {0.02, 0.05, 0.12}}, 1, 1},
      {S::Gemini, "gemini", "Gemini CLI", "GEM", false, std::make_shared<const GeminiReader>(),
       std::make_shared<const GeminiRecordDecoder>(), P::JsonLinesOrDocument, file, {},
       {{0.56, 0.49, 1.0}, {0.36, 0.83, 1.0}, {0.5, 0.65, 1.0}, {0.04, 0.04, 0.12}}, 2, 3},
      {S::OpenCode, "opencode", "OpenCode", "OC", true, std::make_shared<const OpenCodeReader>(),
       std::make_shared<const OpenCodeRecordDecoder>(), P::None, TranscriptKind::Folder, {},
       {{1.0, 0.43, 0.78}, {1.0, 0.56, 0.69}, {1.0, 0.5, 0.74}, {0.1, 0.0, 0.06}}, 5, 5},
      {S::Aider, "aider", "Aider", "AID", false, std::make_shared<const AiderReader>(), nullptr, P::AiderMarkdown, file, {},
       {{1.0, 0.65, 0.15}, {1.0, 0.44, 0.38}, {1.0, 0.55, 0.27}, {0.1, 0.05, 0.0}}, 3, 2},
      {S::Cline, "cline", "Cline", "CLN", true, std::make_shared<const ClineReader>(),
       std::make_shared<const ClineRecordDecoder>(), P::None, file, {},
       {{0.31, 0.82, 0.66}, {0.44, 0.89, 0.51}, {0.38, 0.86, 0.58}, {0.0, 0.07, 0.04}}, 4, 4},
      {S::Pi, "pi", "Pi", "PI", false, std::make_shared<const PiReader>(),
       std::make_shared<const PiRecordDecoder>(), P::JsonLines, file, {},
       {{0.0, 0.78, 0.74}, {0.44, 0.92, 0.8}, {0.2, 0.85, 0.77}, {0.0, 0.07, 0.06}}, 6, 6},
  };
}

}  // namespace

const std::vector<AgentDescriptor>& agentTable() {
  // Building on the first call, not at program start, keeps the table independent of the order in
  // which other files' globals are set up.
  static const std::vector<AgentDescriptor> table = buildTable();
  return table;
}

const AgentDescriptor& agentDescriptor(HistorySource source) {
  for (const auto& row : agentTable()) {
    if (row.source == source) return row;
  }
  // A source without a row gets the first row, Claude Code, so the returned reference is valid for
  // every input. Moving another row to the front would change this fallback.
  return agentTable().front();
}

// Unlike agentDescriptor, an unknown id gives null here, so a caller must check before using the
// row.
const AgentDescriptor* findAgent(std::string_view id) {
  for (const auto& row : agentTable()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::string shortSessionId(std::string_view source, std::string_view id) {
  constexpr std::string_view geminiPrefix = "session-";
  if (source == historySourceId(HistorySource::Gemini) && id.starts_with(geminiPrefix)) {
    // The prefix itself ends in a dash, so rfind finds one: "session-<time>-1a2b3c4d" leaves
    // "1a2b3c4d". An id that ends in a dash leaves nothing and falls through to the plain first 8.
    const std::string_view tail = id.substr(id.rfind('-') + 1);
    if (!tail.empty()) return text::graphemePrefix(tail, 8);
  }
  return text::graphemePrefix(id, 8);
}

namespace {

std::vector<SessionRoot> buildRoots() {
  using S = HistorySource;
  using B = RootBase;
  using I = SessionIdRule;
  using L = RecordLayout;
  constexpr unsigned all = kSummaryAll;
  // Prompt, snippet and count are 4 + 8 + 16 = 28; with kSummaryCwd added a row has 29, which is
  // everything but the branch.
  constexpr unsigned noFolder = kSummaryPrompt | kSummarySnippet | kSummaryCount;
  // source, base, path, depth, prefix, suffixes, exact name, id, layout,
  // summary fields, sub-agent prefix.
  return {
      // <projects>/<folder named after the working folder>/<id>.jsonl; files
      // named "agent-…" hold a sub-agent's side of a session.
      {S::ClaudeCode, B::Home, ".claude/projects", 1, "", {".jsonl"}, "", I::Stem, L::JsonLines, all, "agent-"},
      // <sessions>/<year>/<month>/<day>/rollout-<time>-<id>.jsonl
      {S::Codex, B::Home, ".codex/sessions", 3, "rollout-", {".jsonl"}, "", I::TrailingUuid, L::JsonLines, all, ""},
      // <tmp>/<project hash>/chats/session-<time>-<short id>.json (or .jsonl);
      // the folder is known where the session's tool calls name a path in it.
      {S::Gemini, B::Home, ".gemini/tmp", 2, "session-", {".json", ".jsonl"}, "", I::Stem, L::JsonLinesOrDocument,
       kSummaryCwd | noFolder, ""},
      // <storage>/message/<session id>/<message id>.json: the folder is the transcript.
      {S::OpenCode, B::XdgData, "opencode/storage/message", 0, "ses_", {}, "", I::Name, L::MessageFolder,
       kSummaryCwd | noFolder, ""},
      // VS Code's storage of the extension: tasks/<task id>/api_conversation_history.json;
      // the task's first request names its folder.
      {S::Cline, B::XdgConfig, "Code/User/globalStorage/saoudrizwan.claude-dev/tasks", 1, "", {},
       "api_conversation_history.json", I::ParentFolder, L::Document, kSummaryCwd | noFolder, ""},
      // <sessions>/--<working folder>--/<time>_<id>.jsonl
      {S::Pi, B::Home, ".pi/agent/sessions", 1, "", {".jsonl"}, "", I::AfterLastUnderscore, L::JsonLines,
       kSummaryCwd | noFolder, ""},
  };
}

// Trailing slashes go first, so "/a/b/" gives "b", as a folder transcript needs. The result is a
// view into the argument and lives no longer than it.
std::string_view nameOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view stemOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes, and a name whose only dot comes first, such as ".jsonl", stays
  // whole, so its stem is not empty.
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for a negative char, which a non-ASCII byte
    // in a file name can be.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

const std::vector<SessionRoot>& sessionRootTable() {
  static const std::vector<SessionRoot> table = buildRoots();
  return table;
}

const SessionRoot* findSessionRoot(HistorySource source) {
  for (const auto& row : sessionRootTable()) {
    if (row.source == source) return &row;
  }
  return nullptr;
}

std::string sessionRootPath(const SessionRoot& root, const std::string& home, const std::string& xdgData,
                            const std::string& xdgConfig) {
  // Any base other than Home and XdgData resolves to the config folder, so a new RootBase value
  // needs its own case here.
  const std::string& base = root.base == RootBase::Home ? home : root.base == RootBase::XdgData ? xdgData : xdgConfig;
  return base + "/" + std::string(root.path);
}

// Sub-agent files pass this test too, as "agent-1.jsonl" does for Claude Code;
// isSubAgentTranscript tells them apart.
bool isTranscriptName(const SessionRoot& root, std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // An exact name overrides prefix and suffixes. Cline's row leaves both empty, so without this
  // return every name would match.
  if (!root.exactName.empty()) return name == root.exactName;
  if (!name.starts_with(root.prefix)) return false;
  if (root.suffixes.empty()) return true;
  for (const auto suffix : root.suffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

std::string sessionIdOf(const SessionRoot& root, std::string_view transcriptPath) {
  const std::string_view name = nameOf(transcriptPath);
  switch (root.idRule) {
    case SessionIdRule::Stem:
      return std::string(stemOf(name));
    case SessionIdRule::AfterLastUnderscore: {
      const std::string_view stem = stemOf(name);
      const std::size_t underscore = stem.rfind('_');
      // "<time>_ab12.jsonl" gives "ab12"; a stem without an underscore is the id as it stands.
      return std::string(underscore == std::string_view::npos ? stem : stem.substr(underscore + 1));
    }
    case SessionIdRule::TrailingUuid: {
      const std::string_view stem = stemOf(name);
      // The length test must come first: on a shorter stem, size() - 36 would wrap around and
      // substr would throw.
      if (stem.size() >= 36 && isUuid(stem.substr(stem.size() - 36))) return std::string(stem.substr(stem.size() - 36));
      return std::string(stem);
    }
    case SessionIdRule::ParentFolder: {
      std::string_view path = transcriptPath;
      // Cutting the name off ".../tasks/42/api_conversation_history.json" leaves ".../tasks/42/",
      // from which nameOf drops the slash and takes "42". This relies on the path ending in the
      // file name itself.
      path.remove_suffix(name.size());
      return std::string(nameOf(path));
    }
    case SessionIdRule::Name:
      return std::string(name);
  }
  return std::string(name);
}

bool isSubAgentTranscript(const SessionRoot& root, std::string_view transcriptPath) {
  // Every name starts with an empty prefix, so without the first test all transcripts of a root
  // that has no sub-agent prefix would count as sub-agents'.
  return !root.subAgentPrefix.empty() && nameOf(transcriptPath).starts_with(root.subAgentPrefix);
}

std::vector<const AgentDescriptor*> agentsOrderedBy(int AgentDescriptor::*position) {
  std::vector<const AgentDescriptor*> rows;
  for (const auto& row : agentTable()) rows.push_back(&row);
  // The pointers are sorted, not the shared table. Rows with equal positions keep their table
  // order. By readerPosition, Aider (2) comes ahead of Gemini (3).
  std::stable_sort(rows.begin(), rows.end(),
                   [position](const AgentDescriptor* a, const AgentDescriptor* b) { return a->*position < b->*position; });
  return rows;
}

}  // namespace murla::transcripts
