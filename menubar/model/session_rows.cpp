/*
 * Builds the rows of the attach and narrating submenus as plain text, with helpers that the search
 * rows use too. For attaching, one step merges discovered and recent sessions into a short list,
 * and another turns such a list into rows, first finding which folder and agent pairs repeat so
 * that those rows show their ids. Outside text is blanked, then cut, then joined; "&" is doubled
 * last, on the finished title, so the doubling neither counts against a cap nor gets cut in half.
 * Nothing is kept between calls.
 */
#include "menubar/model/session_rows.h"

#include "core/text.h"
#include "search/session_meta.h"
#include "transcripts/agents.h"
#include "transcripts/harness_theme.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace murla::menubar {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kMiddleDot = "\u00b7";

// Marks and controls that change the direction of the text around them.
bool isBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The line and paragraph separators U+2028 and U+2029 are included because they too could break a
// one-line row.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// `text` cut to `cap` characters, with "…" when it was longer.
std::string capped(const std::string& text, std::size_t cap) {
  // Cheap when the text is short: no character has fewer than one byte.
  if (text.size() <= cap) return text;
  std::string prefix = text::graphemePrefix(text, cap);
  if (prefix.size() == text.size()) return text;
  return prefix + std::string(kEllipsis);
}

std::string folderName(const std::string& cwd) { return search::lastPathComponent(cwd); }

}  // namespace

std::string blankControls(std::string_view text) {
  // Plain ASCII is blanked byte by byte: the rows redrawn at every state
  // tick then convert nothing through ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // Direction controls need no test here, as they all lie above ASCII.
    std::string out(text);
    for (char& c : out)
      if (isControl(static_cast<unsigned char>(c))) c = ' ';
    return out;
  }
  std::u16string units = text::toUtf16(text);  // invalid bytes become U+FFFD
  // Every control and direction control is one unit of the basic plane, so
  // the blank takes exactly its place.
  for (char16_t& u : units)
    if (isControl(u) || isBidiControl(u)) u = u' ';
  return text::toUtf8(units);
}

std::optional<Chip> harnessChip(std::string_view source) {
  for (const HarnessTheme& theme : HarnessTheme::all()) {
    if (theme.id == source) return Chip{theme.chipLabel(), theme.chipColor()};
  }
  return std::nullopt;
}

std::string harnessBadge(std::string_view source, std::string_view text) {
  const auto chip = harnessChip(source);
  return "[" + (chip ? chip->label : std::string("?")) + "]  " + std::string(text);
}

std::string branchSegment(std::string_view branch) {
  if (branch.empty()) return {};
  return " \u2387 " + text::graphemePrefix(blankControls(branch), SessionRowCaps::branchPrefix);
}

std::string relativeTime(double mtimeMs, double nowMs) {
  // Written as a negation so that NaN counts as unknown too.
  if (!(mtimeMs > 0)) return {};
  const double age = (nowMs - mtimeMs) / 1000.0;
  // A change dated in the future gives a negative age and also reads "now".
  if (!(age >= 60)) return "now";
  const auto whole = [](double v) { return std::to_string(static_cast<long long>(std::min(v, 9.0e15))); };
  // Tested on the cut value, so that "60m" cannot appear: 3599 s give "59m" and 3600 s give "1h".
  // Likewise 24 hours give "1d".
  if (std::trunc(age / 60) <= 59) return whole(age / 60) + "m";
  if (std::trunc(age / 3600) <= 23) return whole(age / 3600) + "h";
  return whole(age / 86400) + "d";
}

std::string shortId(std::string_view source, std::string_view id) {
  return transcripts::shortSessionId(source, blankControls(id));
}

std::string menuSafe(std::string_view text, std::size_t cap) { return capped(blankControls(text), cap); }

std::string menuPrefix(std::string_view text, std::size_t n) { return text::graphemePrefix(blankControls(text), n); }

