#pragma once
// Fixtures of the history suites: scratch folders, header-only WAV chunks,
// the eight-message transcript, the constant file sizer, the run-loop pump
// and readers that take a previous/next decision apart.

#include "playback/audio_chunk.h"
#include "playback/message_history_queue.h"
#include "playback/ring_cache.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murla::selftest::history_fixtures {

// "<temporary folder><prefix><UUID>", created (errors ignored) when `create`.
std::string freshDir(const std::string& prefix, bool create);

// Writes a header-only WAV "<folder>/<name>" (errors ignored) and returns
// the path.
std::string headerOnlyWav(const std::string& folder, const std::string& name);

// A chunk of `url` labelled `text` / "T" / "A" / "snip" (ephemeral).
AudioChunk labelledChunk(const std::string& url, const std::string& id, const std::string& session,
                         const std::string& text);
// A chunk over a header-only WAV named "<id>-<idx>-<UUID>.wav" in `folder`,
// labelled "c<idx> of <id>" / "T" / "A" / "snip".
AudioChunk chunk(const std::string& folder, const std::string& id, int idx, const std::string& session);
// A live chunk over "<id>-<UUID>.wav", text "<prefix><id>": the
// re-synthesis suite's ("live ", session "sess-1") and the scrub suite's
// ("c of ", session "s1").
AudioChunk makeLiveChunk(const std::string& id, const std::string& folder, const std::string& textPrefix = "live ",
                         const std::string& session = "sess-1");

// Every file counts 1000 bytes.
RingCacheProvider::FileSizer constantSizer(std::int64_t bytes = 1000);

// "session.jsonl" in a fresh "rs-tx-" folder: `count` Claude Code assistant
// lines "uuid-<i>" with texts "message body number <i>", oldest first. The
// path and the ids in file order; nothing when it could not be written.
struct FixtureTranscript {
  std::string path;
  std::vector<std::string> ids;
};
std::optional<FixtureTranscript> writeFixtureTranscript(int count, const std::string& prefix = "rs-tx-");

// Turns the main loop until the condition holds or `deadline` seconds pass.
void pump(const std::function<bool()>& until, double deadline);
// Turns the main loop until what the queue asked its history's queue to
// read has landed (30 s at most).
void settleReads(MessageHistoryQueue& queue);

// Readers of a decision: nothing for any other kind of outcome.
std::optional<std::vector<AudioChunk>> chunksOf(const SkipOutcome& outcome);
std::optional<std::int64_t> startIndexOf(const SkipOutcome& outcome);
std::optional<MessageRef> resolvedRefOf(const SkipOutcome& outcome);
// The queue's provider's chunks for the resolved message.
std::optional<std::vector<AudioChunk>> resolvedChunksOf(const SkipOutcome& outcome, MessageHistoryQueue& queue);
// Whether every chunk of `chunks` belongs to `messageId` (false for none).
bool allOf(const std::optional<std::vector<AudioChunk>>& chunks, const std::string& messageId);

// "live", "idle", "history(k,n)"; and the outcome's kind name, for details.
std::string describe(const MessageHistoryQueueState::Cursor& cursor);
std::string describe(const SkipOutcome& outcome);

}  // namespace murla::selftest::history_fixtures
