#include "search/searcher.h"

#include "core/clock.h"
#include "core/text.h"
#include "search/scorer.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

namespace murla::search {

namespace {

// A lower-cased text kept as bytes when it is ASCII (positions are then the
// same as UTF-16 units), else as UTF-16, with a mask of the units it holds
// (bit = unit mod 64) that rules most non-matches out without a scan.
struct Lowered {
  bool ascii = true;
  std::string bytes;
  std::u16string units;
  std::uint64_t mask = 0;

  // `bothForms`: an ASCII text keeps its UTF-16 form too (the query's terms,
  // matched against fields of either kind).
  static Lowered of(std::string_view lowerUtf8, bool bothForms = false) {
    Lowered l;
    l.ascii = std::all_of(lowerUtf8.begin(), lowerUtf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (l.ascii) {
      l.bytes.assign(lowerUtf8);
      for (char c : l.bytes) l.mask |= std::uint64_t{1} << (static_cast<unsigned char>(c) & 63);
      if (bothForms) l.units = text::toUtf16(lowerUtf8);
    } else {
      l.units = text::toUtf16(lowerUtf8);
      for (char16_t c : l.units) l.mask |= std::uint64_t{1} << (c & 63);
    }
    return l;
  }

  std::optional<Scorer::FieldMatch> match(const Lowered& term) const {
    if (term.mask & ~mask) return std::nullopt;
    if (ascii) {
      if (!term.ascii) return std::nullopt;  // a non-ASCII unit cannot occur here
      return Scorer::matchLoweredAscii(term.bytes, bytes);
    }
    return Scorer::matchLowered(term.units, units);
  }
};

constexpr std::array<HitField, 4> kFields = {HitField::project, HitField::sessionId, HitField::firstUserPrompt,
                                             HitField::lastSnippet};
constexpr std::array<std::int64_t, 4> kWeights = {Searcher::fieldWeightProject, Searcher::fieldWeightSessionId,
                                                  Searcher::fieldWeightFirstPrompt, Searcher::fieldWeightLastSnippet};

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

struct SearchCorpus::Entry {
  std::string project;       // case kept: names the project row
  std::string projectLower;  // the filters' subjects, lower-cased UTF-8
  std::string cwdLower;
  std::string idLower;
  std::array<Lowered, 4> fields;  // in the order of kFields
};

namespace {
std::vector<SearchCorpus::Item> shared(const std::vector<SessionMeta>& snapshot) {
  std::vector<SearchCorpus::Item> items;
  items.reserve(snapshot.size());
  for (const auto& s : snapshot) items.push_back(std::make_shared<const SessionMeta>(s));
  return items;
}
}  // namespace

SearchCorpus::SearchCorpus(const std::vector<SessionMeta>& snapshot) : SearchCorpus(shared(snapshot)) {}

SearchCorpus::SearchCorpus(std::vector<Item> newestFirst) : items_(std::move(newestFirst)) {
  entries_.reserve(items_.size());
  for (const auto& item : items_) {
    const SessionMeta& s = *item;
    Entry e;
    e.project = s.cwd.empty() ? std::string() : lastPathComponent(s.cwd);
    e.projectLower = text::lowercased(e.project);
    e.cwdLower = text::lowercased(s.cwd);
    e.idLower = text::lowercased(s.sessionId);
    e.fields[0] = Lowered::of(e.projectLower);
    e.fields[1] = Lowered::of(e.idLower);
    e.fields[2] = Lowered::of(text::lowercased(s.firstUserPrompt));
    e.fields[3] = Lowered::of(text::lowercased(s.lastAssistantSnippet));
    entries_.push_back(std::move(e));
  }
}

SearchCorpus::~SearchCorpus() = default;
SearchCorpus::SearchCorpus(SearchCorpus&&) noexcept = default;
SearchCorpus& SearchCorpus::operator=(SearchCorpus&&) noexcept = default;

std::string_view rawValue(HitField field) {
  switch (field) {
    case HitField::project: return "project";
    case HitField::sessionId: return "sessionId";
    case HitField::firstUserPrompt: return "firstUserPrompt";
    case HitField::lastSnippet: return "lastSnippet";
  }
  return "";
}

std::optional<HitField> hitFieldFromRaw(std::string_view raw) {
  for (HitField f : kFields) {
    if (rawValue(f) == raw) return f;
  }
  return std::nullopt;
}

std::vector<SearchHit> Searcher::search(const std::vector<SessionMeta>& snapshot, std::string_view query,
                                        const std::set<std::string>& attachedIds, std::optional<double> now) {
  return search(SearchCorpus(snapshot), query, attachedIds, now);
}

std::vector<SearchHit> Searcher::search(const SearchCorpus& corpus, std::string_view query,
                                        const std::set<std::string>& attachedIds, std::optional<double> now) {
  const ParsedQuery q = parseQuery(query);
  const auto& entries = corpus.entries();
  const std::size_t count = corpus.size();
  std::vector<SearchHit> out;

  if (q.plain.empty() && q.projectFilters.empty() && q.cwdFilters.empty() && q.sessionFilters.empty()) {
    std::vector<bool> listed(count, false);
    auto pass = [&](bool attached) {
      for (std::size_t i = 0; i < count && out.size() < maxSessions; ++i) {
        if (listed[i] || attachedIds.count(corpus.session(i).sessionId) != (attached ? 1u : 0u)) continue;
        listed[i] = true;
        out.push_back(SessionHit{corpus.session(i), HitField::project, {}, 0});
      }
    };
    if (!attachedIds.empty()) pass(true);
    pass(false);
    return out;
  }

  const double t = now.value_or(clock::nowSeconds());
  std::vector<Lowered> terms;
  terms.reserve(q.plain.size());
  for (const auto& term : q.plain) terms.push_back(Lowered::of(term, true));

  struct Row {
    std::size_t index;
    std::int64_t score;
    HitField field;
    std::vector<std::int64_t> indices;
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = entries[i];
    auto passes = [](const std::vector<std::string>& filters, const std::string& subject) {
      return std::all_of(filters.begin(), filters.end(), [&](const std::string& f) { return contains(subject, f); });
    };
    if (!passes(q.projectFilters, e.projectLower) || !passes(q.cwdFilters, e.cwdLower) ||
        !passes(q.sessionFilters, e.idLower)) {
      continue;
    }
    Row row{i, 0, HitField::project, {}};
    std::int64_t shownWeight = 0;  // below every weight
    bool dropped = false;
    for (const auto& term : terms) {
      std::optional<Scorer::FieldMatch> best;
      std::size_t bestField = 0;
      std::int64_t bestProduct = -1;
      for (std::size_t f = 0; f < kFields.size(); ++f) {
        auto m = e.fields[f].match(term);
        if (!m) continue;
        const std::int64_t product = m->score * kWeights[f];
        if (product > bestProduct) {
          bestProduct = product;
          bestField = f;
          best = std::move(m);
        }
      }
      if (!best) {
        dropped = true;
        break;
      }
      row.score += bestProduct;
      if (kWeights[bestField] > shownWeight) {
        shownWeight = kWeights[bestField];
        row.field = kFields[bestField];
        row.indices = std::move(best->matchedIndices);
      }
    }
    if (dropped) continue;
    const double age = t - corpus.session(i).mtime;
    if (age < 86400) {
      row.score += recencyDayBonus;
    } else if (age < 604800) {
      row.score += recencyWeekBonus;
    }
    if (attachedIds.count(corpus.session(i).sessionId)) row.score += attachedBonus;
    rows.push_back(std::move(row));
  }

  // Score, then newest, then snapshot order: a total order, so the result
  // is the one a stable sort by the first two keys gives.
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.score != b.score) return a.score > b.score;
    if (corpus.session(a.index).mtime != corpus.session(b.index).mtime) return corpus.session(a.index).mtime > corpus.session(b.index).mtime;
    return a.index < b.index;
  });