std::string escapeMnemonics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough, since in UTF-8 the byte of "&" never occurs inside a longer
  // character.
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

std::string folderSourceKey(const ports::DiscoveredRow& row) {
  // The separator keeps different pairs apart: without it, folder "ab" with agent "c" would equal
  // "a" with "bc".
  return folderName(row.cwd) + "\x1f" + row.source;
}

std::set<std::string> collidingFolderSourceKeys(const std::vector<ports::DiscoveredRow>& rows) {
  std::map<std::string, int> counts;
  for (const auto& row : rows) ++counts[folderSourceKey(row)];
  std::set<std::string> out;
  for (const auto& [key, n] : counts)
    if (n >= 2) out.insert(key);
  return out;
}

std::vector<ports::DiscoveredRow> mergedAttachCandidates(const std::vector<ports::DiscoveredRow>& discovered,
                                                         const std::vector<ports::DiscoveredRow>& recent,
                                                         const std::vector<ports::AttachedSession>& attached) {
  std::set<std::string> attachedIds;
  for (const auto& s : attached) attachedIds.insert(s.id);
  std::vector<ports::DiscoveredRow> kept;
  // Maps an id to its index in `kept`; an index stays good when the vector grows, where a pointer
  // would not.
  std::map<std::string, std::size_t> at;
  auto consider = [&](const ports::DiscoveredRow& row) {
    if (attachedIds.count(row.id)) return;
    auto [it, inserted] = at.emplace(row.id, kept.size());
    if (inserted) {
      kept.push_back(row);
      return;
    }
    ports::DiscoveredRow& k = kept[it->second];
    // A later copy with text replaces one without even when it is older, and then its older time
    // counts for the sorting. Otherwise it must be strictly newer, so on a tie the earlier copy
    // stays.
    if (!((k.lastText.empty() && !row.lastText.empty()) || row.mtimeMs > k.mtimeMs)) return;
    ports::DiscoveredRow merged = row;
    if (merged.lastText.empty()) merged.lastText = k.lastText;
    if (merged.title.empty()) merged.title = k.title;
    if (merged.branch.empty()) merged.branch = k.branch;
    k = std::move(merged);
  };
  for (const auto& row : discovered) consider(row);
  for (const auto& row : recent) consider(row);
  // Stable, so that rows with equal times keep their order, discovered before recent. The cut
  // comes after it, so the oldest rows are the ones dropped.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.mtimeMs > b.mtimeMs; });
  if (kept.size() > SessionRowCaps::picker) kept.resize(SessionRowCaps::picker);
  return kept;
}

bool anyAttachCandidate(const std::vector<ports::DiscoveredRow>& discovered,
                        const std::vector<ports::DiscoveredRow>& recent,
                        const std::vector<ports::AttachedSession>& attached) {
  // The first rows are nearly always free: they are looked up one by one,
  // and only a run of attached ones pays for sorting the attached ids.
  constexpr std::size_t kLookedUpAlone = 8;
  // Views into the strings of `attached`, which outlives this call.
  std::vector<std::string_view> ids;
  std::size_t seen = 0;
  const auto isAttached = [&](const std::string& id) {
    // The count runs on across both lists, so at most eight ids in total are looked up one by one.
    if (++seen <= kLookedUpAlone)
      return std::any_of(attached.begin(), attached.end(), [&](const auto& s) { return s.id == id; });
    // Filled once, at the ninth lookup. With nothing attached it stays empty and the search below
    // finds nothing.
    if (ids.empty() && !attached.empty()) {
      ids.reserve(attached.size());
      for (const auto& s : attached) ids.push_back(s.id);
      std::sort(ids.begin(), ids.end());
    }
    return std::binary_search(ids.begin(), ids.end(), std::string_view(id));
  };
  for (const auto* rows : {&discovered, &recent}) {
    for (const auto& row : *rows)
      if (!isAttached(row.id)) return true;
  }
  return false;
}

