#include "transcripts/reader_registry.h"

#include "transcripts/claude_code.h"

namespace murla::transcripts {

const std::vector<LiveTailReaderPtr>& LiveTailReaderRegistry::all() {
  // Order: claude-code, codex, aider, gemini, cline, opencode, pi. Each
  // agent's reader takes its place in this list when it is added.
  static const std::vector<LiveTailReaderPtr> readers = [] {
    std::vector<LiveTailReaderPtr> list;
    list.push_back(std::make_shared<const ClaudeCodeReader>());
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
