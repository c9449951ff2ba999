#pragma once
// The one place where the agents' forward readers are listed together; a
// session entry's "source" picks its reader here.

#include "transcripts/model.h"

#include <memory>
#include <string_view>
#include <vector>

namespace murla::transcripts {

using LiveTailReaderPtr = std::shared_ptr<const LiveTailReader>;

class LiveTailReaderRegistry {
 public:
  // One instance of each reader, built once (thread-safe), in lookup order.
  static const std::vector<LiveTailReaderPtr>& all();

  // The reader whose id equals `source` exactly (case-sensitive, untrimmed).
  static LiveTailReaderPtr reader(std::string_view source);
};

}  // namespace murla::transcripts
