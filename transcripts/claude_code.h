#pragma once
// Claude Code transcripts (one JSON object per line, append-only), and the
// pieces the other line-based agents reuse: the JSONL byte tail, the UTF-8
// end trim, the parse front and the time-stamp rule.

#include "transcripts/model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murla::transcripts {

// The file's size from its attributes; 0 when they cannot be read.
std::int64_t currentFileSize(const std::string& path);

// Reads the complete, non-empty lines after the byte cursor (each without its
// line feed) and the cursor just past the last line feed. An unfinished last
// line is left in place; a missing file or a cursor at or past the end gives
// no records and the cursor unchanged. Streams the read in blocks, so memory
// stays near the size of the records returned.
TailRead jsonlByteTail(const std::string& path, const TailOffset& offset);

// The number of leading bytes that end on a UTF-8 sequence boundary: an
// incomplete multi-byte sequence at the very end is cut off.
std::size_t trimToCompleteUtf8(std::string_view data);

// The JSON object a record holds: a jsonObject record's object, or a jsonl
// record's bytes decoded as a JSON object. Nothing for anything else.
std::optional<Json> parseFront(const TranscriptRecord& record);

// An ISO-8601 internet date-time ("2026-05-01T10:00:00.000Z", with or
// without a fraction, zone "Z" or "+HH:MM"); the epoch for anything else,
// including a missing or non-string value.
clock::TimePoint parseTimestamp(const Json* value);
std::optional<clock::TimePoint> parseInternetDateTime(std::string_view text);

class ClaudeCodeParser final : public HarnessParser {
 public:
  std::string_view id() const override { return "claude-code"; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;

  // The Claude Code record rules over an already decoded object.
  static std::optional<HistoryMessage> parseObject(const Json& object);
};

class ClaudeCodeReader final : public LiveTailReader {
 public:
  std::string_view id() const override { return "claude-code"; }
  TailOffset initialOffset(const std::string& path) const override;
  TailRead readSince(const std::string& path, const TailOffset& offset) const override;
  const HarnessParser& parser() const override { return parser_; }

 private:
  ClaudeCodeParser parser_;
};

}  // namespace murla::transcripts
