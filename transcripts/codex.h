#pragma once
// Codex sessions ("rollout" files): one typed event per line. What the model
// said to the user comes as a "response_item" event carrying a message with
// role "assistant" and "output_text" parts. Codex writes no message id, so the id is a
// digest of the joined parts and the event's time, the same the companion
// tool computes.

#include "transcripts/jsonl.h"
#include "transcripts/model.h"

#include <optional>
#include <string>
#include <string_view>

namespace murla::transcripts {

// How Codex records read into RecordFacts, for session summaries.
class CodexRecordDecoder final : public RecordDecoder {
 public:
  HistorySource source() const override { return HistorySource::Codex; }
  RecordFacts facts(const Json& object) const override { return factsOf(object); }
  std::span<const std::string_view> turnMarkers() const override;
  std::int64_t turnsCounted(std::span<const std::int64_t> markerCounts) const override;
  bool mayHoldAssistantTurn(std::string_view line) const override;
  std::span<const std::string_view> skippedPromptPrefixes() const override;
  std::optional<std::string> userWords(const RecordFacts& facts, PromptReading& reading) const override;

  static RecordFacts factsOf(const Json& object);
};

class CodexParser final : public HarnessParser {
 public:
  std::string_view id() const override { return "codex"; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;
  static std::optional<HistoryMessage> parseObject(const Json& object);
};

class CodexReader final : public JsonlTailReader {
 public:
  std::string_view id() const override { return "codex"; }
  const HarnessParser& parser() const override { return parser_; }

 private:
  CodexParser parser_;
};

}  // namespace murla::transcripts
