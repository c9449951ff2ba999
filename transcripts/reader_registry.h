#pragma once
// Picks an agent's forward reader by a session entry's "source"; the readers
// and their order come from the agent table (agents.h).

#include "transcripts/model.h"

#include <memory>
#include <string_view>
#include <vector>

namespace murla::transcripts {

class LiveTailReaderRegistry {
 public:
  // One instance of each reader, built once (thread-safe), in lookup order.
  static const std::vector<LiveTailReaderPtr>& all();

  // The reader with exactly this id (no case folding, no trimming), or null.
  static LiveTailReaderPtr reader(std::string_view source);
};

}  // namespace murla::transcripts
