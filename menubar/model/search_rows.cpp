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
constexpr std::int64_t kDotUnits = 3;

std::string count(double value, const char* unit, const char* units) {
  const long long n = static_cast<long long>(std::min(value, 9.0e15));
  return std::to_string(n) + " " + (n == 1 ? unit : units);
}

SearchRowView projectRow(const search::ProjectHit& p, double now) {
  const std::string when = p.sessions.empty() ? "-" : relativeWhen(p.sessions.front()->mtime, now);
  return {SearchRowKind::project,
          "\U0001F4C1  " + blankControls(p.name) + std::string(kDot) + std::to_string(p.sessions.size()) +
              " sessions" + std::string(kDot) + when,
          {}};
}

SearchRowView sessionRow(const search::SessionHit& h, const std::set<std::string>& attachedIds) {
  const search::SessionMeta& s = h.session;
  const std::string marker = attachedIds.count(s.sessionId) ? "\u25cf " : "";
  const std::string id8 = shortId(s.source, s.sessionId);
  const std::string project = blankControls(search::lastPathComponent(s.cwd));
  const std::string& source = s.firstUserPrompt.empty() ? s.lastAssistantSnippet : s.firstUserPrompt;
  const std::string body = text::graphemePrefix(blankControls(source), kSearchBodyCap);
  SearchRowView row{SearchRowKind::session, marker + id8 + std::string(kDot) + project + std::string(kDot) + body, {}};

  const auto units = [](const std::string& t) { return static_cast<std::int64_t>(text::utf16Length(t)); };
  std::int64_t offset = units(marker);
  if (h.field == search::HitField::project) offset += units(id8) + kDotUnits;
  if (h.field == search::HitField::firstUserPrompt || h.field == search::HitField::lastSnippet)
    offset += units(id8) + kDotUnits + units(project) + kDotUnits;
  // The id shown may be a later part of the id (Gemini's): matches in the
  // id move back by where it starts, and those before it are not shown.
  std::int64_t idStart = 0;
  if (h.field == search::HitField::sessionId) {
    const std::string blanked = blankControls(s.sessionId);
    if (!blanked.starts_with(id8)) {
      if (const std::size_t at = blanked.rfind(id8); at != std::string::npos)
        idStart = units(blanked.substr(0, at));
    }
  }
  const std::int64_t length = units(row.text);
  for (std::int64_t i : h.matchedIndices) {
    const std::int64_t at = offset + i - idStart;
    if (i - idStart >= 0 && at < length) row.bold.push_back(at);
  }
  std::sort(row.bold.begin(), row.bold.end());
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
  std::erase_if(hits, [&](const search::SearchHit& hit) {
    if (const auto* p = std::get_if<search::ProjectHit>(&hit)) return p->name != *expandedProject;
    return search::lastPathComponent(std::get<search::SessionHit>(hit).session.cwd) != *expandedProject;
  });
  return hits;
}

std::optional<int> movedSelection(std::optional<int> selected, int delta, int rowCount) {
  if (rowCount <= 0) return std::nullopt;
  const long long target = static_cast<long long>(selected.value_or(0)) + delta;
  return static_cast<int>(std::clamp<long long>(target, 0, rowCount - 1));
}

}  // namespace murla::menubar
