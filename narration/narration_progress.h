#pragma once
// How far one session's narration has got, message by message: which read of
// the transcript brought each message, whether the pump is done with it, and
// which of its chunks the player is done with. From that it gives the
// point a later run resumes from (transcripts/resume_point.h).
//
// A chunk counts as heard once the player is done with it: played to its
// end, skipped or cleared by the user, dropped with its session, refused by
// the output. A chunk still waiting, still playing, or not yet made is not
// (one a quit cuts off is spoken again by the next run). A message counts as
// heard once the pump is done with it and each of its chunks is, or once a
// stop cut it short.
// The pump works through its messages in the order it was handed them, so
// the chunks that come back belong to the oldest message it still holds.
//
// Main queue only.

#include "transcripts/model.h"
#include "transcripts/resume_point.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace murla {

class NarrationProgress {
 public:
  explicit NarrationProgress(transcripts::TailOffset start = transcripts::TailOffset::byte(0));

  // The cursor the tailer starts from: the next messages are of a new read.
  void begin(const transcripts::TailOffset& start);
  // A message of the read under way, handed to the pump with its first
  // `chunksHeard` chunks left out. `primed`: the message an attach narrates
  // from before the cursor, which no read brought.
  void handedOn(const std::string& id, std::int64_t chunksHeard = 0, bool primed = false);
  // A message of the read under way that is not to be spoken.
  void passedOver(const std::string& id);
  // The read under way ended at `cursor`.
  void readEnded(const transcripts::TailOffset& cursor);
  // The newest message an earlier run heard (its point's `heard`): told as
  // heard until a message handed on here is.
  void heardBefore(const std::string& id);

  // A chunk of `messageId` went to the player as `url`.
  void chunkQueued(const std::string& messageId, const std::string& url);
  // The player is done with the chunk at `url` (played, skipped, dropped);
  // false when it is none of the chunks queued here.
  bool chunkLeft(const std::string& url);
  // A chunk of `messageId` could not be made: it counts as passed.
  void chunkLost(const std::string& messageId);
  // The pump is done with `messageId`, the oldest it holds: no more of its
  // chunks come.
  void settled(const std::string& messageId);
  // A stop: every message handed on so far counts as heard, whatever of it
  // is still to come or to play.
  void cutAll();
  // Whether the message a chunk of `messageId` belongs to (the oldest the
  // pump holds) was cut short: its chunks are not to be played.
  bool isCut(const std::string& messageId);

  transcripts::ResumePoint point() const;
  // Messages still kept (tests): the ones not heard, and the heard ones a
  // resume must count.
  std::size_t keptCount() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    bool primed = false;
    std::uint64_t order = 0;                                          // handed on as the order-th
    std::uint64_t read = 0;                                           // the read that brought it
    transcripts::TailOffset readFrom = transcripts::TailOffset::byte(0);  // where that read began
    std::int64_t chunksHeard = 0;  // left out, played or let go
    std::int64_t chunksOut = 0;    // queued and still waiting
    bool settled = false;
    bool cut = false;  // a stop ended it
    // Nothing more comes of it, from the pump or the player.
    bool finished() const { return settled && chunksOut == 0; }
    bool heard() const { return cut || finished(); }
  };
  using Entries = std::list<Entry>;

  void add(Entry entry);
  // The oldest message the pump still holds, preferably `id`.
  Entries::iterator holding(const std::string& id);
  Entries::const_iterator firstPending() const;
  // Forgets heard messages a resume no longer needs to count.
  void trim();

  Entries entries_;
  std::map<std::string, Entries::iterator> queued_;  // by chunk path
  transcripts::TailOffset cursor_;
  std::uint64_t read_ = 0;
  std::uint64_t handed_ = 0;
  // The newest heard message no longer kept, and its order (0: an earlier
  // run's).
  std::string heard_;
  std::uint64_t heardOrder_ = 0;
};

}  // namespace murla
