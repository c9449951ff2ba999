#pragma once
// Fixture writers, projections and tailer doubles shared by the transcript
// suites: scratch transcripts grown step by step, agent documents written with
// sorted keys, (messageId, text) pairs for comparing forward and backward
// reads, and sinks that record what a tailer delivers.

#include "core/clock.h"
#include "core/json_fwd.h"
#include "transcripts/model.h"
#include "transcripts/session_tailer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murla::selftest {

// File size from the file's attributes; -1 when they cannot be read.
std::int64_t fileSizeOf(const std::string& path);

// A scratch transcript in the temporary folder. Writers never report errors:
// the suites judge the result through the readers.
class TranscriptFile {
 public:
  explicit TranscriptFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Adds the text's bytes at the end of an existing file; creates the file
  // with exactly these bytes when it cannot be opened for writing.
  void append(std::string_view text) const;
  // Replaces the file's content (creating it).
  void writeWhole(std::string_view bytes) const;
  std::int64_t fileSize() const { return fileSizeOf(path_); }
  // A path provider that always gives this file.
  std::function<std::string()> urlProvider() const;
  void remove() const;

 private:
  std::string path_;
};

// Gemini session document {"messages": [...], "sessionId": "wd-session"}.
void writeDoc(const std::vector<Json>& messages, const std::string& path);
// Cline task file: one JSON array.
void writeArr(const std::vector<Json>& items, const std::string& path);
// One OpenCode message file, then its modification time (ms since 1970).
void writeMsg(const Json& message, const std::string& name, std::int64_t mtimeMs, const std::string& folder);
// The same with the time given as a point in time.
void writeOpencode(const std::string& folder, const std::string& name, const Json& message, clock::TimePoint mtime);

using MessagePair = std::pair<std::string, std::string>;

MessagePair messagePair(const transcripts::HistoryMessage& message);
// "messageId" and "text" of a golden entry; each "" when missing or not a string.
MessagePair goldenEntryPair(const Json& entry);
// The reader over the whole file from byte 0, each parsed record as a pair.
std::vector<MessagePair> parsedMessages(const transcripts::LiveTailReader& reader, const std::string& path);
// The reader's parser applied to one record.
std::optional<transcripts::HistoryMessage> parseRecordWith(const transcripts::LiveTailReader& reader,
                                                           const transcripts::TranscriptRecord& record);
// A pi line {"type":"message","message":{"role":"assistant",...}}.
bool isPiAssistantLine(std::string_view line);
// Names ending in ".json", case-sensitive.
bool isJsonFileName(std::string_view name);
// The backward pager's messages over the whole transcript, oldest first.
std::vector<MessagePair> pagerMessagesOldestFirst(const std::string& path, transcripts::HistorySource source);

// A compact Claude Code assistant record (no trailing newline) with message id
// "m-" + uuid; uuid and text are inserted without escaping.
std::string transcriptLine(std::string_view uuid, std::string_view text);

// What a tailer handed on, recorded in order. Keep it alive as long as the
// tailer that uses its sinks.
struct TailerRecorders {
  struct Delivery {
    std::string sessionId;
    std::string messageId;
    std::string text;
  };
  std::vector<Delivery> deliveries;
  std::vector<std::string> deliveredIds;
  std::vector<std::pair<std::string, transcripts::TailOffset>> offsets;

  transcripts::SessionTailer::Sink deliverySink();
  transcripts::SessionTailer::Sink deliveredIdSink();
  transcripts::SessionTailer::OffsetPersist offsetRecorder();
};

// The whole file when it is readable and valid UTF-8.
std::optional<std::string> readUtf8File(const std::string& path);
// Pieces between line feeds, empty ones dropped.
std::vector<std::string> splitNonEmptyLines(std::string_view text);
std::string currentDirectory();
// The folder fixture paths start from: $TTS_REPO_ROOT, else the current folder.
std::string repoRoot();
// The value of `overrideVariable` when set, else repoRoot() + `relative`.
std::string fixturePath(const char* overrideVariable, std::string_view relative);

}  // namespace murla::selftest
