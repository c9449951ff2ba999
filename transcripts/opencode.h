#pragma once
// OpenCode sessions as files: one JSON file per message in the session's
// folder, followed by modification time. The oldest shape keeps the text in
// the message file ("content" or "text"); later versions keep only the
// message's metadata there ("id", "role", "time") and its text as part
// files in the storage's "part/<message id>/" folder. An assistant message of
// that shape is narrated once it is complete ("time"."completed" set): the
// agent rewrites the file then, which makes it new again. A complete message
// whose text cannot be read yet (its text part missing, empty, half-written
// or being rewritten) is not consumed: the cursor holds it and reads it again
// once it or its parts change, until the text reads. A part of another kind
// that does not read (a tool part cut short) does not hold it. A held message
// is let go 30 s (by the reader's clock) after it was seen held or changed,
// with the text of its parts that read when there is any, else said in the
// log; one whose parts all read without text is waited for from its last
// change.
//
// File times come from a clock that can step (a correction after boot or
// resume, a hardware clock kept in local time): a file is new when the
// cursor has not accounted for it as it is now, whatever its time.

#include "transcripts/model.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

// How OpenCode message records read into RecordFacts, for session summaries.
class OpenCodeRecordDecoder final : public RecordDecoder {
 public:
  HistorySource source() const override { return HistorySource::OpenCode; }
  RecordFacts facts(const Json& object) const override { return factsOf(object); }
  std::span<const std::string_view> turnMarkers() const override;
  bool mayHoldAssistantTurn(std::string_view line) const override;

  static RecordFacts factsOf(const Json& object);
};

class OpenCodeParser final : public HarnessParser {
 public:
  std::string_view id() const override { return "opencode"; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;
  static std::optional<HistoryMessage> parseObject(const Json& object);
};

class OpenCodeReader final : public LiveTailReader {
 public:
  struct MessageFile {
    std::string name;
    std::int64_t mtimeMs;
    // What tells one version of the file from the next.
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t changeNs = 0;
  };

  // Milliseconds of the wall clock; tests move one of their own.
  using Clock = std::function<std::int64_t()>;

  OpenCodeReader();
  explicit OpenCodeReader(Clock clock);

  std::string_view id() const override { return "opencode"; }
  // The newest message file's time, with the names of the files of that
  // millisecond and every file found accounted for; unixMs(0) for a folder
  // that is missing or holds none.
  TailOffset initialOffset(const std::string& folder) const override;
  // Every file the cursor has not accounted for as it is now (with a cursor
  // that knows none, every file newer than its time and the files of its
  // own millisecond not delivered yet), and the files the cursor holds,
  // oldest first; a complete message whose text cannot be read yet gives no
  // record and is held by the new cursor. The new cursor's time is the
  // newest delivered, never earlier than the given one.
  TailRead readSince(const std::string& folder, const TailOffset& offset) const override;
  const HarnessParser& parser() const override { return parser_; }
  bool readsFolder() const override { return true; }

  // The ".json" files of the folder (not its sub-folders); nothing when it
  // cannot be listed.
  static std::optional<std::vector<MessageFile>> messageFiles(const std::string& folder);
  // The text parts of message `messageId` of a session folder's storage
  // ("<storage>/part/<id>/"), joined with line feeds; nothing without any.
  static std::optional<std::string> partsText(const std::string& folder, const std::string& messageId);
  // The working folder a session folder's storage records for the session
  // ("<storage>/session/<project>/<session id>.json", its "directory"): it
  // is there from the session's start, before any message names it.
  static std::optional<std::string> sessionDirectory(const std::string& folder);

 private:
  OpenCodeParser parser_;
  Clock clock_;
};

}  // namespace murla::transcripts
