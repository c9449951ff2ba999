#pragma once
// The vocabulary every agent transcript is read through: raw records, reading
// positions, assistant messages, agent identifiers and the reader and parser
// interfaces each agent implements. Plain values; usable on any thread.

#include "core/clock.h"
#include "core/json_fwd.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

// The prefix the Aider reader puts in front of a response section, followed
// by the turn's time stamp and a line feed.
inline constexpr std::string_view kAiderTsSentinel = " aider-ts:";

// A record before parsing: the bytes of a line (or of a section, or of a
// per-message file), or an element of a JSON document the reader decoded.
class TranscriptRecord {
 public:
  enum class Kind { Jsonl, JsonObject };

  static TranscriptRecord jsonl(std::string bytes);
  static TranscriptRecord jsonObject(Json object);

  Kind kind() const { return kind_; }
  bool isJsonl() const { return kind_ == Kind::Jsonl; }
  bool isJsonObject() const { return kind_ == Kind::JsonObject; }
  // The bytes of a jsonl record (empty for the other kind).
  const std::string& bytes() const { return bytes_; }
  // The object of a jsonObject record (null for the other kind).
  const Json& object() const;

 private:
  TranscriptRecord(Kind kind, std::string bytes, std::shared_ptr<const Json> object)
      : kind_(kind), bytes_(std::move(bytes)), object_(std::move(object)) {}

  Kind kind_;
  std::string bytes_;
  std::shared_ptr<const Json> object_;  // held apart so this header needs no full JSON
};

// A reading position: bytes consumed, document elements consumed, or the
// newest message-file time consumed (milliseconds since 1970).
class TailOffset {
 public:
  enum class Kind { Byte, MessageIndex, UnixMs };

  // The names of the message files already delivered whose time equals the
  // cursor's: files written later within that same millisecond are still
  // new. Null when unknown (a cursor restored from a plain number): every
  // file of that millisecond then counts as delivered.
  using NameSet = std::shared_ptr<const std::vector<std::string>>;

  // Message files a time reader found but could not consume yet (a message
  // complete before its text can be read): read again, whatever their time,
  // until they are. `look` sums up what the file and its text looked like
  // then (0: unknown, read again); `letGoMs` is when the reader stops
  // waiting, on the reader's clock (0: not known yet, set at the next look).
  // `id` is the message's, for the log line that tells it was let go.
  struct Held {
    std::string name;
    std::uint64_t look = 0;
    std::int64_t letGoMs = 0;
    std::string id;
    bool operator==(const Held&) const = default;
  };
  using HeldSet = std::shared_ptr<const std::vector<Held>>;

  // The message files a time reader has accounted for (found at its start,
  // delivered, held or passed over), each with the time of the version it
  // took. With them a file is new when it is not among them or its time
  // changed, whatever its time says against the cursor's: a clock that
  // steps back or forth stamps files out of order. Files stamped before
  // `floor` count as accounted without being listed: a cursor restored from
  // a stored point lists only those at or after the last time it trusted.
  struct Accounted {
    std::int64_t floor = std::numeric_limits<std::int64_t>::min();
    // The reader's clock when it listed them: a file stamped later than
    // that is stamped ahead of the clock.
    std::int64_t listedAtMs = 0;
    std::map<std::string, std::int64_t> files;  // name -> time, ms
    // A stored form names at most kMaxNamed files from `floor` on, the
    // first by time (then name); the files after them are summed up by
    // their number and the sum of their digests (fileDigest). A reader
    // restored with it tells which files after the named ones are those.
    static constexpr std::size_t kMaxNamed = 64;
    struct Rest {
      std::int64_t count = 0;
      std::uint64_t digest = 0;
      bool operator==(const Rest&) const = default;
    };
    std::optional<Rest> rest;
    // The files by time (then name), each with the sum of its own digest and
    // those of every later one: the stored form is taken from them without
    // going through every file. Filled by index(); empty, it is worked out
    // when needed.
    struct Timed {
      std::int64_t ms;
      std::string name;
      std::uint64_t digestFromHere;
    };
    std::vector<Timed> byTime;

