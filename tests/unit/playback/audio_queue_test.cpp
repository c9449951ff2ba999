// The audio queue on the silent output: order, skips, pauses, its own
// temporary files, what it publishes as now playing, and the spectrum it
// shares; when it says a chunk started playing, and when it gives back the
// memory speaking freed.
#include "core/file_sink.h"
#include "core/heap.h"
#include "core/json.h"
#include "platform/mpris.h"
#include "playback/fft_bands.h"
#include "playback/playback_events.h"
#include "tests/unit/playback/audio_queue_test_support.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <latch>
#include <string>
#include <vector>

namespace murla {
namespace {

namespace fs = std::filesystem;
namespace fx = selftest::playback_fixtures;
using platform::NowPlayingCenter;
using platform::NowPlayingPlaybackState;
using namespace queue_test;

TEST_F(PlaybackQueueTest, PlaysATurnInOrderThenGoesIdleWithNothingRunning) {
  queue->enqueue(chunkFor(tone("a.wav", 0.15)));
  queue->enqueue(chunkFor(tone("b.wav", 0.1)));
  ASSERT_TRUE(runUntilIdle(60));
  EXPECT_EQ(events, (std::vector<std::string>{"start a.wav 1/1", "end", "start b.wav 2/2", "end", "idle"}));
  EXPECT_FALSE(queue->hasTimers());  // idle costs nothing
  EXPECT_EQ(NowPlayingCenter::shared().playbackState(), NowPlayingPlaybackState::stopped);
  EXPECT_TRUE(!NowPlayingCenter::shared().info() || NowPlayingCenter::shared().info()->empty());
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
    if (c.path != outside && c.path != link) std::ofstream(c.path) << "not a sound file";
    events.clear();
    queue->setPaused(true);
    queue->enqueue(chunkFor(c.path, "s", c.ephemeral));
    queue->enqueue(chunkFor(tone("ok.wav", 0.05)));
    queue->setPaused(false);
    ASSERT_TRUE(runUntilIdle(3)) << c.what;
    // The failed chunk still counted in the turn; nothing started for it.
    EXPECT_EQ(events, (std::vector<std::string>{"start ok.wav 2/2", "end", "idle"})) << c.what;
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
  ASSERT_TRUE(runUntilIdle(60));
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
  for (const Case c : {Case{-3, "start c1.wav 1/3"}, Case{7, "start c3.wav 3/3"}, Case{1, "start c2.wav 2/3"}}) {
    events.clear();
    queue->clear();
    events.clear();
    queue->enqueueAll(chunks, c.start);
    ASSERT_FALSE(events.empty()) << c.start;
    EXPECT_EQ(events.front(), c.first) << c.start;
  }
  queue->clear();
  events.clear();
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
  EXPECT_FALSE(queue->hasTimers());
  queue->setPaused(false);
  ASSERT_TRUE(runUntilIdle(60));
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
  queue->setMuted(true);
  EXPECT_FLOAT_EQ(queue->current()->volume(), 0.0f);
  queue->setMuted(false);
  EXPECT_FLOAT_EQ(queue->current()->volume(), 0.4f);
  queue->clear();
}

TEST_F(PlaybackQueueTest, SeekAndPositionWhilePaused) {
  queue->enqueue(chunkFor(tone("s.wav", 2.0)));
  queue->setPaused(true);
  queue->seek(1.25);
  EXPECT_NEAR(queue->current()->currentTime(), 1.25, 1e-9);
  platform::runMainLoopFor(0.1);
  EXPECT_NEAR(queue->current()->currentTime(), 1.25, 1e-9);  // paused: the clock stands
  queue->seek(99);
  EXPECT_NEAR(queue->current()->currentTime(), 2.0, 1e-9);
  queue->restartCurrent();
  EXPECT_NEAR(queue->current()->currentTime(), 0.0, 1e-9);
  EXPECT_FALSE(queue->isCurrentlyPlaying());
  queue->clear();
}

// What a listener hears, one line per event. Repeats in a row collapse (the
// queue reports its state again periodically); positions are rounded to a
// tenth of a second.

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
    return fx::readObj(snapshotPath).value_or(Json::object());
  };
  ManualClock clock;

