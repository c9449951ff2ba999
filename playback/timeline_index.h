#pragma once
// Names for narrated messages that do not depend on their audio: a reference
// to one message of a session, and the ordered run of references the history
// cursor walks (oldest first, looked up by how far back from the newest).
// Plain values: copying one copies everything it holds.

#include "core/clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murla {

struct MessageRef {
  // Where the reference came from: read back from the transcript (with the
  // time the reader gave the message), or recorded while narrating live.
  struct Origin {
    enum class Kind { history, liveTail };
    Kind kind = Kind::liveTail;
    clock::TimePoint timestamp{};  // history only

    static Origin history(clock::TimePoint timestamp) { return {Kind::history, timestamp}; }
    static Origin liveTail() { return {}; }
    bool isHistory() const { return kind == Kind::history; }
    bool operator==(const Origin& other) const {
      return kind == other.kind && (kind == Kind::liveTail || timestamp == other.timestamp);
    }
  };

  std::string messageId;
  std::string sessionId;
  Origin origin;

  // The same id seen live and in the transcript gives two unequal
  // references: de-duplication goes by id, never by this.
  bool operator==(const MessageRef&) const = default;
};

struct TimelineIndex {
  std::vector<MessageRef> refs;           // oldest first
  std::optional<std::int64_t> totalKnown;  // counted apart from refs; never derived from them

  // The reference `back` places before the newest (0 is the newest);
  // nothing outside the list.
  std::optional<MessageRef> ref(std::int64_t backFromNewest) const;
  // Puts a page of older references, given newest first, in front of the
  // list. Ids already present are skipped, and of an id repeated in the
  // page its oldest place is kept, so each id stands once.
  void prependOlder(const std::vector<MessageRef>& older);
  void setRefs(std::vector<MessageRef> newRefs) { refs = std::move(newRefs); }

  bool operator==(const TimelineIndex&) const = default;
};

}  // namespace murla
