#include "narration/narration_progress.h"

#include "core/clock.h"
#include "platform/dispatch.h"

#include <algorithm>

namespace murla {

using transcripts::ResumePoint;
using transcripts::TailOffset;

NarrationProgress::NarrationProgress(TailOffset start) : cursor_(std::move(start)) {
  MURLA_ASSERT_MAIN_THREAD();
}

void NarrationProgress::begin(const TailOffset& start) {
  MURLA_ASSERT_MAIN_THREAD();
  cursor_ = start;
  ++read_;
}

void NarrationProgress::add(Entry entry) {
  entry.order = ++handed_;
  entry.read = entry.primed ? 0 : read_;
  entry.readFrom = cursor_;
  entries_.push_back(std::move(entry));
}

void NarrationProgress::handedOn(const std::string& id, std::int64_t chunksHeard, bool primed) {
  MURLA_ASSERT_MAIN_THREAD();
  Entry entry;
  entry.id = id;
  entry.primed = primed;
  entry.chunksHeard = std::max<std::int64_t>(0, chunksHeard);
  add(std::move(entry));
}

void NarrationProgress::passedOver(const std::string& id) {
  MURLA_ASSERT_MAIN_THREAD();
  Entry entry;
  entry.id = id;
  entry.settled = true;
  add(std::move(entry));
  trim();
}

void NarrationProgress::readEnded(const TailOffset& cursor) {
  MURLA_ASSERT_MAIN_THREAD();
  cursor_ = cursor;
  ++read_;
  trim();
}

void NarrationProgress::heardBefore(const std::string& id) {
  MURLA_ASSERT_MAIN_THREAD();
  if (heardOrder_ == 0) heard_ = id;
}

NarrationProgress::Entries::iterator NarrationProgress::holding(const std::string& id) {
  auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.settled; });
  if (oldest == entries_.end() || oldest->id == id) return oldest;
  // Not the oldest: something was left out of the order (it never is when
  // every hand-over goes through here); the oldest of that id, then.
  auto named = std::find_if(oldest, entries_.end(), [&](const Entry& e) { return !e.settled && e.id == id; });
  return named;
}

void NarrationProgress::chunkQueued(const std::string& messageId, const std::string& url) {
  MURLA_ASSERT_MAIN_THREAD();
  auto entry = holding(messageId);
  if (entry == entries_.end() || queued_.count(url)) return;
  ++entry->chunksOut;
  queued_.emplace(url, entry);
}

bool NarrationProgress::chunkLeft(const std::string& url) {
  MURLA_ASSERT_MAIN_THREAD();
  const auto found = queued_.find(url);
  if (found == queued_.end()) return false;
  Entry& entry = *found->second;
  queued_.erase(found);
  --entry.chunksOut;
  ++entry.chunksHeard;
  trim();
  return true;
}

void NarrationProgress::chunkLost(const std::string& messageId) {
  MURLA_ASSERT_MAIN_THREAD();
  auto entry = holding(messageId);
  if (entry != entries_.end()) ++entry->chunksHeard;
}

void NarrationProgress::settled(const std::string& messageId) {
  MURLA_ASSERT_MAIN_THREAD();
  auto entry = holding(messageId);
  if (entry == entries_.end()) return;
  entry->settled = true;
  trim();
}

void NarrationProgress::cutAll() {
  MURLA_ASSERT_MAIN_THREAD();
  for (Entry& e : entries_) e.cut = true;
  trim();
}

bool NarrationProgress::isCut(const std::string& messageId) {
  MURLA_ASSERT_MAIN_THREAD();
  const auto entry = holding(messageId);
  return entry != entries_.end() && entry->cut;
}

NarrationProgress::Entries::const_iterator NarrationProgress::firstPending() const {
  return std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.primed && !e.heard(); });
}

void NarrationProgress::trim() {
  const auto pending = firstPending();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A heard message stays only while a resume must count it: it came in
    // the same read as the oldest one not heard, or after it, or in the read
    // under way (a later message of that read may still be pending). One cut
    // short stays until the pump and the player are done with it: what they
    // report of it must not land on the next message.
    bool keep = !it->finished();
    if (!keep && !it->primed) keep = it->read >= (pending != entries_.end() ? pending->read : read_);
    if (!keep && it->order > heardOrder_) {
      heard_ = it->id;
      heardOrder_ = it->order;
    }
    it = keep ? std::next(it) : entries_.erase(it);
  }
}

ResumePoint NarrationProgress::point() const {
  MURLA_ASSERT_MAIN_THREAD();
  ResumePoint point;
  point.clockMs = clock::nowMillis();
  // The newest heard, in the order they were handed on: a message passed
  // over may be newer than one still spoken.
  point.heard = heard_;
  std::uint64_t heardOrder = heardOrder_;
  for (const Entry& e : entries_) {
    if (e.heard() && e.order > heardOrder) {
      point.heard = e.id;
      heardOrder = e.order;
    }
  }
  for (const Entry& e : entries_) {
    if (e.primed && !e.heard()) {
      point.primed = ResumePoint::Primed{e.id, e.chunksHeard};
      break;
    }
  }
  const auto pending = firstPending();
  if (pending == entries_.end()) {
    point.from = cursor_;
    return point;
  }
  point.from = pending->readFrom;
  point.next = pending->id;
  point.nextChunks = pending->chunksHeard;
  for (const Entry& e : entries_) {
    if (e.primed || e.read < pending->read) continue;
    point.spoken.push_back(e.heard() ? '1' : '0');
  }
  return point;
}

}  // namespace murla
