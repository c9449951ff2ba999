#pragma once
// Pages a session's earlier assistant messages, newest first, without reading
// the whole transcript: line-per-record transcripts are read backwards from
// their end in fixed-size chunks and only as far as the caller asks; a
// Gemini ".json" document is loaded whole at creation; an Aider markdown
// history is read once at creation only to learn where its pieces of whole
// sections lie, and each piece is read again when paging reaches it.
// Messages carry the ids the forward readers give them.
//
// Each object walks one transcript a single time, from where its end was at
// creation back to its start. Not locked: one thread at a time.

#include "transcripts/aider.h"
#include "transcripts/model.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

class HarnessParser;

class SessionHistory {
 public:
  static constexpr std::int64_t defaultChunkBytes = 65536;
  static constexpr std::int64_t minimumChunkBytes = 1024;

  // With `upTo`, a forward reader's cursor: only what the transcript held
  // when that cursor stood at its end, so that lines, elements of a document
  // or sections of an Aider history written later are never paged. A cursor
  // of another kind than the pager counts in bounds nothing.
  SessionHistory(std::string transcript, HistorySource source, std::int64_t chunkBytes = defaultChunkBytes,
                 std::optional<TailOffset> upTo = std::nullopt);
  // One that read a whole document gives the pages its messages held back to
  // the system (heap::afterWholeRead) when it goes, unless on the main
  // thread, where a pass over the heap would hold the queue.
  ~SessionHistory();
  SessionHistory(const SessionHistory&) = delete;
  SessionHistory& operator=(const SessionHistory&) = delete;

  // Up to `limit` messages older than those already handed out, newest first.
  // Empty when `limit` < 1 or nothing older exists.
  std::vector<HistoryMessage> loadOlder(int limit);

  bool isExhausted() const { return hitFileStart_ && pending_.empty(); }
  std::size_t loadedCount() const { return loaded_.size(); }
  bool canPageHistory() const { return canPageHistory_; }
  // All messages returned until now, newest first (the order they went out).
  const std::vector<HistoryMessage>& loadedMessages() const { return loaded_; }
  // Lets go of those messages, texts and all (loadedMessages() is then
  // empty); paging goes on where it was. For a reader that only counts.
  void forgetLoaded() { std::vector<HistoryMessage>().swap(loaded_); }

  const std::string& transcript() const { return transcript_; }
  HistorySource source() const { return source_; }
  std::int64_t chunkBytes() const { return chunkBytes_; }
  std::uint64_t fileSize() const { return fileSize_; }
  // Where the next backward read ends: everything from here on has been read.
  std::uint64_t nextReadEnd() const { return nextReadEnd_; }

  // The message-id digest of agents that write no id (see md5Prefix16 in model.h).
  static std::string md5Prefix16(std::string_view s) { return transcripts::md5Prefix16(s); }

  // Splits at every line feed, dropping them: n line feeds give n + 1 pieces.
  static std::vector<std::string> splitLines(std::string_view bytes);

 private:
  void readBackward(int maxMessages);
  bool readMoreBackward();
  void parseLineInto(std::string_view line);
  std::optional<HistoryMessage> parseAssistantLine(std::string_view line) const;
  // Loads a transcript that is read whole (a Gemini document, an Aider
  // history) through the agent's forward reader, from `fromStart`.
  void loadWholeDocument(const TailOffset& fromStart, const std::optional<TailOffset>& upTo = std::nullopt);
  std::string takeCarry();
  void outlineAider(const std::optional<TailOffset>& upTo);
  bool readAiderPiece(bool mayOutlineAgain = true);
  bool reoutlineAider();
  void queuePiece(std::vector<HistoryMessage> oldestFirst, std::size_t count);
  void noteWhatIsLeft();

  std::string transcript_;
  HistorySource source_;
  std::int64_t chunkBytes_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t nextReadEnd_ = 0;
  // The first, possibly incomplete line of the chunks read so far, kept as
  // pieces, the latest in the file first, so that a line longer than many
  // chunks is joined once instead of being recopied on every step.
  std::vector<std::string> carryPieces_;
  std::deque<HistoryMessage> pending_;
  std::vector<HistoryMessage> loaded_;
  bool hitFileStart_ = false;
  bool canPageHistory_ = false;
  std::uint64_t wholeDocumentBytes_ = 0;  // what loadWholeDocument or the outline read
  // An Aider history: its pieces, those before nextPiece_ not read yet, the
  // end it was read to, and the oldest reply handed out (where paging goes
  // on should the file have to be outlined again).
  std::optional<AiderOutline> aider_;
  std::size_t nextPiece_ = 0;
  std::int64_t aiderEnd_ = 0;
  std::optional<std::string> oldestHandedId_;
  const HarnessParser* lineParser_ = nullptr;
};

}  // namespace murla::transcripts
