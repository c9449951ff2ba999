#pragma once
// Cline tasks: the conversation is one JSON array of {role, content, ts}
// objects that the agent rewrites whole on every turn (not always by rename,
// so a read can catch it half-written). Followed by message index.
//
// Assistant text carries Cline's tool markup as XML-like tags; the parser
// drops tool elements, unwraps the completion and question elements, and
// collapses white space. Newer Cline versions call the completion and
// question tools natively instead, as "tool_use" parts whose input holds the
// text; both shapes are read. The id is a digest of "ts" and the start of the
// text, as the companion tool computes it. A task's first request carries
// Cline's environment details, whose "Current Working Directory" line names
// the task's folder.

#include "transcripts/document_read.h"
#include "transcripts/model.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

// How Cline records read into RecordFacts, for session summaries.
class ClineRecordDecoder final : public RecordDecoder {
 public:
  HistorySource source() const override { return HistorySource::Cline; }
  RecordFacts facts(const Json& object) const override { return factsOf(object); }
  std::span<const std::string_view> turnMarkers() const override;
  bool mayHoldAssistantTurn(std::string_view line) const override;
  std::string listText(std::string_view text) const override;

  std::optional<std::vector<Json>> documentElements(std::string_view bytes) const override;

  static RecordFacts factsOf(const Json& object);
};

class ClineParser final : public HarnessParser {
 public:
  // Elements removed with their content.
  static const std::vector<std::string_view>& dropTags();
  // Elements whose tags go while their content stays.
  static const std::vector<std::string_view>& keepTags();

  std::string_view id() const override { return "cline"; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;
  static std::optional<HistoryMessage> parseObject(const Json& object);

  static std::string stripToolUseXml(std::string_view text);
  static std::string collapseWhitespace(std::string_view text);
  // "ts" as the text that goes into the id: whole numbers as plain digits,
  // other numbers in their shortest form, strings unchanged, 0 and anything
  // else empty.
  static std::string timestampText(const Json* ts);
};

class ClineReader final : public LiveTailReader {
 public:
  std::string_view id() const override { return "cline"; }
  TailOffset initialOffset(const std::string& path) const override;
  TailRead readSince(const std::string& path, const TailOffset& offset) const override;
  const HarnessParser& parser() const override { return parser_; }

  // The array's elements from `first` on, with their count; nothing unless
  // the bytes are an array of objects.
  static std::optional<DocumentElements> decodeArray(std::string_view bytes, std::size_t first);
  // For an array decodeArray() refuses because it holds something other
  // than objects: its element count; nothing for anything else.
  static std::optional<ShownDocument> shownElements(std::string_view bytes);

 private:
  ClineParser parser_;
};

}  // namespace murla::transcripts
