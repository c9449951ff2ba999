// The audio queue on the silent output and the events it sends its
// listeners, the snapshot writer's edge cases, the spectrum's scaling against
// a plain DFT, and the descriptors of the WAVs libsndfile reads.
#include "core/json.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/mpris.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/fft_bands.h"
#include "playback/now_playing_snapshot.h"
#include "playback/playback_events.h"
#include "selftest/playback_suites_fixtures.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <random>

// The unit tests link with -Wl,--wrap=sf_readf_float: while libsndfile reads
// a block of the watched file, note how it holds that file open.
namespace {
// The counts add up over all reads of one case, so a file read in several blocks may count the
// same descriptor more than once. The test therefore relies only on seen being above zero and
// inheritable being zero, not on exact numbers.
struct DescriptorWatch {
  std::string path;  // canonical path of the watched file; empty: not watching
  int seen = 0;      // descriptors on it found during reads
  int inheritable = 0;  // of those, ones a child would inherit
};
// A global, because the wrapped function has libsndfile's fixed signature and no argument through
// which a test could pass its state.
DescriptorWatch descriptorWatch;

// Goes through this process's open descriptors in procfs, where each entry is a link named after
// the descriptor number and pointing at the open file.
void scanDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Leaves out "." and "..", which atoi would turn into descriptor 0, and the descriptor that
    // opendir() itself holds on the listing.
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    std::error_code ec;
    // Another thread may close a descriptor between the listing and this call; the error code form
    // turns that into a skipped entry instead of an exception. The link shows the resolved path,
    // so the watched path has to be canonical to match.
    const auto target = std::filesystem::read_symlink(std::string("/proc/self/fd/") + entry->d_name, ec);
    if (ec || target.string() != descriptorWatch.path) continue;
    ++descriptorWatch.seen;
    const int flags = ::fcntl(fd, F_GETFD);
    // If the flags cannot be read, the descriptor counts as inheritable, so a failed query makes
    // the test fail rather than pass.
    if (flags < 0 || !(flags & FD_CLOEXEC)) ++descriptorWatch.inheritable;
  }
  ::closedir(dir);
}
}  // namespace

// With --wrap the linker sends calls of sf_readf_float to the __wrap_ name and binds the __real_
// name to libsndfile's own function. Both names are fixed by that scheme, so they need C linkage
// to stay unmangled.
extern "C" sf_count_t __real_sf_readf_float(SNDFILE* file, float* ptr, sf_count_t frames);
// Reads in the other tests pass through here too; with an empty path they go straight on to
// libsndfile. The scan comes before the real read, while the caller is sure to hold the file open.
extern "C" sf_count_t __wrap_sf_readf_float(SNDFILE* file, float* ptr, sf_count_t frames) {
  if (!descriptorWatch.path.empty()) scanDescriptors();
  return __real_sf_readf_float(file, ptr, frames);
}

namespace murla {
namespace {

namespace fs = std::filesystem;
namespace fx = selftest::playback_fixtures;
using platform::NowPlayingCenter;
using platform::NowPlayingPlaybackState;

// The name is appended without a separator, so this relies on tempDir() ending in a slash.
std::string tempPath(const std::string& name) { return platform::tempDir() + name; }

// A short tone WAV in the temporary folder.
std::string tone(const std::string& name, double seconds, double hz = 440) {
  // One channel at 24000 Hz: 0.5 seconds make 12000 samples. The length matters to callers, whose
  // time limits and expected positions are worked out from it.
  std::vector<float> samples(static_cast<size_t>(seconds * 24000));
  for (size_t n = 0; n < samples.size(); ++n) samples[n] = 0.5f * std::sin(2 * M_PI * hz * n / 24000.0);
  const std::string path = tempPath(name);
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns a string. After a failed write the path is still returned.
  EXPECT_TRUE(fx::writeFloatWav(path, samples, 24000));
  return path;
}

AudioChunk chunkFor(const std::string& path, const std::string& session = "s", bool ephemeral = false) {
  AudioChunk c;
  c.url = path;
  c.text = "text";
  c.title = "title";
  c.artist = "artist";
  c.sessionId = session;
  // The id follows from the file name, so n1.wav gets "m-n1"; the snapshot test looks for that
  // value.
  c.messageId = "m-" + fs::path(path).stem().string();
  // Set in each case, because a chunk left at its default would be ephemeral and the queue would
  // delete the test's file after playing it.
  c.ephemeral = ephemeral;
  return c;
}

// Turns the queue's callbacks into lines of text, so a test can compare a whole run, order
// included, with one expectation. The silent backend is chosen before the queue exists, so that
// its chunks open on that output.
class PlaybackQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
    queue = AudioQueue::create();
    queue->setSnapshotWriter(std::make_shared<NowPlayingSnapshotWriter>(tempPath("np.json")));
    // The numbers are the chunk's place in the turn, counted from one, and the turn's length at
    // that moment. In the first test a.wav starts as 1/1 because b.wav has not been added yet, and
    // b.wav then starts as 2/2.
    queue->onChunkStart = [this](const AudioChunk& c, std::int64_t i, std::int64_t n) {
      events.push_back("start " + fs::path(c.url).filename().string() + " " + std::to_string(i) + "/" +
                       std::to_string(n));
    };
    queue->onChunkEnd = [this] { events.push_back("end"); };
    queue->onIdle = [this] { events.push_back("idle"); };
  }
  bool runUntilIdle(double seconds) {
    // Only the last event counts. If the log already ends in "idle", the condition holds at once,
    // so a test with several rounds has to clear events before each one.
    return platform::runMainLoopFor(seconds, [this] { return !events.empty() && events.back() == "idle"; });
  }
  std::shared_ptr<AudioQueue> queue;
  std::vector<std::string> events;
};

