#include "search/searcher.h"

#include "core/clock.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "search/scorer.h"

#include <algorithm>
#include <array>
#include <exception>
#include <future>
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
  std::optional<std::int64_t> score(const Lowered& term) const {
    if (term.mask & ~mask) return std::nullopt;
    if (ascii) {
      if (!term.ascii) return std::nullopt;
      return Scorer::scoreLoweredAscii(term.bytes, bytes);
    }
    return Scorer::scoreLowered(term.units, units);
  }
};

constexpr std::array<HitField, 4> kFields = {HitField::project, HitField::sessionId, HitField::firstUserPrompt,
                                             HitField::lastSnippet};
constexpr std::array<std::int64_t, 4> kWeights = {Searcher::fieldWeightProject, Searcher::fieldWeightSessionId,
                                                  Searcher::fieldWeightFirstPrompt, Searcher::fieldWeightLastSnippet};

// Slicing pays from a few thousand sessions on.
constexpr std::size_t kParallelFrom = 4096;
constexpr std::size_t kMaxSlices = 4;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

struct SearchCorpus::Entry {
  double mtime = 0;          // kept here, next to the text, for the recency bonus and the order
  std::size_t idHash = 0;    // of the session id as it is, to find attached sessions
  std::uint32_t group = 0;   // the project row it joins: its project name, case kept
  std::string cwdLower;      // the filters' subjects, lower-cased UTF-8
  std::string idLower;
  std::array<Lowered, 4> fields;  // in the order of kFields; fields[0] is the lower-cased project name
};

struct SearchCorpus::Group {
  std::string name;  // case kept
  std::string lower;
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
  std::unordered_map<std::string, std::uint32_t> groupOf;
  for (const auto& item : items_) {
    const SessionMeta& s = *item;
    Entry e;
    std::string project = s.cwd.empty() ? std::string() : lastPathComponent(s.cwd);
    auto [it, added] = groupOf.emplace(project, static_cast<std::uint32_t>(groups_.size()));
    if (added) groups_.push_back(Group{project, text::lowercased(project)});
    e.group = it->second;
    e.mtime = s.mtime;
    e.idHash = std::hash<std::string>()(s.sessionId);
    e.cwdLower = text::lowercased(s.cwd);
    e.idLower = text::lowercased(s.sessionId);
    e.fields[0] = Lowered::of(groups_[e.group].lower);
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
                                        const std::set<std::string>& attachedIds, std::optional<double> now,
                                        platform::WorkerQueue* slices) {
  return search(SearchCorpus(snapshot), query, attachedIds, now, slices);
}

std::shared_ptr<platform::WorkerQueue> Searcher::makeScoringPool() {
  return std::make_shared<platform::WorkerQueue>("murla.search.score", static_cast<int>(kMaxSlices - 1));
}

namespace {

// One matching session: scores first, positions later, since only the rows
// shown need them and they follow from the term and the field that won.
struct Row {
  std::uint32_t index;
  std::uint32_t term;  // the term whose match the row shows
  std::uint8_t field;  // and the field it matched
  std::int64_t score;
};

// Score, then newest, then corpus order: a total order, so any sort gives
// what a stable sort by the first two keys gives.
struct RowOrder {
  const std::vector<SearchCorpus::Entry>& entries;
  bool operator()(const Row& a, const Row& b) const {
    if (a.score != b.score) return a.score > b.score;
    const double ma = entries[a.index].mtime;
    const double mb = entries[b.index].mtime;
    if (ma != mb) return ma > mb;
    return a.index < b.index;
  }
};

// Without a query: every session, the attached ones first, in corpus order.
std::vector<SearchHit> listSessions(const SearchCorpus& corpus, const std::set<std::string>& attachedIds) {
  std::vector<SearchHit> out;
  const std::size_t count = corpus.size();
  std::vector<bool> listed(count, false);
  auto pass = [&](bool attached) {
    for (std::size_t i = 0; i < count && out.size() < Searcher::maxSessions; ++i) {
      if (listed[i] || attachedIds.count(corpus.session(i).sessionId) != (attached ? 1u : 0u)) continue;
      listed[i] = true;
      out.push_back(SessionHit{corpus.session(i), HitField::project, {}, 0});
    }
  };
  if (!attachedIds.empty()) pass(true);
  pass(false);
  return out;
}

// The rows of one query: a session passes every filter and matches every
// term in some field; its score sums each term's best weighted field, plus
// the recency and attached bonuses.
class RowScorer {
 public:
  RowScorer(const SearchCorpus& corpus, const ParsedQuery& q, const std::vector<Lowered>& terms,
            const std::set<std::string>& attachedIds, double now)
      : corpus_(corpus), q_(q), terms_(terms), attachedIds_(attachedIds), now_(now) {
    // The attached ids by hash: comparing ids would read every session.
    for (const auto& id : attachedIds) attachedHashes_.push_back(std::hash<std::string>()(id));
    std::sort(attachedHashes_.begin(), attachedHashes_.end());
  }

