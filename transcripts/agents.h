#pragma once
// The agent table: one row per supported agent with every fact the program
// keeps about it. The source identifiers, the reader registry, the backward
// pager and the agent themes all read it, so a new agent is one row here plus
// the agent's own reader and parser files.

#include "core/brand_palette.h"
#include "transcripts/model.h"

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
// Every row, sorted by one of the position columns.
std::vector<const AgentDescriptor*> agentsOrderedBy(int AgentDescriptor::*position);

}  // namespace murla::transcripts
