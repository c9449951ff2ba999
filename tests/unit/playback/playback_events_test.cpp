// The events the audio queue sends its listeners.
#include "playback/playback_events.h"
#include "tests/unit/playback/audio_queue_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace murla {
namespace {

namespace fs = std::filesystem;
using namespace queue_test;

// Checks the order and content of what the audio queue reports by turning each callback into a
// short line of text and comparing the whole list. The fixture registers an EventLog before a test
// queues anything, so a chunk's first event is already caught. Tests then drive the queue with
// calls such as enqueue, pause, skip and clear. Some also run the main loop, which lets the timed
// progress and state reports come in. Lines that repeat back to back are folded into one, so
// expected lists do not depend on how many ticks fit into a chunk.
class EventLog : public PlaybackListener {
 public:
  void chunkStarted(const PlaybackStatus& s) override { add("started " + where(s)); }
  // The name is taken from the chunk passed in, not from the status, which is ignored here.
  void chunkEnded(const AudioChunk& c, bool finished, const PlaybackStatus&) override {
    add("ended " + fs::path(c.url).filename().string() + (finished ? " finished" : " dropped"));
  }
  void progress(const PlaybackStatus& s) override {
    add("progress " + name(s));
    if (s.chunk) lastElapsed = s.elapsed;
  }
  void seeked(const PlaybackStatus& s) override { add("seeked " + name(s) + " " + tenths(s.elapsed)); }
  void transportChanged(const PlaybackStatus& s) override {
    add(std::string("transport ") + (s.sounding ? "sounding " : "silent ") + name(s) + " " + tenths(s.elapsed));
  }
  void stateReported(PlaybackState state, const PlaybackStatus& s) override {
    add(std::string("state ") + playbackStateName(state) + " " + where(s));
  }

  std::vector<std::string> lines;
  // Starts at -1, which no playing position equals, so a later 0.0 proves that a progress event
  // with a chunk loaded came in.
  double lastElapsed = -1;