    static std::uint64_t fileDigest(const std::string& name, std::int64_t ms);
    void index();
    // Whether a file is past the named ones, among those `rest` sums up.
    bool pastNamed(const std::string& name, std::int64_t ms) const;

    bool has(const std::string& name, std::int64_t mtimeMs) const {
      if (mtimeMs < floor) return true;
      const auto it = files.find(name);
      return it != files.end() && it->second == mtimeMs;
    }
    // The stored form of a cursor at `cursorMs` over these files when that
    // time cannot be trusted (it is later than the clock, `clockMs` or, when
    // earlier, the clock when they were listed; 0: that one alone): the
    // newest time that was not ahead of that clock as `floor`, and the files
    // from there on (named up to kMaxNamed, the others summed up in `rest`).
    // Nothing when the cursor can be trusted.
    std::optional<Accounted> untrustedPart(std::int64_t cursorMs, std::int64_t clockMs = 0) const;
  };
  using AccountedSet = std::shared_ptr<const Accounted>;

  static TailOffset byte(std::int64_t n) { return {Kind::Byte, n}; }
  static TailOffset messageIndex(std::int64_t n) { return {Kind::MessageIndex, n}; }
  static TailOffset unixMs(std::int64_t ms, NameSet deliveredAtCursor = nullptr, HeldSet held = nullptr,
                           AccountedSet accounted = nullptr) {
    TailOffset offset{Kind::UnixMs, ms};
    offset.deliveredAtCursor_ = std::move(deliveredAtCursor);
    offset.held_ = std::move(held);
    offset.accounted_ = std::move(accounted);
    return offset;
  }

  Kind kind() const { return kind_; }
  bool isByte() const { return kind_ == Kind::Byte; }
  // The held number, whatever the kind.
  std::int64_t intValue() const { return value_; }

  const NameSet& deliveredAtCursor() const { return deliveredAtCursor_; }
  // Null or empty when nothing is held. Bookkeeping, like the names.
  const HeldSet& held() const { return held_; }
  // Null when unknown (a cursor restored from a plain number or an older
  // stored point): the cursor's time and names then say what is new.
  const AccountedSet& accounted() const { return accounted_; }

  // For a byte cursor, a digest of the record that ends at it, as that
  // record was when the cursor got there (the tailer takes it); nothing when
  // not taken. A later run checks it before it reads on from the cursor.
  // For a message-index cursor a reader placed on a document it could not
  // decode, the mark of the last element that document showed (its reader
  // goes on after it). Bookkeeping, like the delivered names.
  const std::optional<std::uint64_t>& recordMark() const { return recordMark_; }
  TailOffset withRecordMark(std::optional<std::uint64_t> mark) const {
    TailOffset out = *this;
    out.recordMark_ = mark;
    return out;
  }
  // For a byte cursor, a digest of the bytes right before it (up to a
  // kilobyte, the record mark's record among them), as they were when the
  // cursor got there: what tells that a file which came back, or the file a
  // later run finds, still holds what was read. Bookkeeping, like the mark.
  const std::optional<std::uint64_t>& windowMark() const { return windowMark_; }
  TailOffset withWindowMark(std::optional<std::uint64_t> mark) const {
    TailOffset out = *this;
    out.windowMark_ = mark;
    return out;
  }

  // Merges the cursor a reader returned: of two time cursors the later wins,
  // so a pass that found only stale files cannot rewind; any other pair
  // takes the reader's cursor as it is.
  TailOffset advanced(const TailOffset& next) const;

  // Kind and number; the delivered names are bookkeeping and do not count.
  bool operator==(const TailOffset& other) const { return kind_ == other.kind_ && value_ == other.value_; }

