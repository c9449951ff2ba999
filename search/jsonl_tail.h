#pragma once
// Reads of a bounded size from a transcript's start and end: summarising a
// transcript of hundreds of megabytes then costs what a small one does.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murla::search {

// The start of a transcript as records: see JsonlTail::readHead.
struct JsonlHead {
  // The records kept, in order, from the first one that is no lead-in: cut
  // at the head's size, or whole records up to where the reading stopped
  // when the caller asked for records past that size.
  std::string bytes;
  // Bytes of the leading records the caller called lead-in (line feeds
  // included): the agent's own set-up before the session's first turn.
  std::int64_t leadIn = 0;
  std::int64_t skipped = 0;  // bytes of over-long records left out (line feeds included)
  // Occurrences of each asked-for pattern, in the patterns' order, in the
  // first head's size of each record left out (a record's turn marker comes
  // before its long text).
  std::vector<std::int64_t> skippedMatches;
};

// What the caller of JsonlTail::readHead makes of one record it was shown.
struct HeadVerdict {
  // The record holds no turn of the session (an agent's instructions,
  // settings, snapshots): before the first turn, it is kept out of the head.
  bool leadIn = false;
  // Nothing more is wanted from later records.
  bool enough = false;
  // Later records are wanted even past the head's size (what the caller
  // looks for has not come yet); the reading stays within its scan limit.
  bool pastHead = false;
};
using HeadVisitor = std::function<HeadVerdict(std::string_view record)>;

struct HeadReading;

struct JsonlTail {
  // Bytes of records kept from the start of a transcript; also the most of
  // one record that is kept.
  static constexpr std::int64_t headBytes = 32768;
  // Bytes read from the start at most, over-long records included.
  static constexpr std::int64_t headScanBytes = 1 << 20;
  // The longest record shown to a head's visitor: decoding costs about its
  // length, and a prompt or an agent's set-up is far shorter.
  static constexpr std::int64_t headRecordBytes = 256 * 1024;
  // Bytes read from the end of a transcript; also the chunk size of the
  // backward pager where it stands in for the summariser's reading.
  static constexpr std::int64_t tailBytes = 65536;

  // The last `maxBytes` bytes of the file (all of it when shorter; fewer when
  // it shrinks during the read). Nothing when the file is empty, cannot be
  // read, or `maxBytes` < 1.
  static std::optional<std::string> readTail(const std::string& path, std::int64_t maxBytes);

  // The first `headBytes` bytes of the transcript's records, read record by
  // record (one a line): a record longer than `headBytes` is left out whole
  // and counted in `skipped`, so an over-long record (a session's
  // instructions) cannot fill the head and hide the records after it. The
  // record that reaches the head's end is cut there. Reading stops after the
  // scan limit; what was kept until then is the head, and a record the limit
  // cuts is kept only where it reaches the head's end. Empty when the file
  // cannot be read or is no regular file.
  //
  // With a visitor, each record read whole (up to `headRecordBytes` long) is
  // shown to it in order, while it wants records: leading records it calls
  // lead-in are counted in `leadIn` instead of filling the head, and it can
  // ask for records past the head's size, which are then kept whole.
  static JsonlHead readHead(const std::string& path);
  static JsonlHead readHead(const std::string& path, const HeadReading& reading);
};

// How JsonlTail::readHead reads; a caller names only what it needs.
struct HeadReading {
  // Counted in the records left out (JsonlHead::skippedMatches).
  std::span<const std::string_view> patterns = {};
  // Bytes read from the start at most.
  std::int64_t scanBytes = JsonlTail::headScanBytes;
  HeadVisitor visit = {};
};

}  // namespace murla::search