TEST_F(PlaybackQueueTest, PlaysATurnInOrderThenGoesIdleWithNothingRunning) {
  queue->enqueue(chunkFor(tone("a.wav", 0.15)));
  queue->enqueue(chunkFor(tone("b.wav", 0.1)));
  ASSERT_TRUE(runUntilIdle(3));
  EXPECT_EQ(events, (std::vector<std::string>{"start a.wav 1/1", "end", "start b.wav 2/2", "end", "idle"}));
  EXPECT_FALSE(queue->hasTimers());  // idle costs nothing
  EXPECT_EQ(NowPlayingCenter::shared().playbackState(), NowPlayingPlaybackState::stopped);
  EXPECT_TRUE(!NowPlayingCenter::shared().info() || NowPlayingCenter::shared().info()->empty());
  // Snapshots are written in the background; without the flush the file could still show an
  // earlier state.
  queue->snapshotWriter()->flush();
  const auto snap = fx::readObj(tempPath("np.json"));
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["state"], "idle");
  EXPECT_EQ((*snap)["messageId"], "");
}

TEST_F(PlaybackQueueTest, AChunkThatFailsToOpenIsSkippedAndOnlyOurOwnTemporaryFileGoes) {
  // Files that are not audio. Only an ephemeral regular file in the
  // temporary folder is the queue's to delete; a path elsewhere may be a
  // mistyped "play" argument naming somebody's file.
  const std::string outside = "/dev/shm/murla-playback-notes-" + std::to_string(::getpid()) + ".wav";
  // /dev/shm is shared by the whole machine; the process id in the name keeps test runs at the
  // same time from using one file.
  std::ofstream(outside) << "not a sound file";
  const std::string link = tempPath("notes-link.wav");
  ::symlink(outside.c_str(), link.c_str());
  struct Case {
    const char* what;
    std::string path;
    bool ephemeral;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"ephemeral, in the temporary folder", tempPath("notes.wav"), true, true},
      {"durable, in the temporary folder", tempPath("kept-notes.wav"), false, false},
      {"ephemeral, outside the temporary folder", outside, true, false},
      {"ephemeral link in the temporary folder", link, true, false},
  };
  for (const auto& c : cases) {
    // The outside file and the link are there already, and writing to the link would only rewrite
    // its target. So just the two plain paths are created here.
    if (c.path != outside && c.path != link) std::ofstream(c.path) << "not a sound file";
    events.clear();
    // Holds the queue until both chunks are in. If the bad chunk were tried alone, the turn could
    // go idle before ok.wav joined, and ok.wav would not be 2/2.
    queue->setPaused(true);
    queue->enqueue(chunkFor(c.path, "s", c.ephemeral));
    queue->enqueue(chunkFor(tone("ok.wav", 0.05)));
    queue->setPaused(false);
    ASSERT_TRUE(runUntilIdle(3)) << c.what;
    // The failed chunk still counted in the turn; nothing started for it.
    EXPECT_EQ(events, (std::vector<std::string>{"start ok.wav 2/2", "end", "idle"})) << c.what;
    // lstat looks at the entry itself, so a link counts as present even if its target is gone. A
    // nonzero result means that the entry was deleted.
    struct stat st {};
    EXPECT_EQ(::lstat(c.path.c_str(), &st) != 0, c.deleted) << c.what;
  }
  EXPECT_TRUE(fs::exists(outside));  // the link's target survives too
  fs::remove(link);
  fs::remove(outside);
}

TEST_F(PlaybackQueueTest, AChunkIsEphemeralUnlessMadeDurable) {
  // Built without the flag, as the narration pump's chunks are: the queue
  // deletes the file once played. A durable copy stays.
  const AudioChunk plain{tone("plain.wav", 0.05), "t", "T", "A", "", "s", "m1"};
  AudioChunk durable{tone("durable-copy.wav", 0.05), "t", "T", "A", "", "s", "m2"};
  durable.ephemeral = false;
  queue->enqueue(plain);
  queue->enqueue(durable);
  ASSERT_TRUE(runUntilIdle(3));
  // Checked only after idle, since the queue needs the file until its chunk has been played.
  EXPECT_FALSE(fs::exists(plain.url));
  EXPECT_TRUE(fs::exists(durable.url));
}

