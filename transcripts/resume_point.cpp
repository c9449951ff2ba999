#include "transcripts/resume_point.h"

#include "core/json.h"

#include <tuple>

namespace murla::transcripts {

namespace {

const char* kindName(TailOffset::Kind kind) {
  switch (kind) {
    case TailOffset::Kind::Byte: return "byte";
    case TailOffset::Kind::MessageIndex: return "messageIndex";
    case TailOffset::Kind::UnixMs: return "unixMs";
  }
  return "byte";
}

std::optional<std::int64_t> nonNegative(const Json& obj, const char* key) {
  auto value = json::getInteger(obj, key);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// The record mark as 16 lower-case hex digits, and back.
std::string markHex(std::uint64_t mark) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, mark >>= 4) out[static_cast<std::size_t>(i)] = kDigits[mark & 0xF];
  return out;
}
std::optional<std::uint64_t> markOfHex(const std::string& hex) {
  if (hex.size() != 16) return std::nullopt;
  std::uint64_t mark = 0;
  for (const char c : hex) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return std::nullopt;
    mark = (mark << 4) | static_cast<std::uint64_t>(digit);
  }
  return mark;
}

// What a time cursor keeps of its accounted files when its time cannot be
// trusted; nothing for any other cursor.
std::optional<TailOffset::Accounted> untrustedPart(const TailOffset& at, std::int64_t clockMs) {
  if (at.kind() != TailOffset::Kind::UnixMs || !at.accounted()) return std::nullopt;
  return at.accounted()->untrustedPart(at.intValue(), clockMs);
}

// The names of the files a time cursor holds, as they are stored; none for
// any other cursor.
std::vector<std::string> heldNames(const TailOffset& at) {
  std::vector<std::string> names;
  if (at.kind() == TailOffset::Kind::UnixMs && at.held()) {
    for (const auto& h : *at.held()) names.push_back(h.name);
  }
  return names;
}

}  // namespace

Json ResumePoint::toJson() const {
  Json out = {{"from", from.intValue()},
              {"kind", kindName(from.kind())},
              {"spoken", spoken},
              {"next", next},
              {"nextChunks", nextChunks}};
  if (from.kind() == TailOffset::Kind::UnixMs && from.deliveredAtCursor()) out["names"] = *from.deliveredAtCursor();
  if (auto held = heldNames(from); !held.empty()) out["held"] = std::move(held);
  if (const auto part = untrustedPart(from, clockMs)) {
    out["floor"] = part->floor;
    out["ahead"] = part->files;
    if (part->rest) out["rest"] = {{"count", part->rest->count}, {"digest", markHex(part->rest->digest)}};
  }
  if (from.isByte() && from.recordMark()) out["fromDigest"] = markHex(*from.recordMark());
  if (from.isByte() && from.windowMark()) out["fromWindow"] = markHex(*from.windowMark());
  if (primed) out["primed"] = {{"id", primed->id}, {"chunks", primed->chunks}};
  if (!heard.empty()) out["heard"] = heard;
  return out;
}

