#pragma once
// Claude Code transcripts: one JSON object per line, only ever appended to.
// The reading itself is the shared JSON-lines tail (jsonl.h); what is Claude
// Code's own is which records are assistant messages and where their id is.

#include "transcripts/agents.h"
#include "transcripts/jsonl.h"
#include "transcripts/model.h"

#include <optional>
#include <string>
#include <string_view>

namespace murla::transcripts {

class ClaudeCodeParser final : public HarnessParser {
 public:
  std::string_view id() const override { return kClaudeCodeId; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;

  // The Claude Code record rules over an already decoded object.
  static std::optional<HistoryMessage> parseObject(const Json& object);
};

class ClaudeCodeReader final : public JsonlTailReader {
 public:
  std::string_view id() const override { return kClaudeCodeId; }
  const HarnessParser& parser() const override { return parser_; }

 private:
  ClaudeCodeParser parser_;
};

}  // namespace murla::transcripts
