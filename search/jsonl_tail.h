#pragma once
// Reads of a bounded size from a transcript's start and end: summarising a
// transcript of hundreds of megabytes then costs what a small one does.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murla::search {

// The start of a transcript as records: see JsonlTail::readHead.
struct JsonlHead {
  std::string bytes;         // the records kept, in order, cut at the head's size
  std::int64_t skipped = 0;  // bytes of over-long records left out (line feeds included)
  // Occurrences of the asked-for patterns in the first head's size of each
  // record left out (a record's turn marker comes before its long text).
  std::int64_t skippedMatches = 0;
};

struct JsonlTail {
  // Bytes of records kept from the start of a transcript; also the most of
  // one record that is kept.
  static constexpr std::int64_t headBytes = 32768;
  // Bytes read from the start at most, over-long records included.
  static constexpr std::int64_t headScanBytes = 1 << 20;
  // Bytes read from the end of a transcript; also the chunk size of the
  // backward pager where it stands in for the summariser's reading.
  static constexpr std::int64_t tailBytes = 65536;

  // The last `maxBytes` bytes of the file (all of it when shorter; fewer when
  // it shrinks during the read). Nothing when the file is empty, cannot be
  // read, or `maxBytes` < 1.
  static std::optional<std::string> readTail(const std::string& path, std::int64_t maxBytes);

  // The first `headBytes` bytes of the transcript's records, read record by
  // record (one a line): a record longer than `headBytes` is left out whole
  // and counted in `skipped`, so an over-long first record (a session's
  // instructions) cannot fill the head and hide the records after it. The
  // record that reaches the head's end is cut there. Reading stops after
  // `scanBytes`; what was kept until then is the head. Empty when the file
  // cannot be read or is no regular file.
  static JsonlHead readHead(const std::string& path, std::span<const std::string_view> patterns = {},
                            std::int64_t headBytes = JsonlTail::headBytes, std::int64_t scanBytes = headScanBytes);
};

}  // namespace murla::search