  // Long enough that it still plays, in real time, when the test is done
  // with it, however loaded the machine.
  AudioChunk first = chunkFor(tone("n1.wav", 30.0));
  first.albumLine = std::string(130, 'x');
  queue->enqueue(first);
  queue->enqueue(chunkFor(tone("n2.wav", 0.5)));
  ASSERT_TRUE(center.info());
  EXPECT_EQ(center.playbackState(), NowPlayingPlaybackState::playing);
  EXPECT_EQ(text(*center.info(), np::kTitle), "title");
  EXPECT_EQ(text(*center.info(), np::kArtist), "artist");
  EXPECT_EQ(text(*center.info(), np::kAlbumTitle), std::string(120, 'x'));
  EXPECT_NEAR(number(*center.info(), np::kPlaybackDuration), 30.0, 1e-3);
  EXPECT_EQ(number(*center.info(), np::kElapsedPlaybackTime), 0.0);
  EXPECT_EQ(number(*center.info(), np::kPlaybackRate), 1.0);
  EXPECT_EQ(snapshot()["state"], "playing");
  EXPECT_EQ(snapshot()["messageId"], "m-n1");
  EXPECT_EQ(snapshot()["cursor"]["chunkIndex"], 0);
  EXPECT_EQ(snapshot()["cursor"]["totalChunks"], 2);

  // The position is pushed at most once a second while it simply advances:
  // not after 0.3 s of playback, over several progress ticks, but after 1.2 s.
  struct Ticks : PlaybackListener {
    std::atomic<int> count{0};
    void progress(const PlaybackStatus&) override { ++count; }
  };
  auto ticks = std::make_shared<Ticks>();  // hears each tick after the publishers
  queue->addListener(ticks);
  clock.advance(0.3);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return ticks->count >= 3; }));
  EXPECT_EQ(number(*center.info(), np::kElapsedPlaybackTime), 0.0);
  clock.advance(0.9);
  EXPECT_TRUE(platform::runMainLoopFor(
      60, [&] { return number(*center.info(), np::kElapsedPlaybackTime) >= 1.0; }));

  // Pause and seek reach the centre at once; the file follows on its tick.
  queue->setPaused(true);
  EXPECT_EQ(center.playbackState(), NowPlayingPlaybackState::paused);
  EXPECT_EQ(number(*center.info(), np::kPlaybackRate), 0.0);
  queue->seek(0.25);
  EXPECT_EQ(number(*center.info(), np::kElapsedPlaybackTime), 0.25);
  EXPECT_EQ(snapshot()["state"], "playing");
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return snapshot()["state"] == "paused"; }));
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
  auto second =
      std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(), tempPath("np-second.json"));
  queue->setSnapshotWriter(second);
  queue->setSnapshotWriter(nullptr);  // ignored
  EXPECT_EQ(queue->snapshotWriter(), second);
  const auto before = first->rev();
  queue->enqueue(chunkFor(tone("w.wav", 0.05)));
  ASSERT_TRUE(runUntilIdle(60));
  second->flush();
  EXPECT_EQ(first->rev(), before);
  EXPECT_GT(second->rev(), 0);
  EXPECT_EQ(fx::readObj(tempPath("np-second.json")).value_or(Json::object())["state"], "idle");
}

TEST_F(PlaybackQueueTest, TheSpectrumNeedsNoSecondReadOfTheFile) {
  float loudest = 0;
  queue->onSpectrum = [&](const std::vector<float>& levels, const std::vector<float>&) {
    for (float v : levels) loudest = std::max(loudest, v);
  };
  // Hold every worker so the analysis can start only once the file is gone.
  auto& workers = platform::WorkerQueue::shared();
  // Shared: workers still leaving wait() after the test ends must find it.
  auto gate = std::make_shared<std::latch>(1);
  for (int i = 0; i < workers.maxThreads(); ++i) workers.async([gate] { gate->wait(); });
  const std::string path = tone("gone.wav", 1.0, 1000);
  queue->enqueue(chunkFor(path));
  fs::remove(path);
  gate->count_down();
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return loudest > 0.5f; }));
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