  // "byte(12)", "messageIndex(3)", "unixMs(1500)": for logs and test output.
  std::string description() const;

 private:
  TailOffset(Kind kind, std::int64_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::int64_t value_;
  NameSet deliveredAtCursor_;
  HeldSet held_;
  AccountedSet accounted_;
  std::optional<std::uint64_t> recordMark_;
  std::optional<std::uint64_t> windowMark_;
};

// One narratable assistant message. An empty id means the parser found no
// identifier; such a message is never narrated.
struct HistoryMessage {
  std::string messageId;
  std::string text;
  clock::TimePoint timestamp{};

  bool operator==(const HistoryMessage& other) const = default;
};

// The agent a session belongs to. Everything else known about each agent is
// its row in the agent table (agents.h), which these functions read.
enum class HistorySource { ClaudeCode, Codex, Gemini, OpenCode, Aider, Cline, Pi };

// All seven, in declaration order.
const std::vector<HistorySource>& allHistorySources();
// "claude-code", "codex", "gemini", "opencode", "aider", "cline", "pi".
std::string_view historySourceId(HistorySource source);
// Exactly one of the seven identifiers (case-sensitive, untrimmed); nothing otherwise.
std::optional<HistorySource> historySourceFromId(std::string_view id);
// Whether the transcript can be paged backwards (not OpenCode, not Cline).
bool hasBackwardReader(HistorySource source);

// An agent's parser: the assistant message a record holds, or nothing for
// every other record. Never fails; keeps no state between calls.
class HarnessParser {
 public:
  virtual ~HarnessParser() = default;
  virtual std::string_view id() const = 0;
  virtual std::optional<HistoryMessage> parse(const TranscriptRecord& record) const = 0;
  // One line of a JSON-lines transcript, read as parse() reads it as a record,
  // without copying it into one: decoded, then given the record rules. A
  // parser that can rule a line out without decoding it does so here.
  virtual std::optional<HistoryMessage> parseLine(std::string_view line) const;
};

// What one record tells about its session, in words every agent's records
// can be read into: whose turn it holds, whether that turn belongs to a side
// conversation, its text, and the working folder and branch it names. The
// views point into the decoded object and are valid while it lives.
struct RecordFacts {
  enum class Role { None, User, Assistant };
  Role role = Role::None;
  bool sidechain = false;
  std::string_view cwd;        // empty when the record names none
  std::string_view gitBranch;  // likewise
  // The turn's content when the agent wrote it as one string.
  std::optional<std::string_view> plainText;
  // The texts of the content's text blocks, in order, when the content is a
  // list of blocks; nothing for any other content.
  std::optional<std::vector<std::string_view>> textBlocks;
  // Where an agent records its working folder only as a digest (lower-case
  // SHA-256 hex of the path): that digest.
  std::string_view folderDigest;
  // Absolute paths the turn's tool calls name (files read or written,
  // folders listed). With the digest they can tell the working folder: the
  // one of them, or of the folders above them, whose digest it is.
  std::vector<std::string_view> namedPaths;
  // A turn the agent wrote in the user's place and marked as its own
  // (Claude Code's "isMeta": its notices and what it adds on the user's
  // behalf).
  bool agentWritten = false;
  // A turn that sums up the earlier conversation this one continues, which
  // the agent compacted (Claude Code's "isCompactSummary").
  bool compactSummary = false;
};

// An agent's reading of its decoded records into RecordFacts, for those who
// need more of a session than its assistant messages (session summaries).
// Keeps no state; usable on any thread.
class RecordDecoder {
 public:
  virtual ~RecordDecoder() = default;
  virtual HistorySource source() const = 0;
  virtual RecordFacts facts(const Json& object) const = 0;
  // Byte patterns that each open one user or assistant turn in the raw
  // transcript: counted over a window, they estimate its messages.
  virtual std::span<const std::string_view> turnMarkers() const = 0;
  // The turns that counts of turnMarkers() found (in the markers' order)
  // stand for: their sum, unless the agent writes one turn under two of its
  // markers.
  virtual std::int64_t turnsCounted(std::span<const std::int64_t> markerCounts) const;
  // A look at a raw line before it is decoded: false only when the line
  // cannot hold an assistant turn, so a scan may pass it over.
  virtual bool mayHoldAssistantTurn(std::string_view line) const = 0;
  // Beginnings of user turns the agent writes itself (context, commands),
  // which are never the session's first prompt.
  virtual std::span<const std::string_view> skippedPromptPrefixes() const { return {}; }
  // What a reading of a session's user turns carries from one turn to the
  // next while it looks for the first prompt.
  struct PromptReading {
    // The command the user typed in the turn before, as typed ("/name
    // args"), until the next turn tells what became of it.
    std::optional<std::string> command;
  };
  // The user's own words in a user turn of the main conversation, trimmed,
  // the turns given oldest first with one PromptReading: nothing for a turn
  // without text or with text the agent wrote (its context, commands and
  // their output, notices). The session's title is the first of them.
  virtual std::optional<std::string> userWords(const RecordFacts& facts, PromptReading& reading) const;
  // A turn's text as a list shows it, before the list's own cleaning: the
  // agent's markup taken out where it has any.
  virtual std::string listText(std::string_view text) const { return std::string(text); }
  // For an agent that writes a session as one JSON document: its records,
  // in order; nothing when the bytes are not such a document (and for agents
  // that write lines).
  virtual std::optional<std::vector<Json>> documentElements(std::string_view bytes) const;
  // The folder digest a transcript's own path carries, for an agent that
  // names the folder holding its sessions after it; empty otherwise.
  virtual std::string_view folderDigestOfPath(std::string_view transcriptPath) const;