  // The rows of sessions [from, to), in corpus order.
  void score(std::size_t from, std::size_t to, std::vector<Row>& out) const {
    for (std::size_t i = from; i < to; ++i) {
      if (auto row = scoreSession(i)) out.push_back(*row);
    }
  }

 private:
  bool passesFilters(const SearchCorpus::Entry& e) const {
    auto passes = [](const std::vector<std::string>& filters, const std::string& subject) {
      return std::all_of(filters.begin(), filters.end(), [&](const std::string& f) { return contains(subject, f); });
    };
    return passes(q_.projectFilters, corpus_.groups()[e.group].lower) && passes(q_.cwdFilters, e.cwdLower) &&
           passes(q_.sessionFilters, e.idLower);
  }

  std::optional<Row> scoreSession(std::size_t i) const {
    const auto& e = corpus_.entries()[i];
    if (!passesFilters(e)) return std::nullopt;
    Row row{static_cast<std::uint32_t>(i), 0, 0, 0};
    std::int64_t shownWeight = 0;  // below every weight
    for (std::size_t k = 0; k < terms_.size(); ++k) {
      std::size_t bestField = 0;
      std::int64_t bestProduct = -1;
      for (std::size_t f = 0; f < kFields.size(); ++f) {
        const auto score = e.fields[f].score(terms_[k]);
        if (!score) continue;
        const std::int64_t product = *score * kWeights[f];
        if (product > bestProduct) {
          bestProduct = product;
          bestField = f;
        }
      }
      if (bestProduct < 0) return std::nullopt;
      row.score += bestProduct;
      if (kWeights[bestField] > shownWeight) {
        shownWeight = kWeights[bestField];
        row.field = static_cast<std::uint8_t>(bestField);
        row.term = static_cast<std::uint32_t>(k);
      }
    }
    const double age = now_ - e.mtime;
    if (age < 86400) {
      row.score += Searcher::recencyDayBonus;
    } else if (age < 604800) {
      row.score += Searcher::recencyWeekBonus;
    }
    if (std::binary_search(attachedHashes_.begin(), attachedHashes_.end(), e.idHash) &&
        attachedIds_.count(corpus_.session(i).sessionId)) {
      row.score += Searcher::attachedBonus;
    }
    return row;
  }

