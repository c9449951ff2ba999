#pragma once
// Reads of a bounded size from a transcript's start and end: summarising a
// transcript of hundreds of megabytes then costs what a small one does.

#include <cstdint>
#include <optional>
#include <string>

namespace murla::search {

struct JsonlTail {
  // Bytes read from the start of a transcript.
  static constexpr std::int64_t headBytes = 32768;
  // Bytes read from the end of a transcript; also the chunk size of the
  // backward pager where it stands in for the summariser's reading.
  static constexpr std::int64_t tailBytes = 65536;

  // The last `maxBytes` bytes of the file (all of it when shorter; fewer when
  // it shrinks during the read). Nothing when the file is empty, cannot be
  // read, or `maxBytes` < 1.
  static std::optional<std::string> readTail(const std::string& path, std::int64_t maxBytes);
};

}  // namespace murla::search
