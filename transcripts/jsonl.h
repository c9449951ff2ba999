#pragma once
// Reading JSON-lines transcripts, whatever the agent: the forward byte tail,
// the cut of an unfinished UTF-8 character, the way from a record to its JSON
// object, the time-stamp rule, the end trim of message text, and positioned
// reads. Each agent's reader and parser add only their own record rules.

#include "transcripts/model.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

// The forward reading shared by the agents whose transcripts are plain JSON
// lines: the cursor is the byte count consumed, the start is the current size.
class JsonlTailReader : public LiveTailReader {
 public:
  TailOffset initialOffset(const std::string& path) const override;
  TailRead readSince(const std::string& path, const TailOffset& offset) const override;
};

// Size of the file per stat(); 0 if stat fails.
std::int64_t currentFileSize(const std::string& path);

// Reads the complete, non-empty lines after the byte cursor (each without its
// line feed) and the cursor just past the last line feed. An unfinished last
// line is left in place; with nothing to read (no file, the cursor at the end
// or beyond) the records are empty and the cursor comes back as given. Reads
// in blocks, so memory stays near the size of the records returned.
TailRead jsonlByteTail(const std::string& path, const TailOffset& offset);

// A line told apart from others without keeping it (a transcript line can
// be megabytes long): its length and a hash of its bytes.
struct LineMark {
  std::size_t size = 0;
  std::size_t hash = 0;
  static LineMark of(std::string_view line);
  bool matches(std::string_view line) const;
};

// The position just past the line feed of the last complete line of the file
// that `line` marks; nothing when no such line exists or the file cannot be
// read. Streams the file like jsonlByteTail.
std::optional<std::int64_t> findLineEnd(const std::string& path, const LineMark& line);

// How many leading bytes to keep so the data does not end inside a UTF-8
// sequence: a multi-byte character cut off at the end is left out.
std::size_t trimToCompleteUtf8(std::string_view data);

// A transcript's JSON text decoded, for every reader: nothing when it is not
// JSON (a line still being written, say). Text nested deeper than
// json::kMaxDepth is refused unparsed and said in the log, since no later
// write mends it.
std::optional<Json> decodeJson(std::string_view bytes);
// decodeJson() of text that must hold an object.
std::optional<Json> decodeObject(std::string_view bytes);
// decodeJson() that builds one array only from its element `first` on
// (json::parseArrayTail); the elements before are read over unbuilt.
std::optional<json::ArrayTail> decodeArrayTail(std::string_view bytes, std::string_view key, std::size_t first);

// The JSON object a record holds: a jsonObject record's object, or a jsonl
// record's bytes decoded as a JSON object. Nothing for anything else.
std::optional<Json> parseFront(const TranscriptRecord& record);

// The non-empty lines of a byte window, split at line feeds before any
// decoding; the views point into `bytes`.
std::vector<std::string_view> nonEmptyLines(std::string_view bytes);

// A line of a window cut at arbitrary byte positions (a bounded read of a
// transcript's head or tail) as its JSON object. A line that does not open
// with a brace is a cut one and is passed over undecoded; invalid bytes in an
// otherwise whole line read as U+FFFD instead of costing the line.
std::optional<Json> parseWindowLine(std::string_view line);

// The values of some top-level keys of a line that holds one JSON object,
// each as written (a string with its quotes), found by stepping over every
// other value without decoding it: a line of megabytes costs a pass over its
// bytes, nothing more. A key written twice gives its last value, as decoding
// does; a key not there gives nothing. The whole answer is nothing when the
// line cannot be read that way (a key written with escapes, or no plain
// object): decode it in full then.
std::optional<std::vector<std::optional<std::string_view>>> topLevelValues(
    std::string_view line, std::initializer_list<std::string_view> keys);

// The parse front of the JSON parsers: the record's object (decoded when it
// is a line) handed to the agent's own rules; nothing when there is none.
std::optional<HistoryMessage> parseRecord(const TranscriptRecord& record,
                                          std::optional<HistoryMessage> (*objectRules)(const Json& object));

// An ISO-8601 internet date-time ("2026-05-01T10:00:00.000Z", with or
// without a fraction, zone "Z" or "+HH:MM"); the epoch for anything else,
// including a missing or non-string value.
clock::TimePoint parseTimestamp(const Json* value);
std::optional<clock::TimePoint> parseInternetDateTime(std::string_view text);

// The string under `key` of an object, as a view into it; nothing when the
// key is missing or holds another kind of value.
std::optional<std::string_view> stringAt(const Json& object, std::string_view key);

// The string "text" of every part of `message`'s "content" array whose "type"
// is `partType`, in order, as views into `message`. Nothing when "content" is
// not an array of objects (one stray value rejects the whole message).
std::optional<std::vector<std::string_view>> textParts(const Json& message, std::string_view partType);

// The byte patterns that open a user and an assistant turn where an agent
// writes "role" in compact JSON.
std::span<const std::string_view> roleTurnMarkers();

// The turn a record's role (or type) value names: "user", `assistant`, or
// neither.
RecordFacts::Role roleNamed(std::optional<std::string_view> value, std::string_view assistant = "assistant");

// Whether a raw line may hold `word`: it does, or an escape might spell it.
bool mayHoldWord(std::string_view line, std::string_view word);

// The texts of `message`'s "content" as views into it: the string itself,
// or the string "text" of each object part `keep` accepts, in order.
// Nothing for any other kind of "content", or none.
std::optional<std::vector<std::string_view>> contentTexts(const Json& message,
                                                          const std::function<bool(const Json& part)>& keep);

// The pieces joined with one separator between each two.
std::string joinParts(const std::vector<std::string_view>& parts, char separator);

// textParts joined with line feeds and not trimmed; nothing also when no
// such part has a string "text".
std::optional<std::string> joinedTextParts(const Json& message, std::string_view partType);

// What a whole-message format keeps of one "content" part: its text, or
// nothing to leave the part out.
using ContentPiece = std::function<std::optional<std::string>(const Json& part)>;

// `message`'s "content" as text: the string itself, or the pieces of its
// object parts joined with line feeds, untrimmed. Any other kind of "content"
// (or none) gives nothing, so the caller can look elsewhere.
std::optional<std::string> contentText(const Json& message, const ContentPiece& pieceOf);

// The text without Unicode white space and line breaks at either end. Only
// the ends are decoded: replies can be megabytes long.
std::string trimEnds(std::string_view s);


}  // namespace murla::transcripts