  const SearchCorpus& corpus_;
  const ParsedQuery& q_;
  const std::vector<Lowered>& terms_;
  const std::set<std::string>& attachedIds_;
  const double now_;
  std::vector<std::size_t> attachedHashes_;
};

// A large corpus is scored in slices on a few threads (the caller takes
// the first); the rows come back in corpus order either way.
std::vector<Row> scoreAll(const RowScorer& scorer, std::size_t count, platform::WorkerQueue* pool) {
  std::vector<Row> rows;
  const std::size_t slices = pool && count >= kParallelFrom
                                 ? std::min<std::size_t>(kMaxSlices, count / (kParallelFrom / 2))
                                 : 1;
  if (slices <= 1) {
    scorer.score(0, count, rows);
    return rows;
  }
  std::vector<std::vector<Row>> parts(slices);
  auto bound = [&](std::size_t k) { return count * k / slices; };
  std::vector<std::future<void>> pending;
  for (std::size_t k = 1; k < slices; ++k) {
    pending.push_back(pool->submit([&, k] { scorer.score(bound(k), bound(k + 1), parts[k]); }));
  }
  std::exception_ptr failure;
  try {
    scorer.score(0, bound(1), parts[0]);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every slice reads this frame: all of them end before it does.
  for (auto& f : pending) {
    try {
      platform::wait(std::move(f), pool->label());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  rows.reserve(total);
  for (const auto& part : parts) rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

// The projects whose name holds a term, best first: every matching session
// counts towards its project's score, not only those shown.
void appendProjectHits(const SearchCorpus& corpus, const ParsedQuery& q, const std::vector<Row>& rows,
                       const RowOrder& before, std::vector<SearchHit>& out) {
  const auto& entries = corpus.entries();
  struct Group {
    std::int64_t score = 0;
    std::int64_t best = -1;  // the group's first row in sorted order
    std::vector<std::uint32_t> rows;
  };
  std::vector<Group> groups(corpus.groups().size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Group& g = groups[entries[rows[r].index].group];
    g.score += rows[r].score;
    if (g.best < 0 || before(rows[r], rows[static_cast<std::size_t>(g.best)])) g.best = static_cast<std::int64_t>(r);
  }
  std::vector<std::pair<std::uint32_t, Group*>> chosen;
  for (std::uint32_t id = 0; id < groups.size(); ++id) {
    if (groups[id].best < 0) continue;
    const std::string& lower = corpus.groups()[id].lower;
    if (std::any_of(q.plain.begin(), q.plain.end(), [&](const std::string& term) { return contains(lower, term); })) {
      chosen.emplace_back(id, &groups[id]);
    }
  }
  // Equal scores keep the order of the groups' first rows.
  std::sort(chosen.begin(), chosen.end(), [&](const auto& a, const auto& b) {
    if (a.second->score != b.second->score) return a.second->score > b.second->score;
    return before(rows[static_cast<std::size_t>(a.second->best)], rows[static_cast<std::size_t>(b.second->best)]);
  });
  if (chosen.size() > Searcher::maxProjects) chosen.resize(Searcher::maxProjects);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (auto& [id, g] : chosen) {
      if (entries[rows[r].index].group == id) g->rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  for (auto& [id, g] : chosen) {
    std::sort(g->rows.begin(), g->rows.end(),
              [&](std::uint32_t a, std::uint32_t b) { return before(rows[a], rows[b]); });
    ProjectHit hit{corpus.groups()[id].name, {}, g->score};
    hit.sessions.reserve(g->rows.size());
    for (std::uint32_t r : g->rows) hit.sessions.push_back(corpus.item(rows[r].index));
    out.push_back(std::move(hit));
  }
}

// The best rows as session hits, each with where its term matched.
void appendSessionHits(const SearchCorpus& corpus, const std::vector<Lowered>& terms, std::vector<Row>& rows,
                       const RowOrder& before, std::vector<SearchHit>& out) {
  const std::size_t shown = std::min(rows.size(), Searcher::maxSessions);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown), rows.end(), before);
  for (std::size_t r = 0; r < shown; ++r) {
    const Row& row = rows[r];
    std::vector<std::int64_t> positions;
    if (!terms.empty()) {
      if (auto m = corpus.entries()[row.index].fields[row.field].match(terms[row.term]))
        positions = std::move(m->matchedIndices);
    }
    out.push_back(SessionHit{corpus.session(row.index), kFields[row.field], std::move(positions), row.score});
  }
}

}  // namespace

std::vector<SearchHit> Searcher::search(const SearchCorpus& corpus, std::string_view query,
                                        const std::set<std::string>& attachedIds, std::optional<double> now,
                                        platform::WorkerQueue* slices) {
  const ParsedQuery q = parseQuery(query);
  if (q.plain.empty() && q.projectFilters.empty() && q.cwdFilters.empty() && q.sessionFilters.empty())
    return listSessions(corpus, attachedIds);

  std::vector<Lowered> terms;
  terms.reserve(q.plain.size());
  for (const auto& term : q.plain) terms.push_back(Lowered::of(term, true));
  const RowScorer scorer(corpus, q, terms, attachedIds, now.value_or(clock::nowSeconds()));
  std::vector<Row> rows = scoreAll(scorer, corpus.size(), slices);

  std::vector<SearchHit> out;
  const RowOrder before{corpus.entries()};
  if (!q.plain.empty()) appendProjectHits(corpus, q, rows, before, out);
  appendSessionHits(corpus, terms, rows, before, out);
  return out;
}

}  // namespace murla::search
