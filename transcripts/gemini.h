#pragma once
// Gemini CLI sessions, in either of the two shapes the agent has used: one
// JSON document whose "messages" array is rewritten whole as the chat grows
// (a path ending in ".json", any case; followed by message index), or one
// record per line (any other path; followed by byte count). In the line
// shape the session's header, "$set" updates and "$rewindTo" marks are lines
// too; they hold no model message and are passed over.
//
// A model message has "type" "gemini"; its id is its own "id", else a digest
// of its text and time.

#include "transcripts/document_read.h"
#include "transcripts/jsonl.h"
#include "transcripts/model.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

// How Gemini records read into RecordFacts, for session summaries.
class GeminiRecordDecoder final : public RecordDecoder {
 public:
  HistorySource source() const override { return HistorySource::Gemini; }
  RecordFacts facts(const Json& object) const override { return factsOf(object); }
  std::span<const std::string_view> turnMarkers() const override;
  bool mayHoldAssistantTurn(std::string_view line) const override;

  // The document's own fields (its header), then its messages.
  std::optional<std::vector<Json>> documentElements(std::string_view bytes) const override;
  // The project hash Gemini names a session's folder after.
  std::string_view folderDigestOfPath(std::string_view transcriptPath) const override;

  static RecordFacts factsOf(const Json& object);
};

class GeminiParser final : public HarnessParser {
 public:
  std::string_view id() const override { return "gemini"; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;
  static std::optional<HistoryMessage> parseObject(const Json& object);
};

class GeminiReader final : public LiveTailReader {
 public:
  std::string_view id() const override { return "gemini"; }
  TailOffset initialOffset(const std::string& path) const override;
  TailRead readSince(const std::string& path, const TailOffset& offset) const override;
  const HarnessParser& parser() const override { return parser_; }

  // Whether the path names the whole-document shape.
  static bool isDocumentPath(std::string_view path);
  // The document's "messages" from `first` on, with their count: none when
  // it has no "messages" yet; nothing when it does not decode to an object,
  // or its "messages" (the last, when the key is repeated) is no array of
  // objects.
  static std::optional<DocumentElements> decodeMessages(std::string_view bytes, std::size_t first);
  // For a document decodeMessages() refuses: the messages it still shows
  // (its "messages" array holding something other than objects, or the last
  // array value of a repeated "messages"); nothing when it shows none.
  static std::optional<ShownDocument> shownMessages(std::string_view bytes);

 private:
  GeminiParser parser_;
};

}  // namespace murla::transcripts
