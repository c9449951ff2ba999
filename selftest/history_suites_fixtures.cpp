/*
 * Builds the throwaway inputs the history suites run on and takes apart the decisions they
 * compare. The chunk builders put a file on disk through headerOnlyWav, then pass its path to
 * labelledChunk, which fills in the shared labels. A transcript is composed in memory and goes to
 * its fresh folder in a single write. The pumping helpers turn the main loop so that pending reads
 * can land before a suite looks at the queue. The outcome readers answer nullopt for a kind they
 * don't cover, so a suite can compare one optional without testing the kind first.
 */
#include "selftest/history_suites_fixtures.h"

#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "selftest/playback_suites_fixtures.h"

#include <cstdio>
#include <filesystem>

namespace murla::selftest::history_fixtures {

namespace fs = std::filesystem;

// The parts are joined with no separator between them. The UUID keeps folders of repeated or
// parallel runs apart, and removing the folder is left to the caller.
std::string freshDir(const std::string& prefix, bool create) {
  const std::string dir = platform::tempDir() + prefix + ids::uuid();
  if (create) {
    // A failed creation still returns the path; writeFixtureTranscript then notices it when its
    // own write fails.
    std::error_code ignored;
    fs::create_directories(dir, ignored);
  }
  return dir;
}

std::string headerOnlyWav(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  playback_fixtures::writeHeaderOnlyWav(path);
  return path;
}

// messageId is the field allOf compares, so id has to be the message's own id. The two ids are
// adjacent strings, and swapping them would still compile.
AudioChunk labelledChunk(const std::string& url, const std::string& id, const std::string& session,
                         const std::string& text) {
  AudioChunk c;
  c.url = url;
  c.text = text;
  c.title = "T";
  c.artist = "A";
  c.albumLine = "snip";
  c.sessionId = session;
  c.messageId = id;
  return c;
}

AudioChunk chunk(const std::string& folder, const std::string& id, int idx, const std::string& session) {
  const std::string index = std::to_string(idx);
  // The UUID gives two chunks with the same id and idx separate files, while the text stays
  // predictable: id "m1" with idx 2 is labelled "c2 of m1".
  return labelledChunk(headerOnlyWav(folder, id + "-" + index + "-" + ids::uuid() + ".wav"), id, session,
                       "c" + index + " of " + id);
}

AudioChunk makeLiveChunk(const std::string& id, const std::string& folder, const std::string& textPrefix,
                         const std::string& session) {
  return labelledChunk(headerOnlyWav(folder, id + "-" + ids::uuid() + ".wav"), id, session, textPrefix + id);
}

RingCacheProvider::FileSizer constantSizer(std::int64_t bytes) {
  // The size is captured by value because the returned function outlives this call. The path is
  // ignored, so the file need not exist.
  return [bytes](const std::string&) { return bytes; };
}

std::optional<FixtureTranscript> writeFixtureTranscript(int count, const std::string& prefix) {
  FixtureTranscript out;
  const std::string dir = freshDir(prefix, true);
  out.path = dir + "/session.jsonl";
  std::string text;
  // Numbering starts at 1, so ids[0] is "uuid-1" and an id's number is one more than its index.
  for (int i = 1; i <= count; ++i) {
    const std::string id = "uuid-" + std::to_string(i);
    out.ids.push_back(id);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-05-25T00:00:%02dZ", i);
    const Json line = {{"type", "assistant"},
                       {"uuid", id},
                       {"timestamp", stamp},
                       {"message", {{"content", Json::array({{{"type", "text"}, {"text", "message body number " + std::to_string(i)}}})}}}};
    auto compact = json::compact(line);
    if (!compact) return std::nullopt;
    text += *compact + "\n";
  }
  if (!files::writeAtomically(out.path, text, {0644, files::Sync::None})) return std::nullopt;
  return out;
}

// It returns nothing, so a caller that must tell success from a timeout has to test the condition
// again.
void pump(const std::function<bool()>& until, double deadline) { platform::runMainLoopFor(deadline, until); }

void settleReads(MessageHistoryQueue& queue) {
  pump([&queue] { return !queue._testReading(); }, 30.0);
}

std::optional<std::vector<AudioChunk>> chunksOf(const SkipOutcome& outcome) {
  if (outcome.kind != SkipOutcome::Kind::replaceQueue) return std::nullopt;
  return outcome.chunks;
}

std::optional<std::int64_t> startIndexOf(const SkipOutcome& outcome) {
  if (outcome.kind != SkipOutcome::Kind::replaceQueue) return std::nullopt;
  return outcome.startIndex;
}

std::optional<MessageRef> resolvedRefOf(const SkipOutcome& outcome) {
  if (outcome.kind != SkipOutcome::Kind::resolve) return std::nullopt;
  return outcome.ref;
}

// An outcome that isn't a resolve ends before the queue is touched. Otherwise the lookup goes by
// message id alone.
std::optional<std::vector<AudioChunk>> resolvedChunksOf(const SkipOutcome& outcome, MessageHistoryQueue& queue) {
  const auto ref = resolvedRefOf(outcome);
  if (!ref) return std::nullopt;
  return queue.chunkProvider()->cachedChunks(ref->messageId);
}

bool allOf(const std::optional<std::vector<AudioChunk>>& chunks, const std::string& messageId) {
  // An empty list is refused here because the loop below would pass it without comparing anything.
  if (!chunks || chunks->empty()) return false;
  for (const auto& c : *chunks) {
    if (c.messageId != messageId) return false;
  }
  return true;
}

std::string describe(const MessageHistoryQueueState::Cursor& cursor) {
  switch (cursor.kind) {
    case MessageHistoryQueueState::Cursor::Kind::idle:
      return "idle";
    case MessageHistoryQueueState::Cursor::Kind::live:
      return "live";
    case MessageHistoryQueueState::Cursor::Kind::history:
      break;
  }
  return "history(" + std::to_string(cursor.messageIndex) + "," + std::to_string(cursor.totalKnown) + ")";
}

std::string describe(const SkipOutcome& outcome) {
  switch (outcome.kind) {
    case SkipOutcome::Kind::replaceQueue:
      return "replaceQueue(" + std::to_string(outcome.chunks.size()) + ", " + std::to_string(outcome.startIndex) + ")";
    case SkipOutcome::Kind::resolve:
      // A resolve without a ref prints as "resolve()" instead of dereferencing an empty optional.
      return "resolve(" + (outcome.ref ? outcome.ref->messageId : std::string()) + ")";
    case SkipOutcome::Kind::restartChunk:
      return "restartChunk";
    case SkipOutcome::Kind::skipLiveChunk:
      return "skipLiveChunk";
    case SkipOutcome::Kind::resumeLive:
      return "resumeLive";
    case SkipOutcome::Kind::noop:
      break;
  }
  return "noop";
}

}  // namespace murla::selftest::history_fixtures
