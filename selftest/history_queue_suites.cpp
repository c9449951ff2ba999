// Suites of the history queue: the previous/next decisions and replaying a
// message from a chunk (smart-skip), and the queue's cursor, counts and
// paging (history-queue).
#include "core/check_recorder.h"
#include "core/ids.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/message_history_queue.h"
#include "selftest/history_suites_fixtures.h"
#include "selftest/playback_suites_fixtures.h"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace murla::selftest {

namespace fs = std::filesystem;
namespace hx = history_fixtures;
using Cursor = MessageHistoryQueueState::Cursor;
using Kind = SkipOutcome::Kind;

namespace {

// Running the main loop for a moment lets playback changes that the audio queue makes there settle
// before the checks read its state.
void turn() { platform::runMainLoopFor(0.1); }

// Gives an empty string when nothing is playing, so a comparison with a real chunk's path fails
// instead of dereferencing a missing chunk.
std::string currentUrl(const AudioQueue& queue) { return queue.currentChunk() ? queue.currentChunk()->url : ""; }

}  // namespace

// ---------------------------------------------------------------- smart-skip

int runSmartSkipSelfTest(const std::string&) {
  const std::string tag = "[smart-skip]";
  Counts c;
  const auto check = Recorder::passFail(c, tag);
  const std::string live = hx::freshDir("ss-live-", true);
  // One probe serves every queue in the smart-skip part. A value stays until it is replaced, so a
  // section sets its own before asking for a decision.
  AudioProbe probe;
  // The index is 1-based: 2 of 2 is the last chunk. A position of 2.0 counts as well into a chunk,
  // 0.3 as near its start.
  auto setProbe = [&](double position, std::int64_t index, std::int64_t total) { probe = AudioProbe{position, index, total}; };
  auto queueWith = [&](int maxMessages) {
    // Each queue gets its own ring directory, so sections cannot see each other's files. The byte
    // limit is far above what these few chunks count for, which leaves maxMessages as the only
    // limit in play.
    auto q = MessageHistoryQueue::create(RingCacheConfig{maxMessages, 50'000'000, hx::freshDir("ss-ring-", false)},
                                         hx::constantSizer());
    // Capturing by reference lets a queue already built see later setProbe calls; the probe must
    // outlive the queues.
    q->audioProbe = [&probe] { return probe; };
    return q;
  };
  auto newQueue = [&] { return queueWith(50); };
  auto record = [&](MessageHistoryQueue& q, const std::string& id, int idx = 0, const std::string& session = "s1") {
    q.recordLive(hx::chunk(live, id, idx, session));
  };
  // m1, m2, m3 recorded (m1 in two chunks when asked), then `back` steps
  // back from live.
  auto stepped = [&](int back, bool twoChunkM1 = false) {
    auto q = newQueue();
    record(*q, "m1", 0);
    if (twoChunkM1) record(*q, "m1", 1);
    record(*q, "m2");
    record(*q, "m3");
    // These steps do not consult the probe. With three messages, one step ends on m2 at
    // history(1,3) and two end on m1 at history(2,3).
    for (int i = 0; i < back; ++i) q->goToPreviousMessage();
    return q;
  };
  auto resolvesTo = [](const SkipOutcome& o, const std::string& id) {
    const auto r = hx::resolvedRefOf(o);
    return r && r->messageId == id;
  };
  // -1 marks an outcome that carries no chunk list, which keeps it apart from a list that is
  // empty.
  auto replaceCount = [](const SkipOutcome& o) {
    const auto chunks = hx::chunksOf(o);
    return chunks ? static_cast<int>(chunks->size()) : -1;
  };

  {  // A1
    auto q = newQueue();
    record(*q, "m1");
    record(*q, "m2");
    record(*q, "m3", 0);
    record(*q, "m3", 1);
    setProbe(2.0, 2, 2);
    check("prev mid-chunk \u2192 restartChunk", q->smartPrevious().kind == Kind::restartChunk);
    check("prev mid-chunk leaves cursor .live", q->state().cursor == Cursor::live());
    // Same chunk, but near its start: "previous" now means the chunk before. That is still inside
    // m3, so the whole message is queued again from index 0 and the cursor stays live.
    setProbe(0.3, 2, 2);
    auto out = q->smartPrevious();
    check("prev chunk-step \u2192 replaceQueue", hx::chunksOf(out).has_value());
    check("prev chunk-step replays m3 (2 chunks)", replaceCount(out) == 2);
    check("prev chunk-step startIndex 0", hx::startIndexOf(out) == 0);
    check("prev chunk-step keeps cursor .live", q->state().cursor == Cursor::live());
    // At the first chunk there is no earlier one in m3, so the step crosses to m2 and the cursor
    // moves to one back of three.
    setProbe(0.3, 1, 2);
    out = q->smartPrevious();
    check("prev at chunk 1 \u2192 resolve(ref) for m2", resolvesTo(out, "m2"));
    // The outcome names only the message; its chunks are looked up through the queue in a second
    // step.
    check("prev message ref resolves to m2 chunks via provider", hx::allOf(hx::resolvedChunksOf(out, *q), "m2"));
    check("cursor moved to history(1,3)", q->state().cursor == Cursor::history(1, 3));
  }
  {  // A2
    auto q = stepped(1);
    check("precondition history(1,3)", q->state().cursor == Cursor::history(1, 3));
    setProbe(0.3, 1, 1);
    // Stepping forward from one back reaches the newest message. The cursor is live again, yet m3
    // is still handed out for replay rather than being passed over.
    const auto out = q->smartNext();
    check("next from history(1) \u2192 resolve(ref) for newest m3", resolvesTo(out, "m3"));
    check("newest ref resolves to m3 chunks via provider", hx::allOf(hx::resolvedChunksOf(out, *q), "m3"));
    check("cursor back to .live", q->state().cursor == Cursor::live());
  }
  {  // A3
    auto q = newQueue();
    record(*q, "m1");
    record(*q, "m2", 0);
    record(*q, "m2", 1);
    // While live, chunk 1 of 2 has a successor already queued, so only that chunk is skipped. At 2
    // of 2 nothing newer exists and the answer is noop.
    setProbe(0.3, 1, 2);
    check("next live mid-message \u2192 skipLiveChunk", q->smartNext().kind == Kind::skipLiveChunk);
    check("skipLiveChunk leaves cursor .live", q->state().cursor == Cursor::live());
    setProbe(0.3, 2, 2);
    check("next live last chunk \u2192 noop", q->smartNext().kind == Kind::noop);
  }
  {  // A4
    auto q = stepped(2, true);
    check("precondition history(2,3) on m1", q->state().cursor == Cursor::history(2, 3));
    // The 1-based chunk 1 is followed by the zero-based index 1. Both chunks of m1 go back into
    // the queue, so the replay still covers the whole message.
    setProbe(0.3, 1, 2);
    const auto out = q->smartNext();
    check("next history mid-message \u2192 replaceQueue", replaceCount(out) == 2);
    check("next history mid-message startIndex 1", hx::startIndexOf(out) == 1);
  }
  {  // A5
    auto q = stepped(1);
    q->clearAll();
    // clearAll cannot reach the suite's probe, so it is reset by hand to match a player that has
    // stopped.
    probe = AudioProbe();
    check("smartPrevious after clearAll \u2192 noop", q->smartPrevious().kind == Kind::noop);
    check("smartNext after clearAll \u2192 noop", q->smartNext().kind == Kind::noop);
  }
  {  // A6
    auto q = newQueue();
    record(*q, "a1", 0, "sA");
    record(*q, "b1", 0, "sB");
    // b1 lies between a1 and a2 in recording order. Stepping back from a2 must pass over it, and
    // the total must be 2, not 3.
    record(*q, "a2", 0, "sA");
    setProbe(0.3, 1, 1);
    const auto out = q->smartPrevious();
    check("scrub stays within focused session sA (resolve ref a1)", resolvesTo(out, "a1"));
    check("focused ref resolves to a1 chunks via provider", hx::allOf(hx::resolvedChunksOf(out, *q), "a1"));
    check("focused count excludes sB \u2192 history(1,2)", q->state().cursor == Cursor::history(1, 2));
  }
  {  // A7
    auto q = stepped(2);
    // Messages that arrive while the cursor is in the past are counted as new instead of pulling
    // the listener forward.
    record(*q, "m4");
    record(*q, "m5");
    check("+N new counts 2", q->state().newLiveMessageCount == 2);
    setProbe(0.3, 1, 1);
    // The limit of ten steps exceeds the five messages, so a cursor that never gets back to live
    // ends in a failed check, not an endless loop.
    for (int i = 0; i < 10 && q->state().cursor != Cursor::live(); ++i) q->smartNext();
    check("resumed to live", q->state().cursor == Cursor::live());
    check("+N new resets to 0 on resume", q->state().newLiveMessageCount == 0);
    const auto& ids = q->_selftestLiveMessageIds();
    check("newest queued live is m5", !ids.empty() && ids.back() == "m5");
  }
  {  // A8
    auto q = newQueue();
    record(*q, "only");
    // Near the start of the first chunk with no older message, there is nowhere to step, so the
    // chunk restarts. Noop is kept for the idle case below.
    setProbe(0.3, 1, 1);
    check("lone-message |< restarts (not noop)", q->smartPrevious().kind == Kind::restartChunk);
    check("lone-message |< keeps cursor .live", q->state().cursor == Cursor::live());
    q->clearAll();
    probe = AudioProbe();
    check("idle |< is a true noop", q->smartPrevious().kind == Kind::noop);
  }
  {  // A9
    auto q = queueWith(2);
    // With room for two messages, storing c3 pushes c1's audio out, but c1 still counts in the
    // timeline. That is why the last step reaches history(2,3) with no chunks to play.
    for (const char* id : {"c1", "c2", "c3"}) record(*q, id);
    setProbe(0.3, 1, 1);
    auto out = q->smartPrevious();
    check("scrub to resident message \u2192 resolve(ref) for c2", resolvesTo(out, "c2"));
    check("resident ref resolves to c2 chunks via provider", hx::allOf(hx::resolvedChunksOf(out, *q), "c2"));
    out = q->smartPrevious();
    check("scrub onto cold message \u2192 resolve(ref) for c1", resolvesTo(out, "c1"));
    check("cold ref has no provider chunks (coordinator no-ops)", !hx::resolvedChunksOf(out, *q));
    check("cursor still advanced onto cold message", q->state().cursor == Cursor::history(2, 3));
  }
  {  // A10
    auto q = stepped(2, true);
    // The step from chunk 2 to chunk 1 stays inside m1, so only the start index changes and the
    // cursor keeps its place.
    setProbe(0.3, 2, 2);
    const auto out = q->smartPrevious();
    check("prev-chunk within history \u2192 replaceQueue", replaceCount(out) == 2);
    check("prev-chunk within history startIndex 0", hx::startIndexOf(out) == 0);
    check("prev-chunk within history keeps cursor", q->state().cursor == Cursor::history(2, 3));
  }
  {  // A11
    auto q = stepped(1);
    // The restart rule comes before any step between messages, in history as well as live.
    setProbe(2.0, 1, 1);
    check("restart threshold fires in history", q->smartPrevious().kind == Kind::restartChunk);
    check("restart in history leaves cursor unchanged", q->state().cursor == Cursor::history(1, 3));
  }
  {  // A12
    auto q = stepped(2);
    record(*q, "m4");
    check("precondition newLive > 0", q->state().newLiveMessageCount > 0);
    q->resumeLive();
    check("resumeLive \u2192 cursor .live", q->state().cursor == Cursor::live());
    check("resumeLive resets newLive to 0", q->state().newLiveMessageCount == 0);
  }
  {  // A13
    auto q = newQueue();
    probe = AudioProbe();
    check("smartNext idle \u2192 noop", q->smartNext().kind == Kind::noop);
    check("smartPrevious idle \u2192 noop", q->smartPrevious().kind == Kind::noop);
  }

  // B: the audio queue starting a message at a given chunk, on the recording.
  if (const auto recording = playback_fixtures::findHelloWorld(); !recording) {
    // A missing recording only prints a notice. No check is entered, so the suite's result rests
    // on the sections above.
    writeStderrLine(tag + " SKIP Part B (fixture missing)");
  } else {
    auto realChunk = [&](int i) {
      AudioChunk ch;
      // The index and a fresh id in the name give every chunk its own file, so removing one
      // touches neither the recording nor the other chunks.
      ch.url = platform::tempDir() + "ss-aq-" + std::to_string(i) + "-" + ids::uuid() + ".wav";
      std::error_code ignored;
      fs::copy_file(*recording, ch.url, ignored);
      ch.text = "c" + std::to_string(i);
      ch.title = "T";
      ch.artist = "A";
      ch.albumLine = "s";
      ch.sessionId = "seek";
      ch.messageId = "mseek";
      return ch;
    };
    {
      const std::vector<AudioChunk> chunks = {realChunk(0), realChunk(1), realChunk(2)};
      auto audio = AudioQueue::create();
      // The start index is zero-based while chunkIndexThisTurn is 1-based: starting at 1 reports 2
      // of 3. The skipped first chunk still counts in the total.
      audio->enqueueAll(chunks, 1);
      turn();
      check("enqueueAll total counts whole message", audio->totalChunksThisTurn() == 3);
      check("enqueueAll plays chunk at index 1 (1-based 2)", audio->chunkIndexThisTurn() == 2);
      check("enqueueAll current is chunks[1]", currentUrl(*audio) == chunks[1].url);
      audio->skip();
      turn();
      check("after advance, index is 3 (1-based)", audio->chunkIndexThisTurn() == 3);
      check("after advance, current is chunks[2]", currentUrl(*audio) == chunks[2].url);
      audio->clear();
    }
    {
      const std::vector<AudioChunk> chunks = {realChunk(3), realChunk(4), realChunk(5)};
      auto audio = AudioQueue::create();
      // Pausing before enqueueing means the start index has to be kept until playback resumes,
      // when chunks[1] must come first, not chunks[0].
      audio->setPaused(true);
      audio->enqueueAll(chunks, 1);
      turn();
      check("enqueueAll while paused holds (no current)", !audio->currentChunk());
      audio->setPaused(false);
      turn();
      check("unpause advances to seek index chunks[1]", currentUrl(*audio) == chunks[1].url);
      check("unpause lands 1-based index 2", audio->chunkIndexThisTurn() == 2);
      audio->clear();
    }
    {
      auto audio = AudioQueue::create();
      // Index 9 is past a list of two, so it falls back to the last chunk, zero-based 1, which is
      // reported as 2.
      audio->enqueueAll({realChunk(6), realChunk(7)}, 9);
      turn();
      check("out-of-range startIndex clamps to last chunk", audio->chunkIndexThisTurn() == 2);
      audio->clear();
    }
  }

  // With an error code the removal does not throw, so a failed cleanup cannot change the result.
  std::error_code ignored;
  fs::remove_all(live, ignored);
  return finish(tag, c);
}

}  // namespace murla::selftest
