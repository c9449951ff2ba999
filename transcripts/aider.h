#pragma once
// Aider's markdown chat history, a file that only grows. Two shapes are read:
//  - turns headed "#### <YYYY-MM-DD HH:MM:SS>" with the prompt quoted below,
//    and the reply under a "#### aider response" heading;
//  - what Aider itself writes: the prompt as "#### " lines and its notes as
//    "> " lines (both end in two blanks; a note of several lines quotes only
//    its first, the rest are plain up to the one that ends in two blanks),
//    the reply as plain text between. A "#### " line without the two blanks
//    is a heading inside a reply.
// Aider writes no ids: a reply's id is a digest of its turn (the turn's time
// stamp, or the prompt) and its text.
//
// The reader cuts what it reads into sections at every "\n#### " line that
// opens one (a prompt line, a time stamp, a response heading) and hands
// each reply to the parser prefixed by kAiderTsSentinel, the turn and a line
// feed. It never consumes a partial line, reads a reply that begins right at
// the cursor with its heading and turn (looked up before the cursor), and
// leaves a reply of the second shape that may still be growing for a later
// read, so replies are neither lost nor cut short.

#include "transcripts/model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

class AiderParser final : public HarnessParser {
 public:
  static constexpr std::string_view tsSentinel = kAiderTsSentinel;

  std::string_view id() const override { return "aider"; }
  std::optional<HistoryMessage> parse(const TranscriptRecord& record) const override;
};

// A history cut into pieces of whole sections, for paging back through it
// without holding its replies: a piece read alone gives exactly the replies,
// texts and ids that reading the whole file gives for those sections.
struct AiderOutline {
  struct Piece {
    std::int64_t begin = 0;
    std::int64_t end = 0;         // exclusive: the line feed before the next piece
    std::string turn;             // the turn's time stamp in force where it starts
    std::uint32_t replies = 0;
    std::uint64_t digest = 0;     // of its bytes, to tell that the file still holds them
  };
  std::vector<Piece> pieces;      // in file order
  bool settled = false;           // how the whole read judged a reply still open at the end
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

class AiderReader final : public LiveTailReader {
 public:
  // A trailing reply of Aider's own shape counts as finished once the file
  // has been quiet this long, or as soon as anything follows it.
  static constexpr std::int64_t kSettleMs = 500;

  std::string_view id() const override { return "aider"; }
  TailOffset initialOffset(const std::string& path) const override;
  TailRead readSince(const std::string& path, const TailOffset& offset) const override;
  const HarnessParser& parser() const override { return parser_; }
  // As readSince, with the file taken to end at byte `end` (where a byte
  // cursor stood): nothing written after it is read.
  TailRead readUpTo(const std::string& path, const TailOffset& offset, std::int64_t end) const;

  // Reads the file once, up to byte `end`, and cuts it into pieces of at
  // least `pieceBytes` (the last may be shorter). Nothing when unreadable.
  std::optional<AiderOutline> outline(const std::string& path, std::int64_t end, std::int64_t pieceBytes) const;
  // The replies of piece `index`, oldest first. Nothing when the file is no
  // longer the one outlined or no longer holds the piece's bytes.
  std::optional<std::vector<HistoryMessage>> readPiece(const std::string& path, const AiderOutline& outline,
                                                       std::size_t index) const;

  // "DDDD-DD-DD DD:DD:DD" exactly (19 characters, digits not range-checked).
  static bool isAiderTimestampHeader(std::string_view s);

 private:
  AiderParser parser_;
};

}  // namespace murla::transcripts
