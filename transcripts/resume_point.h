#pragma once
// Where the narration of one session stands in its transcript, kept in the
// session's entry of the shared state file so that the next run carries on
// where this one stopped: what was read but not yet heard is spoken, what was
// heard is not spoken again.
//
// Reading resumes at `from`, the cursor of the read that brought the oldest
// message not yet heard to the end. `spoken` has one letter per message that
// reads from there up to the last read cursor: '1' heard (or left out on
// purpose), '0' still to speak. Messages after those were written while
// nothing was reading: like the messages an attach finds, only the newest of
// them is spoken.
//
// Plain values; any thread.

#include "core/json_fwd.h"
#include "transcripts/model.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murla::transcripts {

struct ResumePoint {
  TailOffset from = TailOffset::byte(0);
  std::string spoken;
  // The first message still to speak, as a check that the transcript holds
  // it where it was, and how many of its chunks were heard.
  std::string next;
  std::int64_t nextChunks = 0;
  // The message narrated at attach (older than `from`), when it was not
  // heard to its end: found again by its id.
  struct Primed {
    std::string id;
    std::int64_t chunks = 0;
    bool operator==(const Primed&) const = default;
  };
  std::optional<Primed> primed;
  // The wall clock when the point was taken, in ms (0: not known): a cursor
  // time later than it was stamped ahead of the clock, and is stored with
  // the files from the last time that was not. Not stored itself.
  std::int64_t clockMs = 0;
  // The id of the newest message heard to its end (or left out on purpose);
  // empty: none known. A transcript that no longer holds what was read is
  // taken as an attach takes one, and its newest message is not spoken
  // again when it is this one. One id: the state file stays small.
  std::string heard;

  // {"from", "kind", "names" and "held" (time cursors), "floor", "ahead"
  //  and "rest" (time cursors ahead of the clock: the last time it trusted,
  //  the first files from there on by name, with their times, and the
  //  others as {"count", "digest": 16 hex digits}), "fromDigest" (byte
  //  cursors with a record mark: 16 hex digits), "fromWindow" (byte cursors
  //  with a digest of the bytes before them: 16 hex digits), "spoken", "next",
  //  "nextChunks", "primed": {"id", "chunks"}, "heard"}
  Json toJson() const;
  // Nothing when `value` is not such an object (any field of the wrong type
  // or out of range): the caller then starts as an attach would.
  static std::optional<ResumePoint> fromJson(const Json& value);
  // A bare reading position with nothing pending: whatever follows it was
  // written while nothing was reading. The number keeps no kind; the tailer
  // takes it as a position of its reader's own kind.
  static ResumePoint after(std::int64_t offset);

  struct Step {
    bool speak = false;
    std::int64_t chunksHeard = 0;  // leading chunks not to speak again
  };
  // What to do with each message of the first read from `from` (their ids,
  // in order). When the transcript no longer holds `next` where it was, it
  // changed under the cursor: every message found is then taken as written
  // while nothing was reading.
  std::vector<Step> plan(const std::vector<std::string>& ids) const;

  bool operator==(const ResumePoint& other) const;
};

// A message from before the cursor a narration starts at, spoken before
// anything read after it: the newest one an attach finds, or the one an
// earlier run narrated at attach and did not finish (its first
// `chunksHeard` chunks are left out).
struct PrimedMessage {
  std::string messageId;
  std::string text;
  std::int64_t chunksHeard = 0;
};
// Finds that message, away from the main queue (it may read far back in a
// large transcript), given the cursor reading starts from; nothing: none.
using PrimedLookup = std::function<std::optional<PrimedMessage>(const TailOffset& start)>;

}  // namespace murla::transcripts
