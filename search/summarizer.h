#pragma once
// Turns one Claude Code transcript into a SessionRecord from a bounded head
// and tail of the file, so a transcript of hundreds of megabytes costs what a
// small one does: working folder, branch, the first real prompt, the newest
// assistant text and an estimated message count. The records are read through
// the agent's RecordDecoder, the decoding its transcript readers use; the
// other agents' sessions are summarised the same way, as their layout allows.

#include "core/check_recorder.h"
#include "search/jsonl_tail.h"
#include "search/session_meta.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murla::transcripts {
class RecordDecoder;
struct SessionRoot;
enum class TranscriptKind;
}

namespace murla::search {

struct Summarizer {
  static constexpr std::int64_t headBytes = JsonlTail::headBytes;
  static constexpr std::int64_t tailBytes = JsonlTail::tailBytes;
  static constexpr std::size_t listLength = 200;  // characters kept of prompt and snippet

  // Empty only if stat() on the file fails or it is no regular file.
  // The head and the tail are split into lines before any decoding, so a
  // character cut at either edge, invalid bytes or a malformed line cost only
  // their own line.
  static std::optional<SessionRecord> summarize(const std::string& jsonlPath);
  // The same over the records of the agent `decoder` reads; the record's
  // source is that agent.
  static std::optional<SessionRecord> summarize(const std::string& jsonlPath,
                                                const transcripts::RecordDecoder& decoder);

  // A transcript of one of the agents' session roots, read as its layout
  // allows: lines by a bounded head and tail, a document whole up to
  // maxDocumentBytes (beyond it only the file's own facts), a message folder
  // by its first and last few messages. The record's id follows the root's
  // rule, its source is the root's agent, and the fields the root does not
  // give are empty. Nothing when the path cannot be read at all.
  static std::optional<SessionRecord> summarize(const std::string& path, const transcripts::SessionRoot& root);
  static constexpr std::int64_t maxDocumentBytes = 16 * 1024 * 1024;

  // What tells a transcript's versions apart, as the index compares them: a
  // file's modification time and size; for a folder transcript, the newest
  // time and the total size of its message files. Nothing for a path that
  // is not of the transcript's kind (a FIFO named like a transcript).
  struct Stamp {
    double mtime = 0;  // seconds since 1970
    std::int64_t size = 0;
  };
  static std::optional<Stamp> stamp(const std::string& path, transcripts::TranscriptKind kind);

  // The summariser's checks on the fixture folder ($TTS_SEARCH_FIXTURES),
  // tagged "[summarizer]"; writes the closing line itself.
  static selftest::Counts runSelfTest();
};

struct SummarizerHelpers {
  // One line of plain text for lists and search: code fences, web
  // addresses and bold markers removed, white space runs made one space.
  static std::string cleanForList(std::string_view text);
  // Non-overlapping occurrences of `needle` in `haystack`; 0 for an empty
  // needle.
  static std::int64_t countOccurrences(std::string_view needle, std::string_view haystack);
  static std::optional<std::string> readTail(const std::string& path, std::int64_t maxBytes) {
    return JsonlTail::readTail(path, maxBytes);
  }
  // "-Users-test-src-tts" -> "/Users/test/src/tts" (lossy for names with "-").
  static std::string decodeCwd(std::string_view projectDirBasename);
};

}  // namespace murla::search