 protected:
  // A user turn's text, trimmed: its content when written as one string,
  // else its text blocks joined with one space.
  static std::string userText(const RecordFacts& facts);
  // `text` unless it is empty or begins as the agent's own turns do.
  std::optional<std::string> wordsIn(std::string text) const;
};

struct TailRead {
  std::vector<TranscriptRecord> records;
  TailOffset newOffset;
  // How many elements the document held when a whole-document reader read
  // it; nothing from other readers. Lets the tailer see a document that
  // shrank below its cursor.
  std::optional<std::int64_t> extent = std::nullopt;
  // A reader that leaves what ends the file unread until the file has been
  // quiet for a while: in how many milliseconds that quiet is reached, so the
  // file is read again then even if nothing more is written. Nothing when no
  // such wait holds anything back.
  std::optional<std::int64_t> readAgainInMs = std::nullopt;
};

// An agent's forward reader. It holds no cursor: the caller carries it.
// readSince never throws. When there is nothing to read (no file, no access,
// the cursor already at the end or past it) it returns no records and the
// cursor as given; a last line without its line feed waits for a later call.
class LiveTailReader {
 public:
  virtual ~LiveTailReader() = default;
  virtual std::string_view id() const = 0;
  // A cursor placed after all that the transcript holds at this moment.
  virtual TailOffset initialOffset(const std::string& path) const = 0;
  virtual TailRead readSince(const std::string& path, const TailOffset& offset) const = 0;
  virtual const HarnessParser& parser() const = 0;
  // Whether the transcript it follows is a folder of files, not one file.
  virtual bool readsFolder() const { return false; }
};

using LiveTailReaderPtr = std::shared_ptr<const LiveTailReader>;

// First 8 bytes of the MD5 digest of the UTF-8 text, as 16 lower-case hex
// digits: the identifier of messages whose agent writes none. Must agree with
// what the companion tool computes.
std::string md5Prefix16(std::string_view s);

}  // namespace murla::transcripts

template <>
struct std::hash<murla::transcripts::HistoryMessage> {
  std::size_t operator()(const murla::transcripts::HistoryMessage& m) const noexcept;
};
