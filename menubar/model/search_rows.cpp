/*
 * Turns search hits into the text of result rows with the UTF-16 positions to set in bold, and
 * works out the texts around the list, its narrowing and the arrow keys' selection. For a session,
 * the row code settles which displayed part shows the matched field, joins the parts, then carries
 * the matcher's positions from the lower-cased field into the joined text. Blanking controls
 * replaces one unit by one, so positions counted in the raw field still fit the blanked one.
 * Nothing is kept between calls: the time and the attached ids come in as arguments.
 */
#include "menubar/model/search_rows.h"

#include "core/text.h"
#include "menubar/model/session_rows.h"
#include "search/scorer.h"
#include "search/session_meta.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace murla::menubar {

namespace {

constexpr std::string_view kDot = " \u00b7 ";

// The cap keeps the cast within long long, where a larger double would be undefined behaviour.
std::string count(double value, const char* unit, const char* units) {
  const long long n = static_cast<long long>(std::min(value, 9.0e15));
  return std::to_string(n) + " " + (n == 1 ? unit : units);
}

// The time shown is that of the first session in the list, whatever its order; a project without
// sessions shows "-".
SearchRowView projectRow(const search::ProjectHit& p, double now) {
  const std::string when = p.sessions.empty() ? "-" : relativeWhen(p.sessions.front()->mtime, now);
  return {SearchRowKind::project,
          "\U0001F4C1  " + blankControls(p.name) + std::string(kDot) + std::to_string(p.sessions.size()) +
              " sessions" + std::string(kDot) + when,
          {}};
}

// The matcher's positions and `bold` both count UTF-16 units; byte lengths would shift the bold
// after any non-ASCII character.
std::int64_t units(std::string_view t) { return static_cast<std::int64_t>(text::utf16Length(t)); }

// The positions of `text` that positions of its lower-cased form stand for
// (the matcher counts in the lower-cased text, where a letter may take more
// or fewer units than it shows with, as "\u0130" does), ascending.
std::vector<std::int64_t> shownPositions(const std::string& text, std::vector<std::int64_t> lowered) {
  // The walk below passes over the text once and never goes back, so the positions must ascend.
  std::sort(lowered.begin(), lowered.end());
  // Lower-casing ASCII keeps every length, so the positions already fit.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return lowered;
  const std::u16string shown = text::toUtf16(text);
  std::vector<std::int64_t> out;
  auto next = lowered.begin();
  std::int64_t loweredAt = 0;
  for (std::size_t at = 0; at < shown.size() && next != lowered.end();) {
    // A high surrogate is taken with the unit after it, so that a letter outside the basic plane
    // is lower-cased whole.
    const std::size_t width = (at + 1 < shown.size() && (shown[at] & 0xFC00) == 0xD800) ? 2 : 1;
    const std::int64_t loweredWidth = units(text::lowercased(text::toUtf8(shown.substr(at, width))));
    for (; next != lowered.end() && *next < loweredAt + loweredWidth; ++next) {
      if (*next < loweredAt) continue;
      const std::int64_t within = std::min<std::int64_t>(*next - loweredAt, static_cast<std::int64_t>(width) - 1);
      out.push_back(static_cast<std::int64_t>(at) + within);
    }
    loweredAt += loweredWidth;
    at += width;
  }
  return out;
}

SearchRowView sessionRow(const search::SessionHit& h, const std::set<std::string>& attachedIds) {
  const search::SessionMeta& s = h.session;
  const std::string marker = attachedIds.count(s.sessionId) ? "\u25cf " : "";
  const std::string id8 = shortId(s.source, s.sessionId);
  const std::string project = blankControls(search::lastPathComponent(s.cwd));
  const bool showsPrompt = !s.firstUserPrompt.empty();
  const std::string source = blankControls(showsPrompt ? s.firstUserPrompt : s.lastAssistantSnippet);
  const std::string body = text::graphemePrefix(source, kSearchBodyCap);

  // Emphasis goes on the part that shows the matched field, and only on it:
  // a match in the last answer says nothing of the prompt shown instead.
  const std::string* matchedText = nullptr;  // the whole field the positions count in
  std::int64_t shownFrom = 0;                // where the part shown starts in it
  const std::string* shownPart = nullptr;
  // Blanked as shortId blanks it, so that the short id can be found inside it.
  const std::string blankedId = h.field == search::HitField::sessionId ? blankControls(s.sessionId) : std::string();
  switch (h.field) {
    case search::HitField::sessionId:
      matchedText = &blankedId;
      shownPart = &id8;
      // The id shown may be a later part of the id (Gemini's).
      if (!blankedId.starts_with(id8)) {
        // With "session-1-abcd1234" shown as "abcd1234", the part starts at 10, and a match at 12
        // falls on its third character.
        if (const std::size_t at = blankedId.rfind(id8); at != std::string::npos)
          shownFrom = units(std::string_view(blankedId).substr(0, at));
      }
      break;
    case search::HitField::project:
      matchedText = shownPart = &project;
      break;
    case search::HitField::firstUserPrompt:
    case search::HitField::lastSnippet:
      // True when the prompt is both shown and matched, or the last answer is both. Otherwise the
      // pointers stay null and the row has no bold.
      if (showsPrompt == (h.field == search::HitField::firstUserPrompt)) {
        matchedText = &source;
        shownPart = &body;
      }
      break;
  }

  // Empty parts are left out with their separators.
  SearchRowView row{SearchRowKind::session, marker, {}};
  std::int64_t partStart = -1;
  // Parts are told apart by address, so a folder that reads the same as the short id is not
  // mistaken for it.
  for (const std::string* part : {&id8, &project, &body}) {
    if (part->empty()) continue;
    if (row.text.size() > marker.size()) row.text += kDot;
    if (part == shownPart) partStart = units(row.text);
    row.text += *part;
  }
  // Also guards the dereferences below: partStart is set only when shownPart is, and matchedText
  // is set along with it.
  if (partStart < 0) return row;
  const std::int64_t partLength = units(*shownPart);
  for (std::int64_t i : shownPositions(*matchedText, h.matchedIndices)) {
    const std::int64_t inPart = i - shownFrom;
    if (inPart >= 0 && inPart < partLength) row.bold.push_back(partStart + inPart);
  }
  row.bold.erase(std::unique(row.bold.begin(), row.bold.end()), row.bold.end());
  return row;
}

}  // namespace

