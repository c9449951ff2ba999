#pragma once
// The agent table: one row per supported agent with every fact the program
// keeps about it. The source identifiers, the reader registry, the backward
// pager and the agent themes all read it, so a new agent is one row here plus
// the agent's own reader and parser files. Beside it, the session-root table:
// where each agent keeps its sessions, for the session index.

#include "core/brand_palette.h"
#include "transcripts/model.h"

#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

// Claude Code's id, the one agent id the program's rules name: a session
// entry without a source belongs to it, only its transcripts can be found
// from a working folder, and its theme is the brand's.
inline constexpr std::string_view kClaudeCodeId = "claude-code";
// The agent of a session entry, row or request that names none.
inline constexpr std::string_view kDefaultAgentId = kClaudeCodeId;

// How SessionHistory reads an agent's transcript backwards.
enum class BackwardPager {
  None,                 // cannot be paged
  JsonLines,            // one record per line, read from the end in chunks
  JsonLinesOrDocument,  // a path ending in ".json" (any case) is one document
                        // loaded whole; any other path as JsonLines
  AiderMarkdown,        // the markdown chat history, loaded whole
};

// What an agent's transcript is on disk: one file, or a folder of message
// files (OpenCode).
enum class TranscriptKind { File, Folder };

// One agent session as a request to narrate it names it: the menu, a link,
// the state file. Only the id is always set.
struct SessionAddress {
  std::string id;
  std::string cwd;
  std::string transcript;  // empty: derived (Claude Code) from the folder
  std::string source;      // an agent id; empty: the default agent
  std::string branch;
  std::string title;
  bool operator==(const SessionAddress&) const = default;
};

// The agent's colours (sRGB); HarnessTheme is made from them.
struct AgentColors {
  Rgb accentStart;  // also the badge colour
  Rgb accentEnd;
  Rgb glow;
  Rgb inkOnAccent;
};

struct AgentDescriptor {
  HistorySource source;
  std::string_view id;           // as in session entries and the shared state file
  std::string_view displayName;  // as shown in settings and menus
  std::string_view chipLabel;    // the short badge text
  bool experimental;             // marked as such in settings
  // The forward reader, made once with the table; null for an agent without
  // one (it then cannot be narrated).
  LiveTailReaderPtr liveTailReader;
  // How its records read for a session summary; null where the index does
  // not summarise the agent's sessions (Aider).
  std::shared_ptr<const RecordDecoder> recordDecoder;
  BackwardPager backwardPager;
  TranscriptKind transcriptKind;
  // Folders below the home folder where the agent keeps its transcripts by
  // itself; empty where only the session entry names the file.
  std::vector<std::string_view> transcriptLocations;
  AgentColors colors;
  // Places in the two listings whose order differs from the rows' order.
  int themePosition;   // HarnessTheme::all()
  int readerPosition;  // LiveTailReaderRegistry::all()
};

// All rows, in HistorySource order; built once on first use (thread-safe) and
// never changed.
const std::vector<AgentDescriptor>& agentTable();
const AgentDescriptor& agentDescriptor(HistorySource source);
// The row whose id equals `id` exactly (case-sensitive, untrimmed); null otherwise.
const AgentDescriptor* findAgent(std::string_view id);

// What a list shows of a session id to tell sessions apart: its first 8
// characters. Gemini's ids are its file names, "session-<time>-<id>", whose
// first 8 characters are the same for every session: there the id part
// after the time stands in.
std::string shortSessionId(std::string_view source, std::string_view id);
// Every row, sorted by one of the position columns.
std::vector<const AgentDescriptor*> agentsOrderedBy(int AgentDescriptor::*position);

// ---------------------------------------------------------------- session roots

// Where the agents keep their sessions by themselves: the folders the session
// index walks and watches in the running service, besides the agent table.
// Aider keeps its history in each project's own folder, so it has no row:
// only the routes that name its file reach it.

// The folder a root's path is under.
enum class RootBase { Home, XdgData, XdgConfig };

// How a session's id comes from its transcript's name.
enum class SessionIdRule {
  Stem,                   // the name without its extension
  AfterLastUnderscore,    // the stem after its last "_" ("<time>_<id>.jsonl")
  TrailingUuid,           // the stem's last 36 characters when they are a UUID, else the stem
  ParentFolder,           // the name of the folder that holds the file
  Name,                   // the whole name (a folder transcript)
};

// How the records of a transcript are laid out for a summary.
enum class RecordLayout {
  JsonLines,             // one record per line: a bounded head and tail are read
  JsonLinesOrDocument,   // a ".json" name (any case) is one document, else lines
  Document,              // one JSON document, read whole up to a size limit
  MessageFolder,         // one file per message (OpenCode)
};

// What a summary can learn of an agent's sessions.
enum SummaryField : unsigned {
  kSummaryCwd = 1u << 0,
  kSummaryBranch = 1u << 1,
  kSummaryPrompt = 1u << 2,
  kSummarySnippet = 1u << 3,
  kSummaryCount = 1u << 4,
  kSummaryAll = 0x1fu,
};

struct SessionRoot {
  HistorySource source;
  RootBase base;
  std::string_view path;  // below the base folder
  // The level of the folders that hold the transcripts, the root being 0.
  int depth;
  // A transcript's name: begins with `prefix` and ends with one of the
  // suffixes (a file), or is exactly `exactName` when that is set.
  std::string_view prefix;
  std::vector<std::string_view> suffixes;
  std::string_view exactName;
  SessionIdRule idRule;
  RecordLayout layout;
  unsigned fields;  // SummaryField bits
  // Names of transcripts that belong to a sub-agent, not to a session the
  // user runs (never attached by themselves).
  std::string_view subAgentPrefix;
};

const std::vector<SessionRoot>& sessionRootTable();
// The agent's row; null for an agent without one.
const SessionRoot* findSessionRoot(HistorySource source);
// The root's folder for these base folders.
std::string sessionRootPath(const SessionRoot& root, const std::string& home, const std::string& xdgData,
                            const std::string& xdgConfig);
// Whether an entry of a transcript folder, by name, is one of the root's
// transcripts (of the agent's transcript kind).
bool isTranscriptName(const SessionRoot& root, std::string_view name);
// The session id of a transcript of this root.
std::string sessionIdOf(const SessionRoot& root, std::string_view transcriptPath);
// Whether the transcript is a sub-agent's (left out of discovery).
bool isSubAgentTranscript(const SessionRoot& root, std::string_view transcriptPath);

}  // namespace murla::transcripts