// A long chunk starts from its head; its spectrum, which scales by the
// loudest moment of the whole chunk, is worked out only once the rest is
// decoded.
TEST_F(PlaybackQueueTest, ALongChunksSpectrumWaitsForTheWholeFile) {
  float loudest = 0;
  queue->onSpectrum = [&](const std::vector<float>& levels, const std::vector<float>&) {
    for (float v : levels) loudest = std::max(loudest, v);
  };
  DecodingHeld held;
  queue->enqueue(chunkFor(tone("long-loud.wav", 3 * platform::AudioOutput::kHeadSeconds, 1000)));
  ASSERT_EQ(events, std::vector<std::string>{"start long-loud.wav 1/1"});
  EXPECT_FALSE(queue->current()->decoded());
  platform::runMainLoopFor(0.5);  // several progress ticks
  EXPECT_EQ(loudest, 0.0f);
  held.release();
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return loudest > 0.5f; }));
  ASSERT_TRUE(queue->current());
  EXPECT_TRUE(queue->current()->decoded());
  queue->clear();
}

// A chunk whose file turns out shorter than its header after the head was
// read plays what there is, ends as usual, and is reported as a bad file.
TEST_F(PlaybackQueueTest, AChunkCutShortAfterItsHeadEndsAndIsReported) {
  const double seconds = 3 * platform::AudioOutput::kHeadSeconds;
  const std::string path = tone("cut-chunk.wav", seconds);
  const auto allFrames = static_cast<std::int64_t>(seconds * 24000);
  const std::int64_t keptFrames = static_cast<std::int64_t>(platform::AudioOutput::kHeadSeconds * 24000) + 2400;
  DecodingHeld held;
  queue->enqueue(chunkFor(path));
  ASSERT_TRUE(queue->current());
  queue->seek(static_cast<double>(keptFrames) / 24000 - 0.05);  // near the end of what stays
  ASSERT_NO_FATAL_FAILURE(cutFloatWav(path, keptFrames, allFrames));
  testing::internal::CaptureStderr();
  held.release();
  const bool idle = runUntilIdle(60);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(idle);
  EXPECT_EQ(events, (std::vector<std::string>{"start cut-chunk.wav 1/1", "end", "idle"}));
  EXPECT_NE(printed.find("audio decode ended early: " + path + ": the file ended after " + std::to_string(keptFrames) +
                         " of " + std::to_string(allFrames) + " frames"),
            std::string::npos)
      << printed;
}

// The log's messages about one chunk, in order, from the lines written since
// `from` bytes into the log.
std::vector<std::string> loggedAbout(const std::string& messageId, std::size_t from) {
  const auto sink = Log::shared()->fileSink();
  sink->flush();
  const std::string added = test_support::readFile(sink->filePath()).substr(from);
  std::vector<std::string> said;
  std::size_t start = 0;
  while (start < added.size()) {
    const std::size_t end = std::min(added.find('\n', start), added.size());
    const auto line = json::parseObject(std::string_view(added).substr(start, end - start));
    start = end + 1;
    if (!line) continue;
    const auto input = line->find("input");
    if (input == line->end() || !input->is_object() || input->value("messageId", std::string()) != messageId) continue;
    said.push_back(line->value("msg", std::string()));
  }
  return said;
}

// Holds the sound server's stream opens, and lets them go even when a check failed.
struct StreamOpensHeld {
  StreamOpensHeld() { platform::AudioOutput::_test_holdStreamOpens(true); }
  ~StreamOpensHeld() { release(); }
  void release() { platform::AudioOutput::_test_holdStreamOpens(false); }
};