 private:
  static std::string name(const PlaybackStatus& s) {
    return s.chunk ? fs::path(s.chunk->url).filename().string() : "-";
  }
  // Gives "b.wav 2/2" with a chunk loaded and "- 1/2" between chunks, where the index still counts
  // the chunk that ended.
  static std::string where(const PlaybackStatus& s) {
    return name(s) + " " + std::to_string(s.chunkIndex) + "/" + std::to_string(s.totalChunks);
  }
  static std::string tenths(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
  }
  // Only neighbours are folded: progress, progress gives one line, but progress, state, progress
  // gives three.
  void add(std::string line) {
    if (lines.empty() || lines.back() != line) lines.push_back(std::move(line));
  }
};

// The positions in the lines come from a clock the test holds still: a
// chunk paused right after it started is at 0.0 however long that took.
class PlaybackEventsTest : public PlaybackQueueTest {
 protected:
  // The base set-up has to run first, because the queue is used right after it. The fixture keeps
  // its own pointer to the log so that tests can read the lines.
  void SetUp() override {
    PlaybackQueueTest::SetUp();
    log = std::make_shared<EventLog>();
    queue->addListener(log);
  }
  ManualClock clock;
  std::shared_ptr<EventLog> log;
};

// A state report inside a chunk would split its progress line in two, hence lengths under 0.4 s.
// At 0.3 s there is still room for several 0.08 s ticks, which fold into one line. Draining keeps
// the counts, so the last line reads 2/2.
TEST_F(PlaybackEventsTest, ATurnThatPlaysToItsEndThenDrains) {
  // Both shorter than the 0.4 s state report, longer than the 0.08 s tick.
  queue->enqueue(chunkFor(tone("a.wav", 0.3)));
  queue->enqueue(chunkFor(tone("b.wav", 0.2)));
  ASSERT_TRUE(runUntilIdle(60));
  EXPECT_EQ(log->lines, (std::vector<std::string>{
                            "started a.wav 1/1",
                            "state idle a.wav 1/1",  // the timers restart for the new chunk
                            "state playing a.wav 1/1",
                            "state playing a.wav 1/2",  // the turn grew
                            "progress a.wav",
                            "ended a.wav finished",
                            "state idle - 1/2",
                            "started b.wav 2/2",
                            "state idle b.wav 2/2",
                            "state playing b.wav 2/2",
                            "progress b.wav",
                            "ended b.wav finished",
                            "state idle - 2/2",
                            "state stopped - 2/2",
                        }));
}

// The main loop is not run here, so the expected lines come from the calls themselves. Seeking
// while paused moves the place without a transport line, and resuming then reports 0.5. A restart
// shows up as a transport change at 0.0, not as a seek.
TEST_F(PlaybackEventsTest, PauseSeekRestartAndClear) {
  queue->enqueue(chunkFor(tone("p.wav", 1.0)));
  queue->setPaused(true);
  queue->seek(0.5);
  queue->setPaused(false);
  queue->restartCurrent();
  queue->clear();
  queue->setPaused(true);  // nothing loaded: no transport to change
  queue->restartCurrent();  // still reported, as not sounding
  EXPECT_EQ(log->lines, (std::vector<std::string>{
                            "started p.wav 1/1",
                            "state idle p.wav 1/1",
                            "state playing p.wav 1/1",
                            "transport silent p.wav 0.0",
                            "seeked p.wav 0.5",
                            "transport sounding p.wav 0.5",
                            "transport sounding p.wav 0.0",
                            "ended p.wav dropped",
                            "state idle - 1/1",
                            "state stopped - 0/0",
                            "transport silent - 0.0",
                        }));
}

// The closing "stopped - 0/0" comes from clear(): a queue that drained by itself would have
// reported 2/2, as in the first test.
TEST_F(PlaybackEventsTest, SkipStartsTheNextAndWaitsWhilePaused) {
  queue->enqueue(chunkFor(tone("s1.wav", 1.0)));
  queue->enqueue(chunkFor(tone("s2.wav", 1.0)));
  queue->skip();
  queue->setPaused(true);
  queue->skip();  // unloads s2; nothing follows, and a paused queue does not go idle
  queue->clear();
  EXPECT_EQ(log->lines, (std::vector<std::string>{
                            "started s1.wav 1/1",
                            "state idle s1.wav 1/1",
                            "state playing s1.wav 1/1",
                            "state playing s1.wav 1/2",
                            "ended s1.wav dropped",
                            "state idle - 1/2",
                            "started s2.wav 2/2",
                            "state idle s2.wav 2/2",
                            "state playing s2.wav 2/2",
                            "transport silent s2.wav 0.0",
                            "ended s2.wav dropped",
                            "state idle - 2/2",
                            "state stopped - 0/0",
                        }));
}

TEST_F(PlaybackEventsTest, StateIsReportedWhilePlayingAndProgressTicks) {
  queue->enqueue(chunkFor(tone("long.wav", 2.0)));
  queue->setPaused(true);
  // Searches the whole log, since the report and the tick run on separate intervals and either may
  // be logged first.
  auto seen = [&](const std::string& line) {
    return std::find(log->lines.begin(), log->lines.end(), line) != log->lines.end();
  };
  // A 0.4 s report and a progress tick come while paused.
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return seen("state paused long.wav 1/1") && seen("progress long.wav"); }));
  EXPECT_EQ(log->lastElapsed, 0.0);  // ticks go on while paused, at the paused place
  queue->clear();
}

TEST_F(PlaybackEventsTest, AListenerMayLeaveOrJoinDuringAnEvent) {
  struct Leaver : PlaybackListener {
    // Not owned. It must be set before the listener is added, because chunkStarted uses it.
    AudioQueue* queue = nullptr;
    std::shared_ptr<EventLog> joiner = std::make_shared<EventLog>();
    int started = 0;
    int after = 0;
    void chunkStarted(const PlaybackStatus&) override {
      ++started;
      queue->addListener(joiner);
      // The test's own shared pointer keeps this object alive while it removes itself from inside
      // its callback.
      queue->removeListener(this);
    }
    void stateReported(PlaybackState, const PlaybackStatus&) override { ++after; }
  };
  auto leaver = std::make_shared<Leaver>();
  leaver->queue = queue.get();
  queue->addListener(leaver);
  queue->enqueue(chunkFor(tone("j.wav", 1.0)));
  queue->clear();
  EXPECT_EQ(leaver->started, 1);
  EXPECT_EQ(leaver->after, 0);
  // The joiner was added during the started event, so its log lacks that line and begins with the
  // state report that follows.
  EXPECT_EQ(leaver->joiner->lines, (std::vector<std::string>{"state idle j.wav 1/1", "state playing j.wav 1/1",
                                                             "ended j.wav dropped", "state idle - 1/1",
                                                             "state stopped - 0/0"}));
  EXPECT_EQ(log->lines.back(), "state stopped - 0/0");  // the others heard everything
}

}  // namespace
}  // namespace murla