SessionRow attachRow(const ports::DiscoveredRow& row, double nowMs, bool showShortId) {
  const std::string folder = menuSafe(folderName(row.cwd), SessionRowCaps::folderName);
  const std::size_t cap = row.branch.empty() ? SessionRowCaps::bodyText : SessionRowCaps::bodyTextWithBranch;
  const std::string body = menuSafe(row.title.empty() ? row.lastText : row.title, cap);
  // An unknown time (0 or less) is never active, while a time in the future is, as the difference
  // is then negative.
  const bool active = row.mtimeMs > 0 && nowMs - row.mtimeMs <= kActiveWindowMs;
  const std::string rel = relativeTime(row.mtimeMs, nowMs);

  std::string title;
  if (active) title += "\u25cf ";
  title += harnessBadge(row.source, folder.empty() && body.empty() ? shortId(row.source, row.id) : folder);
  title += branchSegment(row.branch);
  if (!body.empty()) {
    // Without a folder the body follows the badge directly, so a dot would have nothing to
    // separate.
    if (!folder.empty()) title += "  " + std::string(kMiddleDot) + "  ";
    title += body;
  }
  if (showShortId) title += " (" + shortId(row.source, row.id) + ")";
  if (!rel.empty()) title += " " + std::string(kMiddleDot) + " " + rel;

  // Each value is blanked and capped by itself, so a line break inside a prompt cannot add a line
  // to the tooltip.
  const auto line = [](std::string_view text) { return menuSafe(text, SessionRowCaps::tooltipText); };
  std::vector<std::string> lines{line(row.id), "source: " + line(row.source), "cwd: " + line(row.cwd)};
  if (!row.branch.empty()) lines.push_back("branch: " + line(row.branch));
  if (!row.title.empty()) lines.push_back("prompt: " + line(row.title));
  lines.push_back(active ? "active (last ~15 min)" : "last activity " + rel + " ago");
  lines.push_back("");
  lines.push_back(row.lastText.empty() ? "(no assistant text yet)" : line(row.lastText));
  lines.push_back("");
  lines.push_back("Click to attach.");
  std::string tooltip;
  for (std::size_t i = 0; i < lines.size(); ++i) tooltip += (i ? "\n" : "") + lines[i];
  // Only the title is escaped; the tooltip keeps a single "&".
  return SessionRow{escapeMnemonics(title), tooltip, row.source, active};
}

SessionRow narratingRow(const ports::AttachedSession& session) {
  const std::string folder = menuSafe(folderName(session.cwd), SessionRowCaps::folderName);
  const std::string id8 = shortId(session.source, session.id);
  // A session whose folder is not known (a Gemini session that names none)
  // is told by its first prompt.
  const std::string name =
      !folder.empty() ? folder : menuSafe(text::trimWhitespaceAndNewlines(session.title), SessionRowCaps::bodyTextWithBranch);
  std::string title = harnessBadge(session.source, name.empty() ? id8 : name) + branchSegment(session.branch);
  // Left out when the id already serves as the name, which would show it twice.
  if (!name.empty()) title += " " + std::string(kMiddleDot) + " " + id8;
  const auto line = [](std::string_view text) { return menuSafe(text, SessionRowCaps::tooltipText); };
  return SessionRow{escapeMnemonics(title), "Detach " + line(session.id) + "\n" + line(session.cwd), session.source,
                    false};
}

std::vector<SessionRow> attachRows(const std::vector<ports::DiscoveredRow>& candidates, double nowMs) {
  // Counted over the whole list before any row is built, so the first row of a repeated pair gets
  // its id as well as the later ones.
  const std::set<std::string> colliding = collidingFolderSourceKeys(candidates);
  std::vector<SessionRow> rows;
  rows.reserve(candidates.size());
  for (const auto& row : candidates) rows.push_back(attachRow(row, nowMs, colliding.count(folderSourceKey(row)) > 0));
  return rows;
}

}  // namespace murla::menubar