// "playback started" is what the benchmarks and the end-to-end drivers take
// for a chunk heard: it is said once the output says its sound started, never
// for a chunk whose output could not start, early or late, and a failure is
// said the same way either way.
TEST_F(PlaybackQueueTest, PlaybackStartedIsSaidWhenTheSoundStartsAndAFailedStartIsSaidOneWay) {
  const auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  sink->flush();
  struct Case {
    const char* what;
    platform::AudioOutput::Backend backend;
    std::string file;  // a tone unless it names no sound file
    std::vector<std::string> said;
  };
  const std::string notSound = tempPath("said-not-sound.wav");
  std::ofstream(notSound) << "not a sound file";
  const std::vector<Case> cases = {
      {"a silent output starts at once", platform::AudioOutput::Backend::silent, "said-silent.wav",
       {"playback started"}},
      {"a file that does not open", platform::AudioOutput::Backend::silent, notSound, {"audio open failed"}},
      {"the sound server's output never starts (none answers)", platform::AudioOutput::Backend::sink,
       "said-server.wav", {"audio open failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::AudioOutput::_test_setBackend(c.backend);
    const std::size_t from = test_support::readFile(sink->filePath()).size();
    const std::string path = c.file == notSound ? notSound : tone(c.file, 0.1);
    const std::string id = chunkFor(path).messageId;
    StreamOpensHeld held;
    events.clear();
    queue->enqueue(chunkFor(path));
    // The sound server's side is asked to open its stream only after play() returned.
    platform::runMainLoopFor(0.1);
    if (c.backend == platform::AudioOutput::Backend::sink) {
      EXPECT_TRUE(loggedAbout(id, from).empty()) << "said before the output answered";
    }
    held.release();
    ASSERT_TRUE(runUntilIdle(30));
    std::vector<std::string> said;
    for (const auto& msg : loggedAbout(id, from))
      if (msg == "playback started" || msg == "audio open failed") said.push_back(msg);
    EXPECT_EQ(said, c.said);
  }
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
  fs::remove(notSound);
}

// Speaking frees buffers that stay with the process unless given back: the
// queue asks for that once each time it falls quiet after playing, whatever
// made it quiet, never per chunk and never when nothing played.
TEST_F(PlaybackQueueTest, FallingQuietAfterPlayingGivesMemoryBackOnce) {
  const std::string notSound = tempPath("quiet-not-sound.wav");
  std::ofstream(notSound) << "not a sound file";
  struct Case {
    const char* what;
    std::function<void(AudioQueue&)> drive;  // ends with the queue idle
    int idles;                               // idle events that drive brings
    int gaveBack;
  };
  const std::vector<Case> cases = {
      {"a turn of three chunks played out",
       [](AudioQueue& q) {
         for (const char* name : {"q1.wav", "q2.wav", "q3.wav"}) q.enqueue(chunkFor(tone(name, 0.05)));
       },
       1, 1},
      {"two turns, each played out",
       [this](AudioQueue& q) {
         q.enqueue(chunkFor(tone("q4.wav", 0.05)));
         ASSERT_TRUE(platform::runMainLoopFor(30, [this] { return std::ranges::count(events, "idle") == 1; }));
         q.enqueue(chunkFor(tone("q5.wav", 0.05)));
       },
       2, 2},
      {"the last chunk skipped",
       [](AudioQueue& q) {
         q.enqueue(chunkFor(tone("q6.wav", 5.0)));
         q.skip();
       },
       1, 1},
      {"cleared while a chunk plays",
       [](AudioQueue& q) {
         q.enqueue(chunkFor(tone("q7.wav", 5.0)));
         q.clear();
       },
       1, 1},
      {"cleared with nothing played", [](AudioQueue& q) { q.clear(); }, 1, 0},
      {"its only chunk fails to open", [&](AudioQueue& q) { q.enqueue(chunkFor(notSound)); }, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    gaveBack = 0;
    int atIdle = -1;  // give-backs counted when the last idle event came
    queue->onIdle = [&] {
      events.push_back("idle");
      atIdle = gaveBack;
    };
    c.drive(*queue);
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return std::ranges::count(events, "idle") == c.idles; }));
    platform::runMainLoopFor(0.2);  // a late finish would say idle again
    EXPECT_EQ(std::ranges::count(events, "idle"), c.idles);
    EXPECT_EQ(gaveBack, c.gaveBack);
    if (c.gaveBack > 0) {
      EXPECT_EQ(atIdle, c.gaveBack - 1) << "given back before the idle event";
    }
  }
  fs::remove(notSound);
}

// Without a replacement the give-back reaches the heap, off the main queue.
TEST_F(PlaybackQueueTest, TheDefaultGiveBackReleasesTheHeapAfterTheQueueFallsQuiet) {
  queue->afterPlayingQuiet = defaultGiveBack;
  const std::uint64_t before = heap::_test_releases();
  queue->enqueue(chunkFor(tone("gb.wav", 0.05)));
  ASSERT_TRUE(runUntilIdle(30));
  EXPECT_TRUE(platform::runMainLoopFor(30, [&] { return heap::_test_releases() > before; }));
}

}  // namespace
}  // namespace murla
