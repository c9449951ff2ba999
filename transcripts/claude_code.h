#pragma once
// Claude Code transcripts: one JSON object per line, only ever appended to.
// The reading itself is the shared JSON-lines tail (jsonl.h); what is Claude
// Code's own is how a record reads into RecordFacts, which of them are
// assistant messages and where their id is.

#include "transcripts/agents.h"
#include "transcripts/jsonl.h"
#include "transcripts/model.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murla::transcripts {

// "type" gives the role, "isSidechain" the side conversation, "isMeta" a
// turn Claude Code wrote itself, "message" the content; "cwd" and
// "gitBranch" are taken as written.
class ClaudeCodeRecordDecoder final : public RecordDecoder {
 public:
  HistorySource source() const override { return HistorySource::ClaudeCode; }
  RecordFacts facts(const Json& object) const override { return factsOf(object); }
  std::span<const std::string_view> turnMarkers() const override;
  bool mayHoldAssistantTurn(std::string_view line) const override;
  std::span<const std::string_view> skippedPromptPrefixes() const override;
  std::optional<std::string> userWords(const RecordFacts& facts, PromptReading& reading) const override;

  static RecordFacts factsOf(const Json& object);
};

class ClaudeCodeParser final : public HarnessParser {
 public:
  std::string_view id() const override { return kClaudeCodeId; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;
  std::optional<HistoryMessage> parseLine(std::string_view line) const override;

  // The Claude Code record rules over an already decoded object.
  static std::optional<HistoryMessage> parseObject(const Json& object);

  // Test hook: the bytes of lines decoded in full so far, by every parser of
  // the process (lines found to be no assistant turn without decoding them
  // do not count).
  static std::uint64_t _test_bytesDecoded();
};

class ClaudeCodeReader final : public JsonlTailReader {
 public:
  std::string_view id() const override { return kClaudeCodeId; }
  const HarnessParser& parser() const override { return parser_; }

 private:
  ClaudeCodeParser parser_;
};

}  // namespace murla::transcripts
