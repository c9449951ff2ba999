#pragma once
// Pi sessions: one typed entry per line, linked into a tree by "id" and
// "parentId". The conversation's messages are the "message" entries; an
// assistant one is narrated with the entry's own id, or, in files of Pi's
// first format (no ids), with a digest of its text and time.

#include "transcripts/jsonl.h"
#include "transcripts/model.h"

#include <optional>
#include <string>
#include <string_view>

namespace murla::transcripts {

// How Pi records read into RecordFacts, for session summaries.
class PiRecordDecoder final : public RecordDecoder {
 public:
  HistorySource source() const override { return HistorySource::Pi; }
  RecordFacts facts(const Json& object) const override { return factsOf(object); }
  std::span<const std::string_view> turnMarkers() const override;
  bool mayHoldAssistantTurn(std::string_view line) const override;

  static RecordFacts factsOf(const Json& object);
};

class PiParser final : public HarnessParser {
 public:
  std::string_view id() const override { return "pi"; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;
  static std::optional<HistoryMessage> parseObject(const Json& object);
};

class PiReader final : public JsonlTailReader {
 public:
  std::string_view id() const override { return "pi"; }
  const HarnessParser& parser() const override { return parser_; }

 private:
  PiParser parser_;
};

}  // namespace murla::transcripts
