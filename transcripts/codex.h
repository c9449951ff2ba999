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