TEST_F(PlaybackQueueTest, DeletesOnlyItsOwnTemporaryFiles) {
  struct Case {
    const char* what;
    std::string path;
    bool ephemeral;
    bool deleted;
  };
  // Outside every temporary folder (the test's HOME lies under /tmp).
  const std::string home = "/dev/shm/murla-playback-test-" + std::to_string(::getpid()) + ".wav";
  fx::writeHeaderOnlyWav(home);
  const std::string target = tempPath("target.wav");
  fx::writeHeaderOnlyWav(target);
  const std::string link = tempPath("link.wav");
  ::symlink(home.c_str(), link.c_str());
  const std::string own = tempPath("own.wav");
  fx::writeHeaderOnlyWav(own);
  const std::string durable = tempPath("durable.wav");
  fx::writeHeaderOnlyWav(durable);
  const std::vector<Case> cases = {
      {"ephemeral temporary file", own, true, true},
      {"durable temporary file", durable, false, false},
      {"ephemeral file outside the temporary folder", home, true, false},
      {"link in the temporary folder", link, true, false},
  };
  for (const auto& c : cases) {
    // The deletion is called directly and nothing is played, so files with only a WAV header are
    // enough.
    AudioQueue::deleteIfEphemeral(chunkFor(c.path, "s", c.ephemeral));
    struct stat st {};
    EXPECT_EQ(::lstat(c.path.c_str(), &st) != 0, c.deleted) << c.what;
  }
  EXPECT_TRUE(fs::exists(home));  // the link's target survives too
  fs::remove(home);
}