  if (!q.plain.empty()) {
    struct Group {
      std::size_t firstRow;
      std::int64_t score = 0;
      std::vector<std::size_t> rows;
    };
    std::unordered_map<std::string, std::size_t> groupOf;
    std::vector<Group> groups;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::string& name = entries[rows[r].index].project;
      auto [it, inserted] = groupOf.emplace(name, groups.size());
      if (inserted) groups.push_back(Group{r, 0, {}});
      Group& g = groups[it->second];
      g.score += rows[r].score;
      g.rows.push_back(r);
    }
    std::vector<std::size_t> chosen;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::string& lower = entries[rows[groups[g].firstRow].index].projectLower;
      if (std::any_of(q.plain.begin(), q.plain.end(), [&](const std::string& term) { return contains(lower, term); })) {
        chosen.push_back(g);
      }
    }
    std::stable_sort(chosen.begin(), chosen.end(),
                     [&](std::size_t a, std::size_t b) { return groups[a].score > groups[b].score; });
    for (std::size_t k = 0; k < chosen.size() && k < maxProjects; ++k) {
      const Group& g = groups[chosen[k]];
      ProjectHit hit{entries[rows[g.firstRow].index].project, {}, g.score};
      hit.sessions.reserve(g.rows.size());
      for (std::size_t r : g.rows) hit.sessions.push_back(corpus.session(rows[r].index));
      out.push_back(std::move(hit));
    }
  }

  for (std::size_t r = 0; r < rows.size() && r < maxSessions; ++r) {
    out.push_back(SessionHit{corpus.session(rows[r].index), rows[r].field, std::move(rows[r].indices), rows[r].score});
  }
  return out;
}

}  // namespace murla::search
