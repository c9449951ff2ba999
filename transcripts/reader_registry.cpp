#include "transcripts/reader_registry.h"

#include "transcripts/agents.h"

namespace murla::transcripts {

const std::vector<LiveTailReaderPtr>& LiveTailReaderRegistry::all() {
  // The agent table holds the readers and their lookup order; agents still
  // without a reader are left out.
  static const std::vector<LiveTailReaderPtr> readers = [] {
    std::vector<LiveTailReaderPtr> list;
    for (const AgentDescriptor* row : agentsOrderedBy(&AgentDescriptor::readerPosition)) {
      if (row->liveTailReader) list.push_back(row->liveTailReader);
    }
    return list;
  }();
  return readers;
}

LiveTailReaderPtr LiveTailReaderRegistry::reader(std::string_view source) {
  for (const auto& r : all()) {
    if (r->id() == source) return r;
  }
  return nullptr;
}

}  // namespace murla::transcripts