std::optional<ResumePoint> ResumePoint::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto at = nonNegative(value, "from");
  const auto kind = json::getString(value, "kind");
  auto spoken = json::getString(value, "spoken");
  auto next = json::getString(value, "next");
  const auto nextChunks = nonNegative(value, "nextChunks");
  if (!at || !kind || !spoken || !next || !nextChunks) return std::nullopt;
  if (spoken->find_first_not_of("01") != std::string::npos) return std::nullopt;

  // Older entries have no record mark (they resume unchecked), or only the
  // record mark, without the digest of the bytes before the cursor.
  std::optional<std::uint64_t> mark;
  if (value.contains("fromDigest")) {
    const auto hex = json::getString(value, "fromDigest");
    if (!hex || !(mark = markOfHex(*hex))) return std::nullopt;
  }
  std::optional<std::uint64_t> window;
  if (value.contains("fromWindow")) {
    const auto hex = json::getString(value, "fromWindow");
    if (!hex || !(window = markOfHex(*hex))) return std::nullopt;
  }

  ResumePoint point;
  if (*kind == "byte") {
    point.from = TailOffset::byte(*at).withRecordMark(mark).withWindowMark(window);
  } else if (*kind == "messageIndex") {
    point.from = TailOffset::messageIndex(*at);
  } else if (*kind == "unixMs") {
    TailOffset::NameSet names;
    if (const Json* list = json::getArray(value, "names")) {
      auto kept = std::make_shared<std::vector<std::string>>();
      for (const auto& name : *list) {
        if (!name.is_string()) return std::nullopt;
        kept->push_back(name.get<std::string>());
      }
      names = std::move(kept);
    }
    // Held files come back unlooked at: the next read reads them again.
    TailOffset::HeldSet held;
    if (value.contains("held")) {
      const Json* list = json::getArray(value, "held");
      if (!list) return std::nullopt;
      auto kept = std::make_shared<std::vector<TailOffset::Held>>();
      for (const auto& name : *list) {
        if (!name.is_string()) return std::nullopt;
        kept->push_back({name.get<std::string>(), 0, 0, ""});
      }
      if (!kept->empty()) held = std::move(kept);
    }
    // Written when the time was ahead of the clock: the files from the last
    // time that was not, and where they stood. Older entries lack it.
    TailOffset::AccountedSet accounted;
    if (value.contains("floor") || value.contains("ahead")) {
      const auto floor = nonNegative(value, "floor");
      const Json* ahead = json::getObject(value, "ahead");
      if (!floor || !ahead) return std::nullopt;
      auto kept = std::make_shared<TailOffset::Accounted>();
      kept->floor = *floor;
      for (const auto& [name, ms] : ahead->items()) {
        if (!ms.is_number_integer() || ms.get<std::int64_t>() < 0) return std::nullopt;
        kept->files.emplace(name, ms.get<std::int64_t>());
      }
      // More files than were named: the others summed up. Older entries lack it.
      if (value.contains("rest")) {
        const Json* rest = json::getObject(value, "rest");
        if (!rest || kept->files.empty()) return std::nullopt;
        const auto count = nonNegative(*rest, "count");
        const auto hex = json::getString(*rest, "digest");
        const auto digest = hex ? markOfHex(*hex) : std::nullopt;
        if (!count || !digest) return std::nullopt;
        kept->rest = TailOffset::Accounted::Rest{*count, *digest};
      }
      accounted = std::move(kept);
    }
    point.from = TailOffset::unixMs(*at, std::move(names), std::move(held), std::move(accounted));
  } else {
    return std::nullopt;
  }
  point.spoken = std::move(*spoken);
  point.next = std::move(*next);
  point.nextChunks = *nextChunks;
  if (value.contains("primed")) {
    const Json* primed = json::getObject(value, "primed");
    if (!primed) return std::nullopt;
    auto id = json::getString(*primed, "id");
    const auto chunks = nonNegative(*primed, "chunks");
    if (!id || id->empty() || !chunks) return std::nullopt;
    point.primed = Primed{std::move(*id), *chunks};
  }
  // Older entries do not say which message was heard last.
  if (value.contains("heard")) {
    auto heard = json::getString(value, "heard");
    if (!heard) return std::nullopt;
    point.heard = std::move(*heard);
  }
  return point;
}

ResumePoint ResumePoint::after(std::int64_t offset) {
  ResumePoint point;
  point.from = TailOffset::byte(offset < 0 ? 0 : offset);
  return point;
}

std::vector<ResumePoint::Step> ResumePoint::plan(const std::vector<std::string>& ids) const {
  std::vector<Step> steps(ids.size());
  const std::size_t firstPending = spoken.find('0');
  // The message still to speak must stand where it stood; otherwise the
  // letters describe another file.
  const bool holds = firstPending == std::string::npos
                         ? next.empty()
                         : firstPending < ids.size() && !next.empty() && ids[firstPending] == next;
  const std::size_t known = holds ? std::min(spoken.size(), ids.size()) : 0;
  for (std::size_t i = 0; i < known; ++i) {
    steps[i].speak = spoken[i] == '0';
    if (i == firstPending) steps[i].chunksHeard = nextChunks;
  }
  // Written while nothing read: the newest only.
  if (ids.size() > known) steps.back().speak = true;
  return steps;
}

bool ResumePoint::operator==(const ResumePoint& other) const {
  // What toJson() writes, compared without writing it: a narration asks at
  // every poll of its transcript whether its point moved.
  const auto names = [](const TailOffset& at) {
    return at.kind() == TailOffset::Kind::UnixMs ? at.deliveredAtCursor() : nullptr;
  };
  const auto mark = [](const TailOffset& at) {
    return at.isByte() ? std::pair(at.recordMark(), at.windowMark())
                       : std::pair(std::optional<std::uint64_t>(), std::optional<std::uint64_t>());
  };
  const auto untrusted = [](const TailOffset& at, std::int64_t clockMs) {
    const auto part = untrustedPart(at, clockMs);
    return part ? std::optional(std::tuple(part->floor, part->files, part->rest)) : std::nullopt;
  };
  const auto a = names(from), b = names(other.from);
  return from.intValue() == other.from.intValue() && from.kind() == other.from.kind() && spoken == other.spoken &&
         next == other.next && nextChunks == other.nextChunks && primed == other.primed && heard == other.heard &&
         mark(from) == mark(other.from) && bool(a) == bool(b) && (!a || *a == *b) &&
         heldNames(from) == heldNames(other.from) && untrusted(from, clockMs) == untrusted(other.from, other.clockMs);
}

}  // namespace murla::transcripts
