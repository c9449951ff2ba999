// The history queue's own suite: the cursor's moves and their reports,
// clamping at both ends, the new-live counter, the live end's counts, paging
// the transcript ahead of the cursor, the background total and its
// generation guard, and that every message of a session stays reachable in
// order whoever paged the transcript.
#include "app/coordinator/transcript_pages.h"
#include "core/check_recorder.h"
#include "playback/message_history_queue.h"
#include "selftest/history_suites_fixtures.h"
#include "selftest/playback_suites_fixtures.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace murla::selftest {

namespace hx = history_fixtures;
using Cursor = MessageHistoryQueueState::Cursor;
using Kind = SkipOutcome::Kind;

namespace {

const std::string kTag = "[history-queue]";

// Queues made here report into `reports` through a callback that holds this fixture's address. The
// fixture must therefore outlive them, which is why each block declares it before its queues.
struct Fixture {
  std::string live = hx::freshDir("hq-live-", true);
  std::vector<MessageHistoryQueueState> reports;

  // A second call gives an independent queue with its own ring, but it records from the same
  // `live` directory and appends to the same `reports`. Blocks that use two queues must clear
  // `reports` before counting.
  std::shared_ptr<MessageHistoryQueue> queue(int maxMessages = 20) {
    auto q = MessageHistoryQueue::create(RingCacheConfig{maxMessages, 50'000'000, hx::freshDir("hq-ring-", false)},
                                         hx::constantSizer());
    q->openPages = app::TranscriptPages::open;
    q->onStateChange = [this](const MessageHistoryQueueState& s) { reports.push_back(s); };
    return q;
  }
  // The default session "s1" is also the one named in the hand-built `MessageRef` further down, so
  // the two have to change together.
  void record(MessageHistoryQueue& q, const std::string& id, int idx = 0, const std::string& session = "s1") {
    q.recordLive(hx::chunk(live, id, idx, session));
  }
  // Records the newest `n` messages of a transcript live, oldest first.
  void recordNewest(MessageHistoryQueue& q, const hx::FixtureTranscript& tx, std::size_t n) {
    // The index is unsigned, so `n` must not exceed the transcript's length or the start would
    // wrap. With 40 ids and `n` = 3 it records indexes 37 to 39, which are uuid-38 to uuid-40.
    for (std::size_t i = tx.ids.size() - n; i < tx.ids.size(); ++i) record(q, tx.ids[i]);
  }
  ~Fixture() {
    std::error_code ignored;
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(live, ignored);
  }
};

// One step back, then what it had the history's queue read ahead lands.
void stepBack(MessageHistoryQueue& q) {
  q.goToPreviousMessage();
  hx::settleReads(q);
}

// Steps back until the cursor stops moving (at most `limit` times) and
// lists the message under the cursor after each step that moved it.
std::vector<std::string> stepBackThroughAll(MessageHistoryQueue& q, int limit) {
  // The starting message is not listed: from the live end of 40 messages the result runs from
  // uuid-39 to uuid-1. `limit` only stops a cursor that never settles, so callers pass more than
  // the transcript holds.
  std::vector<std::string> visited;
  for (int i = 0; i < limit; ++i) {
    const auto before = q.state().cursor;
    stepBack(q);
    // The end is recognised by an unchanged cursor and not by missing reports, because a step
    // clamped at the oldest message still reports.
    if (q.state().cursor == before) break;
    const auto ref = q.currentMessageRef();
    // A cursor that moved but has no message under it leaves a visible mark, so the comparison
    // with the expected ids fails instead of passing over the gap.
    visited.push_back(ref ? ref->messageId : "<none>");
  }
  return visited;
}

// "uuid-<from>", "uuid-<from - 1>", ... "uuid-<to>".
std::vector<std::string> uuidsDown(int from, int to) {
  // Both ends are included, and the result is empty when `from` is below `to`.
  std::vector<std::string> ids;
  for (int i = from; i >= to; --i) ids.push_back("uuid-" + std::to_string(i));
  return ids;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

bool waitForTotal(MessageHistoryQueue& q, std::int64_t total) {
  // Pumps until the total matches or five seconds pass. The value is then read again, so a timeout
  // gives false, and a total that is still unknown equals no number.
  hx::pump([&] { return q._selftestTotalKnown() == total; }, 5.0);
  return q._selftestTotalKnown() == total;
}

// Keeps an unknown total apart from a known total of 0 in failure details.
std::string totalText(const std::optional<std::int64_t>& total) { return total ? std::to_string(*total) : "nil"; }

}  // namespace

struct MessageHistoryQueueSelfTest {
  static Counts runSelfTest();
};

// Each block builds its own fixture and queues, so no cursor, ring or report carries over and
// blocks can be moved or removed on their own. Within a block the order matters, since later
// checks build on the cursor and counts left by earlier ones.
Counts MessageHistoryQueueSelfTest::runSelfTest() {
  Counts c;
  const Recorder check(c, Recorder::Style::AttachPrev, kTag, Recorder::Detail::ParenOnFail,
                       Recorder::Counting::PassesAndFailures);

  {  // Creation, the first chunk, and a message's second chunk.
    Fixture f;
    auto q = f.queue();
    check("new queue is idle with no new messages", q->state() == MessageHistoryQueueState());
    check("new queue reports nothing", f.reports.empty());
    f.record(*q, "m1", 0);
    // The size is tested first so that `reports[0]` is read only when a report exists.
    check("first chunk makes the cursor live and reports (live, 0)",
          f.reports.size() == 1 && f.reports[0] == MessageHistoryQueueState{Cursor::live(), 0});
    f.record(*q, "m1", 1);
    check("second chunk of a message adds no live id", q->_selftestLiveMessageIds() == std::vector<std::string>{"m1"});
    check("recording while live reports nothing", f.reports.size() == 1);
    check("both chunks are held for the message", q->_selftestRingChunks("m1").size() == 2);
  }
  {  // Stepping back and forward.
    Fixture f;
    auto q = f.queue();
    check("idle step back answers nothing", q->goToPreviousMessage().empty());
    check("idle step back leaves the cursor idle", q->state().cursor == Cursor::idle() && f.reports.empty());
    f.record(*q, "m1");
    f.record(*q, "m2");
    // `&&` runs its left side first, so the cursor is read after the step has been taken.
    check("live step forward answers nothing and stays live",
          q->goToNextMessage().empty() && q->state().cursor == Cursor::live());
    // The step is its own statement because the arguments of `check` have no fixed evaluation
    // order; taken inside the call, the described cursor could be the one from before the move.
    const auto back = q->goToPreviousMessage();
    check("step back answers the ring's chunks of m1", hx::allOf(back, "m1"), hx::describe(q->state().cursor));
    // The first number counts steps back from the newest message and the second is the timeline's
    // length: m1 is one step behind m2 in a timeline of two.
    check("step back sets history(1,2)", q->state().cursor == Cursor::history(1, 2), hx::describe(q->state().cursor));
    // Drops the reports of the first chunk and of the step back, so the next count belongs to the
    // step forward alone.
    f.reports.clear();
    check("step forward from history(1) answers nothing", q->goToNextMessage().empty());
    check("step forward from history(1) reports (live, 0)",
          f.reports.size() == 1 && f.reports[0] == MessageHistoryQueueState{Cursor::live(), 0});
  }
  {  // Clamping at the oldest message and a lone message.
    Fixture f;
    auto q = f.queue();
    for (const char* id : {"a", "b", "c"}) f.record(*q, id);
    q->goToPreviousMessage();
    auto ref = q->currentMessageRef();
    check("one step back reaches b at history(1,3)",
          ref && ref->messageId == "b" && q->state().cursor == Cursor::history(1, 3));
    q->goToPreviousMessage();
    ref = q->currentMessageRef();
    check("two steps back reach a at history(2,3)",
          ref && ref->messageId == "a" && q->state().cursor == Cursor::history(2, 3));
    f.reports.clear();
    // With three messages the largest index is 2, since index 0 is the newest. A third step would
    // ask for 3 and is held at 2.
    q->goToPreviousMessage();
    ref = q->currentMessageRef();
    check("a third step stays on a at history(2,3)",
          ref && ref->messageId == "a" && q->state().cursor == Cursor::history(2, 3), hx::describe(q->state().cursor));
    check("the clamped step still reports", f.reports.size() == 1);

    auto lone = f.queue();
    f.record(*lone, "only");
    f.reports.clear();
    // With one message the oldest is also the newest, so there is no history index to move to.
    // Unlike a clamp inside history, this refused step leaves the cursor live and sends no report.
    check("a lone message cannot be stepped back from", lone->goToPreviousMessage().empty());
    check("the lone message's cursor stays live unreported", lone->state().cursor == Cursor::live() && f.reports.empty());
  }
  {  // Exactly at the restart threshold the press steps back.
    Fixture f;
    auto q = f.queue();
    f.record(*q, "m1");
    f.record(*q, "m2");
    // The probed position equals the threshold, so this pins the boundary: only a position beyond
    // it may restart. An inclusive comparison would replay m2 here instead of resolving m1.
    q->audioProbe = [] { return AudioProbe{MessageHistoryQueue::kRestartThreshold, 1, 1}; };
    const auto out = q->smartPrevious();
    check("previous at exactly 1.5 s steps back instead of restarting",
          out.kind == Kind::resolve && out.ref && out.ref->messageId == "m1", hx::describe(out));
  }
  {  // The new-live counter.
    Fixture f;
    auto q = f.queue();
    for (const char* id : {"m1", "m2", "m3"}) f.record(*q, id);
    // Puts the cursor on m2 at history(1,3); arrivals are counted only once it has left the live
    // end.
    q->goToPreviousMessage();
    f.reports.clear();
    f.record(*q, "m4", 0);
    check("a new focused message in history counts 1 and reports",
          q->state().newLiveMessageCount == 1 && f.reports.size() == 1);
    f.record(*q, "m4", 1);
    check("its next chunk does not count", q->state().newLiveMessageCount == 1 && f.reports.size() == 1);
    f.record(*q, "m5");
    check("the next new message counts 2", q->state().newLiveMessageCount == 2);
    // The two reports so far came from m4 and m5, so an unchanged size of 2 shows that this chunk
    // was silent.
    f.record(*q, "x1", 0, "other");
    check("a message of another session neither counts nor reports",
          q->state().newLiveMessageCount == 2 && f.reports.size() == 2);
    // Neither number follows the arrivals: m4 and m5 have made the session five messages long, yet
    // the cursor still reads (1,3) until it next moves.
    check("the cursor keeps its index while messages arrive", q->state().cursor == Cursor::history(1, 3),
          hx::describe(q->state().cursor));
    // Chunks whose copy into the ring fails (their file is gone) are still
    // one message: one live id, one count.
    AudioChunk gone = hx::chunk(f.live, "m6", 0, "s1");
    // Both chunks name files that do not exist, so the ring never gets a copy of m6. Telling new
    // messages from known ones by what the ring holds would count m6 twice and list it twice.
    gone.url = f.live + "/missing-0.wav";
    q->recordLive(gone);
    gone.url = f.live + "/missing-1.wav";
    q->recordLive(gone);
    const auto& ids = q->_selftestLiveMessageIds();
    check("a message whose ring copies failed counts once", q->state().newLiveMessageCount == 3,
          std::to_string(q->state().newLiveMessageCount));
    check("a message whose ring copies failed stands once among the live ids",
          std::count(ids.begin(), ids.end(), "m6") == 1, joined(ids));
    // Clears the three arrivals counted above.
    q->resumeLive();
    check("resumeLive returns to live with no new messages",
          q->state() == MessageHistoryQueueState{Cursor::live(), 0});
    f.reports.clear();
    q->resumeLive();
    check("resumeLive reports also when already live", f.reports.size() == 1);
  }
  {  // Focus and the live end's counts.
    Fixture f;
    auto q = f.queue();
    f.record(*q, "a1", 0, "sA");
    f.record(*q, "b1", 0, "sB");
    f.record(*q, "a2", 0, "sA");
    // a1 and a2 count, while b1, recorded between them, belongs to the other session and is left
    // out.
    check("the live end counts the focused session only", q->liveTimelineCounts() == MessageHistoryQueue::LiveCounts{2, 2});
    check("the cursor's session is the focused one", q->cursorSessionId() == "sA");
    q->clearAll();
    check("clearAll leaves the queue idle and the ring empty",
          q->state() == MessageHistoryQueueState() && q->_selftestHotMessageIds().empty() && q->_selftestTotalBytes() == 0);
  }
  {  // Paging ahead: nothing while live, a page at a time, four of look-ahead.
    Fixture f;
    const auto tx = hx::writeFixtureTranscript(40, "hq-tx-");
    // The write is a check of its own because the rest of the block is skipped when there is no
    // transcript.
    check("40-message transcript written", tx.has_value());
    if (tx) {
      auto q = f.queue();
      f.recordNewest(*q, *tx, 3);
      q->setSession(tx->path, transcripts::HistorySource::ClaudeCode);
      // uuid-38 to uuid-40 are both live and in the transcript, so they must be matched by id;
      // adding the two sources would give 43.
      check("the total of 40 arrives in the background", waitForTotal(*q, 40), totalText(q->_selftestTotalKnown()));
      check("the cursor stays live through setSession", q->state().cursor == Cursor::live());
      check("the live end counts the known total", q->liveTimelineCounts() == MessageHistoryQueue::LiveCounts{40, 40});
      check("nothing is paged while live", q->_selftestHistoryRefIds().empty());
      stepBack(*q);
      check("the first step pages one page of 16", q->_selftestHistoryRefIds().size() == 16,
            std::to_string(q->_selftestHistoryRefIds().size()));
      // Ten more steps make history(11). Its four messages of look-ahead are indexes 12 to 15, and
      // the first page covers 0 to 15, so nothing more is needed.
      for (int i = 0; i < 10; ++i) stepBack(*q);
      check("history(11) still has its look-ahead in the first page", q->_selftestHistoryRefIds().size() == 16,
            hx::describe(q->state().cursor));
      // At history(12) the look-ahead reaches index 16, the first one outside that page, so a
      // second page is read and 32 ids are held.
      stepBack(*q);
      check("history(12) pages the next 16 to keep four ahead", q->_selftestHistoryRefIds().size() == 32,
            std::to_string(q->_selftestHistoryRefIds().size()));
      check("history(12) reports the total of 40", q->state().cursor == Cursor::history(12, 40));
      // history(12) of 40 is uuid-28, so the walk lists uuid-27 first and ends at uuid-1 after 27
      // moves; the next step leaves the cursor in place and ends the loop.
      const auto rest = stepBackThroughAll(*q, 60);
      check("stepping on reaches the oldest message in order", rest == uuidsDown(27, 1), joined(rest));
      check("the oldest message's cursor is history(39,40)", q->state().cursor == Cursor::history(39, 40),
            hx::describe(q->state().cursor));
    }
  }
  {  // Text look-ups and re-synthesis page the same reader: what they load
     // must not leave a stretch of the timeline that stepping back skips.
    Fixture f;
    const auto tx = hx::writeFixtureTranscript(40, "hq-tx-");
    if (tx) {
      auto q = f.queue();
      f.recordNewest(*q, *tx, 3);
      q->setSession(tx->path, transcripts::HistorySource::ClaudeCode);
      waitForTotal(*q, 40);
      // Asked while the cursor is still live, so the look-up and not a step is the first to page.
      // The walk that follows must still begin at uuid-39.
      check("the text of a paged message is found", q->historyText("uuid-30") == "message body number 30");
      const auto visited = stepBackThroughAll(*q, 60);
      check("after a text look-up every message is reached in order", visited == uuidsDown(39, 1), joined(visited));
    }
    if (tx) {
      // A fresh queue, so nothing paged by the text look-up above can help or hide a gap here.
      auto q = f.queue();
      f.recordNewest(*q, *tx, 3);
      int syntheses = 0;
      // Counts its calls and writes a WAV with only a header, which gives the queue a file to keep
      // without producing speech.
      q->synth = [&syntheses](const std::string&, const std::string& out) {
        ++syntheses;
        return playback_fixtures::writeHeaderOnlyWav(out);
      };
      q->setSession(tx->path, transcripts::HistorySource::ClaudeCode);
      waitForTotal(*q, 40);
      // A scrub straight to an old message re-synthesises it.
      bool done = false;
      std::vector<AudioChunk> got;
      // Goes through the provider and not the cursor, which stays live, so the later walk again
      // starts from uuid-39. The answer comes through callbacks, hence the pumping until `done`.
      q->chunkProvider()->resolveChunks(
          MessageRef{"uuid-30", "s1", MessageRef::Origin::history({})}, 1, [](std::int64_t) { return true; },
          [&](const AudioChunk& ch) { got.push_back(ch); }, [&] { done = true; });
      hx::pump([&] { return done; }, 5.0);
      check("a cold message is re-synthesised once", syntheses == 1 && got.size() == 1);
      const auto visited = stepBackThroughAll(*q, 60);
      check("after a re-synthesis every message is reached in order", visited == uuidsDown(39, 1), joined(visited));
      // Back to it: the ring now holds it, so a step answers its copy at once.
      q->resumeLive();
      std::vector<AudioChunk> chunks;
      // Ten steps from the live end reach index 10, which is uuid-30, and only the last step's
      // chunks are kept. `syntheses` still being 1 shows they were not made anew.
      for (int i = 0; i < 10; ++i) chunks = q->goToPreviousMessage();
      check("the re-synthesised message then replays from the ring", hx::allOf(chunks, "uuid-30") && syntheses == 1,
            hx::describe(q->state().cursor));
    }
  }
  {  // A message paged from the transcript before it was recorded live.
    Fixture f;
    const auto tx = hx::writeFixtureTranscript(8, "hq-tx-");
    if (tx) {
      auto q = f.queue();
      q->setSession(tx->path, transcripts::HistorySource::ClaudeCode);
      waitForTotal(*q, 8);
      // The queue has recorded nothing and is idle, where a step back does nothing. This makes the
      // cursor live so that the next step can page.
      q->resumeLive();
      q->goToPreviousMessage();  // pages the whole transcript
      // The id is already among the paged ones, so the timeline must stay at 8; counting both
      // sources separately would give 9.
      f.record(*q, "uuid-8");
      check("a message paged before it played live stands once", q->liveTimelineCounts() == MessageHistoryQueue::LiveCounts{8, 8},
            std::to_string(q->liveTimelineCounts().totalMessages));
      q->resumeLive();
      const auto visited = stepBackThroughAll(*q, 20);
      check("and stepping back passes it once", visited == uuidsDown(7, 1), joined(visited));
    }
  }
  {  // The background total and its generation guard.
    Fixture f;
    const auto small = hx::writeFixtureTranscript(8, "hq-tx-");
    const auto large = hx::writeFixtureTranscript(40, "hq-tx-");
    if (small && large) {
      auto q = f.queue();
      f.recordNewest(*q, *small, 3);
      q->setSession(small->path, transcripts::HistorySource::ClaudeCode);
      // Called before anything is pumped, while the count started by `setSession` is still
      // outstanding.
      q->clearAll();
      // There is no event to wait for when a result should be dropped, so this simply gives a late
      // one half a second to show itself.
      hx::pump({}, 0.5);
      check("a total that arrives after clearAll is dropped", !q->_selftestTotalKnown(),
            totalText(q->_selftestTotalKnown()));

      std::vector<std::optional<std::int64_t>> seen;
      // Replaces the fixture's callback to note the total at each report, since a final 40 alone
      // would not reveal an 8 applied for a moment. `q` is captured by reference; a copied
      // `shared_ptr` would make the queue keep itself alive.
      q->onStateChange = [&](const MessageHistoryQueueState&) { seen.push_back(q->_selftestTotalKnown()); };
      q->setSession(small->path, transcripts::HistorySource::ClaudeCode);
      // Follows without pumping, so the smaller transcript's count is overtaken while still
      // outstanding. Its result belongs to an older generation, whichever finishes first.
      q->setSession(large->path, transcripts::HistorySource::ClaudeCode);
      waitForTotal(*q, 40);
      hx::pump({}, 0.5);
      check("the newer session's total stands", q->_selftestTotalKnown() == 40, totalText(q->_selftestTotalKnown()));
      check("the earlier session's total is never applied",
            std::find(seen.begin(), seen.end(), std::optional<std::int64_t>(8)) == seen.end());

      auto other = f.queue();
      f.record(*other, "x1");
      f.record(*other, "x2");
      other->setSession(small->path, transcripts::HistorySource::ClaudeCode);
      // x1 and x2 match none of the transcript's 8 ids, so the total is 8 + 2 = 10.
      check("live messages missing from the transcript add to its total", waitForTotal(*other, 10),
            totalText(other->_selftestTotalKnown()));
    }
    {
      auto q = f.queue();
      f.record(*q, "o1");
      f.record(*q, "o2");
      f.reports.clear();
      q->setSession(f.live + "/no-such-session", transcripts::HistorySource::OpenCode);
      // Nothing is pumped between `setSession` and this check, so the total of 2 has to be set,
      // and reported once, within the call itself.
      check("an agent without a backward reader counts its live messages at once",
            q->_selftestTotalKnown() == 2 && f.reports.size() == 1);
      // The step works from the live messages alone: o1 is one back in a timeline of two, and no
      // history ids are loaded.
      q->goToPreviousMessage();
      check("nothing is paged for it", q->_selftestHistoryRefIds().empty() && q->state().cursor == Cursor::history(1, 2));
    }
  }
  writeStderrLine(summaryLine(kTag, c));
  return c;
}

// The string argument is ignored; the exit status comes from the suite's counts alone.
int runHistoryQueueSelfTest(const std::string&) { return exitStatus(MessageHistoryQueueSelfTest::runSelfTest()); }

}  // namespace murla::selftest