TEST_F(PlaybackQueueTest, EnqueueAllClampsItsStart) {
  const std::vector<AudioChunk> chunks = {chunkFor(tone("c1.wav", 0.05)), chunkFor(tone("c2.wav", 0.05)),
                                          chunkFor(tone("c3.wav", 0.05))};
  struct Case {
    std::int64_t start;
    const char* first;
  };
  // The start counts from zero and the events from one. -3 is raised to 0 and begins with 1/3, 7
  // is lowered to the last index, 2, and begins with 3/3, and 1 begins with 2/3. Chunks before the
  // start still count in the total.
  for (const Case c : {Case{-3, "start c1.wav 1/3"}, Case{7, "start c3.wav 3/3"}, Case{1, "start c2.wav 2/3"}}) {
    events.clear();
    queue->clear();
    // Clearing the queue may itself add events, so the log is emptied again and its front is what
    // enqueueAll() sends first.
    events.clear();
    queue->enqueueAll(chunks, c.start);
    // The first chunk starts inside enqueueAll(), so the main loop need not run. ASSERT, because
    // front() on an empty vector is undefined.
    ASSERT_FALSE(events.empty()) << c.start;
    EXPECT_EQ(events.front(), c.first) << c.start;
  }
  queue->clear();
  events.clear();
  // An empty list is accepted and does nothing: no event is sent and no chunk is loaded.
  queue->enqueueAll({}, 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(queue->current(), nullptr);
}

TEST_F(PlaybackQueueTest, PauseHoldsSkipAndResumeStartsTheNext) {
  queue->enqueue(chunkFor(tone("p1.wav", 1.0)));
  queue->enqueue(chunkFor(tone("p2.wav", 0.05)));
  queue->setPaused(true);
  queue->skip();  // unloads p1; p2 waits for the resume
  EXPECT_EQ(queue->current(), nullptr);
  EXPECT_EQ(queue->queuedCount(), 1);
  // Nothing is loaded, so no timer runs even though a chunk is still waiting.
  EXPECT_FALSE(queue->hasTimers());
  queue->setPaused(false);
  ASSERT_TRUE(runUntilIdle(3));
  // There is no "end" for p1.wav, because onChunkEnd is not called for a skipped chunk; p2.wav
  // plays out and gets one.
  EXPECT_EQ(events, (std::vector<std::string>{"start p1.wav 1/1", "start p2.wav 2/2", "end", "idle"}));
}

TEST_F(PlaybackQueueTest, VolumeReachesTheOutputClampedAndMutedAsZero) {
  queue->enqueue(chunkFor(tone("v.wav", 1.0)));
  ASSERT_NE(queue->current(), nullptr);
  queue->setVolume(5.0f);
  EXPECT_FLOAT_EQ(queue->volume(), 5.0f);  // stored as given
  EXPECT_FLOAT_EQ(queue->current()->volume(), 1.0f);
  queue->setVolume(-1.0f);
  EXPECT_FLOAT_EQ(queue->current()->volume(), 0.0f);
  queue->setVolume(0.4f);
  // Muting sends zero to the output but leaves the stored 0.4 alone, which is how unmuting can
  // bring it back.
  queue->setMuted(true);
  EXPECT_FLOAT_EQ(queue->current()->volume(), 0.0f);
  queue->setMuted(false);
  EXPECT_FLOAT_EQ(queue->current()->volume(), 0.4f);
  queue->clear();
}

TEST_F(PlaybackQueueTest, SeekAndPositionWhilePaused) {
  queue->enqueue(chunkFor(tone("s.wav", 2.0)));
  // While paused, the position cannot move between a seek and its check, which allows a tolerance
  // as small as 1e-9.
  queue->setPaused(true);
  queue->seek(1.25);
  EXPECT_NEAR(queue->current()->currentTime(), 1.25, 1e-9);
  platform::runMainLoopFor(0.1);
  EXPECT_NEAR(queue->current()->currentTime(), 1.25, 1e-9);  // paused: the clock stands
  // A seek beyond the end stops at the duration, 2.0, and the chunk stays loaded.
  queue->seek(99);
  EXPECT_NEAR(queue->current()->currentTime(), 2.0, 1e-9);
  // Restarting returns to the beginning but does not lift the pause.
  queue->restartCurrent();
  EXPECT_NEAR(queue->current()->currentTime(), 0.0, 1e-9);
  EXPECT_FALSE(queue->isCurrentlyPlaying());
  queue->clear();
}

// What a listener hears, one line per event. Repeats in a row collapse (the
// queue reports its state again periodically); positions are rounded to a
// tenth of a second.
class EventLog : public PlaybackListener {
 public:
  void chunkStarted(const PlaybackStatus& s) override { add("started " + where(s)); }
  void chunkEnded(const AudioChunk& c, bool finished, const PlaybackStatus&) override {
    add("ended " + fs::path(c.url).filename().string() + (finished ? " finished" : " dropped"));
  }
  void progress(const PlaybackStatus& s) override {
    // The position is left out of the line, because it differs from tick to tick and repeats would
    // no longer collapse. The latest one is kept in lastElapsed instead.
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
  // Stays at -1 until a tick with a loaded chunk arrives, so a check for a position near zero also
  // fails when no tick came.
  double lastElapsed = -1;

 private:
  static std::string name(const PlaybackStatus& s) {
    return s.chunk ? fs::path(s.chunk->url).filename().string() : "-";
  }
  static std::string where(const PlaybackStatus& s) {
    return name(s) + " " + std::to_string(s.chunkIndex) + "/" + std::to_string(s.totalChunks);
  }
  static std::string tenths(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
  }
  void add(std::string line) {
    // Only neighbours are compared, so a line that returns after a different one is kept. "state
    // playing a.wav 1/1" and "state playing a.wav 1/2" differ and both stay.
    if (lines.empty() || lines.back() != line) lines.push_back(std::move(line));
  }
};

// Adds a listener beside the callbacks of the base fixture, so a test can wait with runUntilIdle()
// and then compare what the listener heard. The base SetUp() has to run first, as it creates the
// queue.
class PlaybackEventsTest : public PlaybackQueueTest {
 protected:
  void SetUp() override {
    PlaybackQueueTest::SetUp();
    log = std::make_shared<EventLog>();
    queue->addListener(log);
  }
  std::shared_ptr<EventLog> log;
};

TEST_F(PlaybackEventsTest, ATurnThatPlaysToItsEndThenDrains) {
  // Both shorter than the 0.4 s state report, longer than the 0.08 s tick.
  queue->enqueue(chunkFor(tone("a.wav", 0.3)));
  queue->enqueue(chunkFor(tone("b.wav", 0.2)));
  ASSERT_TRUE(runUntilIdle(3));
  // Between two chunks the queue reports idle without a chunk but keeps the turn's numbers, here
  // 1/2. Stopped comes only when the turn has drained, after the idle report of the last chunk.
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

TEST_F(PlaybackEventsTest, PauseSeekRestartAndClear) {
  // The main loop is not run in this test, so the lines come from the calls themselves and no
  // timed report or tick falls between them. Rounding to tenths hides the moment that passes
  // between the calls.
  queue->enqueue(chunkFor(tone("p.wav", 1.0)));
  queue->setPaused(true);
  queue->seek(0.5);
  queue->setPaused(false);
  queue->restartCurrent();
  queue->clear();
  queue->setPaused(true);  // nothing loaded: no transport to change
  queue->restartCurrent();  // still reported, as not sounding
  // clear() resets the turn, so stopped is reported with 0/0, whereas a turn that drains by itself
  // keeps its last numbers.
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

TEST_F(PlaybackEventsTest, SkipStartsTheNextAndWaitsWhilePaused) {
  queue->enqueue(chunkFor(tone("s1.wav", 1.0)));
  queue->enqueue(chunkFor(tone("s2.wav", 1.0)));
  queue->skip();
  queue->setPaused(true);
  queue->skip();  // unloads s2; nothing follows, and a paused queue does not go idle
  queue->clear();
  // The stopped line at the end comes from clear(), as its 0/0 shows; the skip while paused stops
  // at "state idle - 2/2".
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
  platform::runMainLoopFor(0.6);  // long enough for one 0.4 s report
  // Pausing sends a transport line and no state line, so a paused state in the log must come from
  // the periodic report.
  const auto paused = std::find(log->lines.begin(), log->lines.end(), "state paused long.wav 1/1");
  EXPECT_NE(paused, log->lines.end());
  EXPECT_NE(std::find(log->lines.begin(), log->lines.end(), "progress long.wav"), log->lines.end());
  EXPECT_NEAR(log->lastElapsed, 0.0, 0.05);  // ticks go on while paused, at the paused place
  queue->clear();
}

TEST_F(PlaybackEventsTest, AListenerMayLeaveOrJoinDuringAnEvent) {
  struct Leaver : PlaybackListener {
    AudioQueue* queue = nullptr;
    std::shared_ptr<EventLog> joiner = std::make_shared<EventLog>();
    int started = 0;
    int after = 0;
    // Changes the list of listeners from inside the queue's own round of calls. The joiner misses
    // the start that is being announced but hears the reports after it, so its log begins with
    // "state idle j.wav 1/1".
    void chunkStarted(const PlaybackStatus&) override {
      ++started;
      queue->addListener(joiner);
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
  // The state reports that follow within the same enqueue() no longer reach a listener that has
  // just left.
  EXPECT_EQ(leaver->after, 0);
  EXPECT_EQ(leaver->joiner->lines, (std::vector<std::string>{"state idle j.wav 1/1", "state playing j.wav 1/1",
                                                             "ended j.wav dropped", "state idle - 1/1",
                                                             "state stopped - 0/0"}));
  EXPECT_EQ(log->lines.back(), "state stopped - 0/0");  // the others heard everything
}

// Gives -1 when the key is missing or holds another type. The times and rates checked here are
// zero or more, so -1 fails the comparison and needs no check of its own.
double number(const platform::NowPlayingInfo& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && std::holds_alternative<double>(it->second) ? std::get<double>(it->second) : -1;
}

std::string text(const platform::NowPlayingInfo& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second)
                                                                             : "<none>";
}

// The default listeners: what the now-playing centre (MPRIS) and the
// snapshot file show as the queue plays.
TEST_F(PlaybackQueueTest, NowPlayingAndTheSnapshotFollowThePlayback) {
  namespace np = platform::nowplaying;
  auto& center = NowPlayingCenter::shared();
  const std::string snapshotPath = tempPath("np.json");
  auto snapshot = [&] {
    queue->snapshotWriter()->flush();  // written off the main queue
    // An unreadable file becomes an empty object, so a check on it fails as a plain mismatch
    // instead of reading an empty optional.
    return fx::readObj(snapshotPath).value_or(Json::object());
  };

  AudioChunk first = chunkFor(tone("n1.wav", 1.6));
  // Ten characters longer than the 120 that the centre is expected to show, so the cut can be
  // checked.
  first.albumLine = std::string(130, 'x');
  queue->enqueue(first);
  queue->enqueue(chunkFor(tone("n2.wav", 0.5)));
  ASSERT_TRUE(center.info());
  EXPECT_EQ(center.playbackState(), NowPlayingPlaybackState::playing);
  EXPECT_EQ(text(*center.info(), np::kTitle), "title");
  EXPECT_EQ(text(*center.info(), np::kArtist), "artist");
  EXPECT_EQ(text(*center.info(), np::kAlbumTitle), std::string(120, 'x'));
  EXPECT_NEAR(number(*center.info(), np::kPlaybackDuration), 1.6, 1e-3);
  EXPECT_EQ(number(*center.info(), np::kElapsedPlaybackTime), 0.0);
  EXPECT_EQ(number(*center.info(), np::kPlaybackRate), 1.0);
  EXPECT_EQ(snapshot()["state"], "playing");
  EXPECT_EQ(snapshot()["messageId"], "m-n1");
  // The snapshot's cursor counts chunks from zero, whereas the queue's events call the same first
  // chunk number one.
  EXPECT_EQ(snapshot()["cursor"]["chunkIndex"], 0);
  EXPECT_EQ(snapshot()["cursor"]["totalChunks"], 2);

  // The position is pushed at most once a second while it simply advances.
  platform::runMainLoopFor(0.3);
  EXPECT_EQ(number(*center.info(), np::kElapsedPlaybackTime), 0.0);
  // The next push is due once a second has been played; the 1.6 seconds of n1.wav leave room for
  // it before the chunk ends.
  EXPECT_TRUE(platform::runMainLoopFor(
      3, [&] { return number(*center.info(), np::kElapsedPlaybackTime) >= 1.0; }));

  // Pause and seek reach the centre at once; the file follows on its tick.
  queue->setPaused(true);
  EXPECT_EQ(center.playbackState(), NowPlayingPlaybackState::paused);
  EXPECT_EQ(number(*center.info(), np::kPlaybackRate), 0.0);
  queue->seek(0.25);
  // The exact comparison holds because the queue is paused and 0.25 has an exact binary form.
  EXPECT_EQ(number(*center.info(), np::kElapsedPlaybackTime), 0.25);
  // Flushing does not bring the change forward: it completes the writes already handed over, and
  // the paused state is handed over only on a later tick.
  EXPECT_EQ(snapshot()["state"], "playing");
  EXPECT_TRUE(platform::runMainLoopFor(2, [&] { return snapshot()["state"] == "paused"; }));
  queue->setPaused(false);
  EXPECT_EQ(center.playbackState(), NowPlayingPlaybackState::playing);

  queue->clear();
  EXPECT_EQ(center.playbackState(), NowPlayingPlaybackState::stopped);
  EXPECT_TRUE(center.info() && center.info()->empty());
  EXPECT_EQ(snapshot()["state"], "idle");
  EXPECT_EQ(snapshot()["messageId"], "");
  EXPECT_EQ(snapshot()["cursor"]["totalChunks"], 0);
}

TEST_F(PlaybackQueueTest, AReplacedSnapshotWriterTakesOverTheWrites) {
  const auto first = queue->snapshotWriter();
  auto second = std::make_shared<NowPlayingSnapshotWriter>(tempPath("np-second.json"));
  queue->setSnapshotWriter(second);
  queue->setSnapshotWriter(nullptr);  // ignored
  EXPECT_EQ(queue->snapshotWriter(), second);
  // Taken before anything plays, so an unchanged revision shows that the first writer received no
  // update from this turn.
  const auto before = first->rev();
  queue->enqueue(chunkFor(tone("w.wav", 0.05)));
  ASSERT_TRUE(runUntilIdle(3));
  second->flush();
  EXPECT_EQ(first->rev(), before);
  EXPECT_GT(second->rev(), 0);
  EXPECT_EQ(fx::readObj(tempPath("np-second.json")).value_or(Json::object())["state"], "idle");
}

TEST(PlaybackSnapshotTest, NonFiniteTimesStillWriteValidJson) {
  const std::string path = tempPath("nf.json");
  NowPlayingSnapshotWriter w(path);
  // JSON has no form for NaN or infinity. The elapsed time is NaN and the duration infinite here,
  // and both have to come out as 0.0.
  w.updatePlayback("playing", "m", std::nan(""), INFINITY, 0, 1, false);
  w.flush();
  const auto obj = fx::readObj(path);
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["elapsed"], 0.0);
  EXPECT_EQ((*obj)["duration"], 0.0);
}

TEST(PlaybackSnapshotTest, WritesIntoAFolderThatDoesNotExistYet) {
  const std::string path = tempPath("fresh/dir/now-playing.json");
  NowPlayingSnapshotWriter w(path);
  // The test creates neither "fresh" nor "dir", so the writer has to make both levels itself. The
  // last argument, 7, comes back as totalKnown, and this single update leaves the revision at 1.
  w.updateCursor("s", NowPlayingSnapshotWriter::Cursor::live(), 0, 3, 7);
  w.flush();
  const auto obj = fx::readObj(path);
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["cursor"]["kind"], "live");
  EXPECT_EQ((*obj)["cursor"]["totalKnown"], 7);
  EXPECT_EQ((*obj)["rev"], 1);
  // The finished write must leave neither a lock nor a temporary file next to the snapshot.
  EXPECT_FALSE(fs::exists(path + ".lock"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// The analysis must scale like a packed real FFT (twice the DFT): check one
// frame of noise against a plain DFT with the same window.
TEST(PlaybackSpectrumTest, LevelsMatchAPlainDft) {
  constexpr int N = 64;
  constexpr int rate = 8000;
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> samples(N * 4);
  for (auto& s : samples) s = dist(rng);
  const std::string path = tempPath("noise.wav");
  ASSERT_TRUE(fx::writeFloatWav(path, samples, rate));
  const int bands = 4;
  // A hop of 16 samples, 0.002 seconds at this rate. The 256 samples therefore make 256 / 16 = 16
  // frames.
  const double hop = 16.0 / rate;
  const auto analysis = SpectrumAnalyzer::analyze(path, bands, hop, N);
  ASSERT_TRUE(analysis);
  ASSERT_EQ(analysis->frames.size(), samples.size() / 16);

  // The upper limit of 4000 Hz is half the sample rate, the highest frequency that these samples
  // can hold.
  const auto edges = SpectrumConfig::bandEdges(bands, 60, 4000);
  const float binWidth = static_cast<float>(rate) / N;
  std::vector<std::vector<double>> db(analysis->frames.size(), std::vector<double>(bands));
  double loudest = -200;
  for (size_t i = 0; i < analysis->frames.size(); ++i) {
    std::vector<double> power(N / 2);
    for (int k = 0; k < N / 2; ++k) {
      std::complex<double> x = 0;
      for (int n = 0; n < N; ++n) {
        // Frame i is centred on sample 16 * i. Frame 0 covers samples -32 to 31, and positions
        // outside the file count as silence.
        const long s = static_cast<long>(i) * 16 - N / 2 + n;
        const double v = (s >= 0 && s < static_cast<long>(samples.size())) ? samples[s] : 0.0;
        // A Hann window scaled to a mean square of about one: (1 - cos)² averages 1.5, and 0.8165²
        // is about 0.6667.
        const double w = 0.8165 * (1 - std::cos(2 * M_PI * n / N));
        x += v * w * std::polar(1.0, -2 * M_PI * k * n / N);
      }
      // Twice the amplitude is four times the power.
      power[k] = 4 * std::norm(x);
    }
    for (int b = 0; b < bands; ++b) {
      double sum = 0;
      int count = 0;
      // Starts at 1 to leave out the constant part of the signal. The band limits are half open,
      // so a bin that lies on an edge counts only in the upper band.
      for (int k = 1; k < N / 2; ++k) {
        const float f = k * binWidth;
        if (f >= edges[b] && f < edges[b + 1]) {
          sum += power[k];
          ++count;
        }
      }
      double p;
      if (count > 0) {
        p = sum / count;
      } else {
        // A band narrower than the 125 Hz between bins may contain none, so its power is
        // interpolated at the geometric middle of its edges. Edges of 60 and 100 Hz would give
        // about 77.5 / 125 = 0.62, raised to 1. The upper limit of 30 keeps k0 + 1 within the 32
        // powers.
        const double pos = std::clamp(static_cast<double>(std::sqrt(edges[b] * edges[b + 1]) / binWidth), 1.0, N / 2 - 2.0);
        const int k0 = static_cast<int>(pos);
        p = power[k0] + (pos - k0) * (power[k0 + 1] - power[k0]);
      }
      // The small addend keeps the logarithm finite for silence, which comes out at -90 dB. That
      // is still above the -200 that loudest starts from.
      db[i][b] = 10 * std::log10(p + 1e-9);
      loudest = std::max(loudest, db[i][b]);
    }
  }
  // A second pass, because the scale hangs on the loudest band of all frames, known only now. That
  // band maps to 1, one 21 dB below it to 0.5, and anything 42 dB or more below it to 0.
  for (size_t i = 0; i < db.size(); ++i) {
    for (int b = 0; b < bands; ++b) {
      const double expected = std::clamp((db[i][b] - (loudest - 42)) / 42, 0.0, 1.0);
      EXPECT_NEAR(analysis->frames[i][b], expected, 2e-3) << "frame " << i << " band " << b;
    }
  }
}

// The queue analyses the samples its output decoded; the file entry decodes
// the same way. Both must give the very same spectrum.
TEST(PlaybackSpectrumTest, SharedSamplesGiveTheFilesSpectrum) {
  struct Case {
    const char* name;
    int rate;
    int channels;
  };
  for (const Case c : {Case{"mono", 24000, 1}, Case{"stereo", 48000, 2}, Case{"surround", 22050, 3}}) {
    // Half a second of interleaved samples: the three-channel case has 11025 frames and so 33075
    // values.
    std::vector<float> samples(static_cast<size_t>(c.rate / 2 * c.channels));
    for (size_t i = 0; i < samples.size(); ++i) {
      const auto frame = static_cast<double>(i / static_cast<size_t>(c.channels));
      const auto channel = static_cast<double>(i % static_cast<size_t>(c.channels));
      // Each channel has its own pitch, 300, 800 and 1300 Hz, so a channel that one of the two
      // ways drops or mixes differently changes the spectrum.
      samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * (300 + 500 * channel) * frame / c.rate));
    }
    const std::string path = tempPath(std::string("shared-") + c.name + ".wav");
    ASSERT_TRUE(fx::writeFloatWav(path, samples, c.rate, c.channels)) << c.name;
    const auto output = platform::AudioOutput::open(path);
    ASSERT_TRUE(output && output->decoded()) << c.name;
    const auto fromSamples = SpectrumAnalyzer::analyze(*output->decoded());
    const auto fromFile = SpectrumAnalyzer::analyze(path);
    ASSERT_TRUE(fromSamples && fromFile) << c.name;
    EXPECT_EQ(fromSamples->frames, fromFile->frames) << c.name;
    EXPECT_EQ(fromSamples->duration, fromFile->duration) << c.name;
    // Two empty results would compare equal as well, so this makes sure that there was something
    // to compare.
    EXPECT_FALSE(fromSamples->frames.empty()) << c.name;
  }
}

// The spectrum of a playing chunk comes from what was decoded for playing:
// the file may already be gone when the analysis runs.
TEST_F(PlaybackQueueTest, TheSpectrumNeedsNoSecondReadOfTheFile) {
  float loudest = 0;
  queue->onSpectrum = [&](const std::vector<float>& levels, const std::vector<float>&) {
    for (float v : levels) loudest = std::max(loudest, v);
  };
  // Hold every worker so the analysis can start only once the file is gone.
  auto& workers = platform::WorkerQueue::shared();
  // Shared: workers still leaving wait() after the test ends must find it.
  auto gate = std::make_shared<std::latch>(1);
  // One blocked task per worker thread leaves none free, so the analysis requested by enqueue()
  // has to queue behind them until the gate opens.
  for (int i = 0; i < workers.maxThreads(); ++i) workers.async([gate] { gate->wait(); });
  const std::string path = tone("gone.wav", 1.0, 1000);
  queue->enqueue(chunkFor(path));
  fs::remove(path);
  gate->count_down();
  // Levels arrive while the main loop runs. Without an analysis loudest would stay at zero and the
  // two seconds would run out.
  EXPECT_TRUE(platform::runMainLoopFor(2, [&] { return loudest > 0.5f; }));
  queue->clear();
}

// An analysis that comes back after its chunk was replaced is dropped: the
// silent chunk that follows keeps its bars at zero. The skipped chunk is long,
// so its analysis comes back well after the short silent one's.
TEST_F(PlaybackQueueTest, ALateSpectrumOfAnEarlierChunkIsDropped) {
  float loudest = 0;
  queue->onSpectrum = [&](const std::vector<float>& levels, const std::vector<float>&) {
    for (float v : levels) loudest = std::max(loudest, v);
  };
  // Two seconds long, so the silent chunk is still the one playing when the 0.6 second run below
  // ends.
  std::vector<float> silence(2 * 24000, 0.0f);
  const std::string quiet = tempPath("quiet.wav");
  ASSERT_TRUE(fx::writeFloatWav(quiet, silence, 24000));
  queue->enqueue(chunkFor(tone("loud.wav", 60.0, 1000)));
  queue->enqueue(chunkFor(quiet));
  queue->skip();  // before the loud chunk's analysis can come back
  platform::runMainLoopFor(0.6);
  EXPECT_EQ(loudest, 0.0f);
  queue->clear();
}

// Every way a WAV is read holds it through a close-on-exec descriptor, so a
// child started meanwhile does not inherit it.
TEST(PlaybackFilesTest, WavDescriptorsAreCloseOnExec) {
  const std::string path = tone("cloexec.wav", 0.2);
  struct Case {
    const char* how;
    std::function<bool()> read;
  };
  const std::vector<Case> cases = {
      {"audio output", [&] { return platform::AudioOutput::open(path) != nullptr; }},
      {"decode", [&] { return platform::AudioOutput::decode(path) != nullptr; }},
      {"spectrum of the file", [&] { return SpectrumAnalyzer::analyze(path).has_value(); }},
  };
  for (const auto& c : cases) {
    descriptorWatch = {fs::canonical(path).string(), 0, 0};
    const bool ok = c.read();
    // The result is copied and the watch switched off before the first ASSERT, which may leave the
    // test at once and would otherwise keep later reads being scanned.
    const DescriptorWatch seen = descriptorWatch;
    descriptorWatch = {};
    ASSERT_TRUE(ok) << c.how;
    // No inheritable descriptor would also be the result if the reads had bypassed the wrapper, so
    // at least one sighting is required.
    EXPECT_GT(seen.seen, 0) << c.how << ": the file was never seen open";
    EXPECT_EQ(seen.inheritable, 0) << c.how;
  }
}

TEST(PlaybackSpectrumTest, UnreadableAndDegenerateFiles) {
  // A missing file gives an empty result, as does a file without samples, so callers have one
  // failure to handle.
  EXPECT_FALSE(SpectrumAnalyzer::analyze(tempPath("missing.wav")));
  const std::string empty = tempPath("empty.wav");
  fx::writeHeaderOnlyWav(empty);
  EXPECT_FALSE(SpectrumAnalyzer::analyze(empty));  // no frames
  const std::string low = tempPath("low.wav");
  ASSERT_TRUE(fx::writeFloatWav(low, std::vector<float>(100, 0.3f), 100));
  const auto analysis = SpectrumAnalyzer::analyze(low);  // no room for a band at 100 Hz
  ASSERT_TRUE(analysis);
  EXPECT_TRUE(analysis->frames.empty());
  // Even without frames, bands() returns the full number of levels, all zero, so a caller can draw
  // them without a special case.
  EXPECT_EQ(analysis->bands(0.5), std::vector<float>(SpectrumConfig::bandCount, 0.0f));
}

}  // namespace
}  // namespace murla
