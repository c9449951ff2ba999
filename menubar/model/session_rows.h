#pragma once
// The session rows of the status menu as plain text: the narrated sessions
// (choosing one detaches it) and the sessions that could be attached. Tray
// menus exported over D-Bus carry plain text only, so what the rows say is
// all in their titles; the agent's chip colour goes into the row's icon.
// Every function here is pure: the same lists and time give the same rows.
//
// Outside text (titles, folders, branches, snippets) is made safe for one
// menu line: control characters and bidirectional controls (which would
// reorder the row) become blanks, invalid UTF-8 is replaced, long text
// is cut at a character with "…", and "&" is doubled (menus read a single
// one as a mnemonic). Lengths count user-perceived characters.

#include "core/brand_palette.h"
#include "ports/sessions.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murla::menubar {

struct SessionRowCaps {
  static constexpr std::size_t picker = 12;              // rows of the attach submenu
  static constexpr std::size_t branchPrefix = 24;        // characters of a branch
  static constexpr std::size_t bodyText = 60;            // a row's text without a branch
  static constexpr std::size_t bodyTextWithBranch = 44;  // a row's text with a branch
  static constexpr std::size_t folderName = 48;          // a folder's last component
  static constexpr std::size_t tooltipText = 400;        // the snippet in a tooltip
};

// A row counts as active while its session changed within this long.
inline constexpr double kActiveWindowMs = 900'000;

struct Chip {
  std::string label;
  Rgb colour;
  bool operator==(const Chip&) const = default;
};

// The agent's chip when `source` is an agent of the theme table (exact id);
// nothing for any other source.
std::optional<Chip> harnessChip(std::string_view source);
// "[" + chip label + "]" and two blanks, then `text`; "[?]" for an unknown
// source.
std::string harnessBadge(std::string_view source, std::string_view text);

// " ⎇ " and the branch's first 24 characters; empty for no branch.
std::string branchSegment(std::string_view branch);
// "", "now", "<n>m", "<n>h" or "<n>d" for a change at `mtimeMs` seen at
// `nowMs` (both milliseconds since 1970; 0 or less: unknown).
std::string relativeTime(double mtimeMs, double nowMs);
// What the rows show of a session's id (transcripts::shortSessionId), made
// safe for a menu.
std::string shortId(std::string_view source, std::string_view id);

// Valid UTF-8 with every control and direction control replaced by a blank
// (one UTF-16 unit for one, so positions counted in the text stay).
std::string blankControls(std::string_view text);
// One line of outside text, made safe for a menu (see above), cut to `cap`
// characters when longer.
std::string menuSafe(std::string_view text, std::size_t cap);
// The first `n` characters of that safe line, cut without a mark.
std::string menuPrefix(std::string_view text, std::size_t n);
// `text` with every "&" doubled.
std::string escapeMnemonics(std::string_view text);

// The folder's last component, the unit separator and the agent: two rows
// with the same key show their short ids.
std::string folderSourceKey(const ports::DiscoveredRow& row);
std::set<std::string> collidingFolderSourceKeys(const std::vector<ports::DiscoveredRow>& rows);

// The discovered rows, then the recent ones, without attached sessions, one
// row per id (a later copy with text or a newer change wins, keeping the
// earlier copy's text, title and branch where its own are empty), newest
// first, at most 12.
std::vector<ports::DiscoveredRow> mergedAttachCandidates(const std::vector<ports::DiscoveredRow>& discovered,
                                                         const std::vector<ports::DiscoveredRow>& recent,
                                                         const std::vector<ports::AttachedSession>& attached);
// Whether that list would have a row: a discovered or recent session not
// attached. Neither copies nor sorts the rows, for the menu's every tick.
bool anyAttachCandidate(const std::vector<ports::DiscoveredRow>& discovered,
                        const std::vector<ports::DiscoveredRow>& recent,
                        const std::vector<ports::AttachedSession>& attached);

// One row of a submenu: its title (menu-escaped), its tooltip and the agent
// whose chip its icon shows.
struct SessionRow {
  std::string title;
  std::string tooltip;
  std::string source;
  bool active = false;  // attach rows: changed within the active window
  bool operator==(const SessionRow&) const = default;
};

SessionRow attachRow(const ports::DiscoveredRow& row, double nowMs, bool showShortId);
SessionRow narratingRow(const ports::AttachedSession& session);

// The whole attach submenu: empty when there is nothing to attach.
std::vector<SessionRow> attachRows(const std::vector<ports::DiscoveredRow>& candidates, double nowMs);

inline constexpr std::string_view kNothingNarrated = "Nothing being narrated";
inline constexpr std::string_view kNoSessionsDetected = "No sessions detected";
inline constexpr std::string_view kStopAll = "Stop narrating all sessions";

}  // namespace murla::menubar