SearchRowView searchRowView(const search::SearchHit& hit, const std::set<std::string>& attachedIds,
                            double nowSeconds) {
  if (const auto* p = std::get_if<search::ProjectHit>(&hit)) return projectRow(*p, nowSeconds);
  return sessionRow(std::get<search::SessionHit>(hit), attachedIds);
}

std::string relativeWhen(double thenSeconds, double nowSeconds) {
  const double delta = nowSeconds - thenSeconds;
  const double age = std::fabs(delta);
  // A NaN would fail each comparison below and reach the integer cast in count.
  if (!std::isfinite(age)) return "-";
  if (age < 60) return "now";
  std::string amount;
  if (age < 3600) {
    amount = count(std::trunc(age / 60), "min", "min");
  } else if (age < 86400) {
    amount = count(std::trunc(age / 3600), "hr", "hr");
  } else if (age < 7 * 86400) {
    amount = count(std::trunc(age / 86400), "day", "days");
  } else if (age < 30 * 86400) {
    // Units are cut, not rounded: 10 days give "1 wk ago", and 360 days give "12 mo ago" because a
    // year starts at 365.
    amount = count(std::trunc(age / (7 * 86400)), "wk", "wk");
  } else if (age < 365 * 86400) {
    amount = count(std::trunc(age / (30 * 86400)), "mo", "mo");
  } else {
    amount = count(std::trunc(age / (365 * 86400)), "yr", "yr");
  }
  return delta >= 0 ? amount + " ago" : "in " + amount;
}

std::string emptyStateText(std::string_view query, bool indexHasSessions) {
  const std::string trimmed = text::trimWhitespaceAndNewlines(query);
  // A query of blanks alone counts as no query.
  if (trimmed.empty()) {
    return indexHasSessions ? "Recents will appear here. Start typing to search."
                            : "No Claude sessions found in ~/.claude/projects";
  }
  const search::ParsedQuery parsed = search::parseQuery(trimmed);
  const bool filtered =
      !parsed.projectFilters.empty() || !parsed.cwdFilters.empty() || !parsed.sessionFilters.empty();
  const std::string shown = menuSafe(trimmed, 80);
  return filtered ? "No matches for " + shown + ". Try removing prefixes to widen."
                  : "No matches for " + shown + ".";
}

std::string footerText(const search::SearchHit* selected) {
  if (!selected) return {};
  if (std::holds_alternative<search::ProjectHit>(*selected)) return "\u21b5 expand \u00b7 esc dismiss";
  return "\u21b5 attach \u00b7 Ctrl+C copy id \u00b7 esc dismiss";
}

std::vector<search::SearchHit> narrowedTo(std::vector<search::SearchHit> hits,
                                          const std::optional<std::string>& expandedProject) {
  if (!expandedProject) return hits;
  // Names are compared raw, not blanked, and the hits that stay keep their order.
  std::erase_if(hits, [&](const search::SearchHit& hit) {
    if (const auto* p = std::get_if<search::ProjectHit>(&hit)) return p->name != *expandedProject;
    return search::lastPathComponent(std::get<search::SessionHit>(hit).session.cwd) != *expandedProject;
  });
  return hits;
}

std::optional<int> movedSelection(std::optional<int> selected, int delta, int rowCount) {
  if (rowCount <= 0) return std::nullopt;
  // Widened so that the sum cannot overflow. With no selection and five rows, +1 gives row 1 and
  // -1 is held at row 0; a selection left over from a longer list lands on the last row.
  const long long target = static_cast<long long>(selected.value_or(0)) + delta;
  return static_cast<int>(std::clamp<long long>(target, 0, rowCount - 1));
}

}  // namespace murla::menubar
