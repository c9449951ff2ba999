// Suites of the playback subsystem: the now-playing snapshot lock and the
// Now Playing throttle, the audio queue's pause gating, drain and ephemeral
// files, the spectrum analysis and the narration ducker.
#include "core/check_recorder.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/state_lock.h"
#include "platform/dispatch.h"
#include "platform/mpris.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/narration_ducker.h"
#include "playback/now_playing_snapshot.h"
#include "playback/fft_bands.h"
#include "selftest/playback_suites_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace murla::selftest {

namespace fs = std::filesystem;
namespace fx = playback_fixtures;
using platform::NowPlayingCenter;
using platform::NowPlayingPlaybackState;

namespace {

// A failed lookup counts as absent and doesn't throw.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Runs the main loop for the given time, so work posted to it gets done while the test waits. A
// plain sleep on this thread would hold that work back.
void turn(double seconds) { platform::runMainLoopFor(seconds); }

std::string render(const Json* value) {
  if (!value) return "nil";
  return json::compact(*value).value_or("?");
}

// Accepts both an unset info and an empty one as cleared.
bool nowPlayingCleared() {
  const auto& info = NowPlayingCenter::shared().info();
  return !info || info->empty();
}

// Puts a marker and a state other than stopped into the shared center, so a later check for
// "stopped" and "empty" can't pass on what an earlier queue left behind.
void seedNowPlaying(const std::string& seed) {
  auto& center = NowPlayingCenter::shared();
  center.setPlaybackState(NowPlayingPlaybackState::interrupted);
  center.setInfo(platform::NowPlayingInfo{{"seed", seed}});
}

}  // namespace

// ---------------------------------------------------------------- np-lock

int runNowPlayingLockSelfTest(const std::string&) {
  // Tests the writer in three stages: a plain write must leave a document and no lock file, a
  // write must wait while the lock is held elsewhere, and parallel writes must not lose a
  // revision.
  Counts c;
  const auto check = Recorder::failOnly(c, "[np-lock]", Recorder::Detail::None);
  const std::string dir = platform::tempDir() + "tts-np-lock-" + std::to_string(::getpid());
  std::error_code ec;
  fs::create_directories(dir, ec);

  const std::string P = dir + "/now-playing.json";
  const std::string L = StateLock::lockPath(P);
  check("lock is doc-specific (<file>.lock)", L == P + ".lock");
  // 15 is the length of "state.json.lock". The size test comes first because the subtraction is
  // unsigned and would wrap on a shorter path.
  check("lock differs from any state.json lock",
        !(L.size() >= 15 && L.compare(L.size() - 15, 15, "state.json.lock") == 0));

  NowPlayingSnapshotWriter W(NowPlayingSnapshotWriter::makeWriteQueue(), P);
  W.updatePlayback("playing", "m1", 1.0, 2.0, 0, 0, false);
  W.flush();  // the main queue's updates are written on the writers' queue
  check("doc written", exists(P));
  check("lock released after write", !exists(L));
  if (auto text = files::read(P); !text) {
    check("doc readable", false);
  } else {
    check("doc is valid JSON", json::parse(*text).has_value());
  }

  // The test itself now holds the lock, so the writer's next update has to wait for the release
  // further down.
  check("manual acquire", StateLock::tryAcquire(P));
  {
    // Rewritten in place: replacing the file would give the held lock a new
    // identity, which its release then rightly refuses to remove.
    if (auto fd = files::open(L, O_WRONLY | O_TRUNC)) files::writeAll(fd->get(), std::to_string(::getpid()));
  }

  // Read before the thread starts, so it is a steady baseline for both revision checks.
  const std::int64_t r0 = W.rev();
  std::atomic<bool> done{false};
  std::binary_semaphore finished{0};
  // The update runs on its own thread because the main thread has to stay free to watch it wait
  // and then release the lock. The flag is set before the semaphore is released, so whoever
  // acquires the semaphore sees it as true.
  std::thread blocked([&] {
    W.updatePlayback("paused", "m1", 3.0, 4.0, 0, 0, false);
    done = true;
    finished.release();
  });
  // Gives the thread time to reach the lock. The two checks that follow must run before the
  // release, since they describe the waiting state.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  check("write blocked while lock held", !done.load());
  check("rev did not advance while blocked", W.rev() == r0);
  StateLock::release(P);
  // The wait is bounded and its result ignored: on a timeout the flag is still false and the next
  // check reports it.
  finished.try_acquire_for(std::chrono::seconds(3));
  check("write completes after release", done.load());
  check("rev advanced after release", W.rev() > r0);
  check("lock released again", !exists(L));
  blocked.join();

  // A second document with a new writer starts its revisions from zero, so the final value can be
  // compared with N directly.
  const std::string P2 = dir + "/np2.json";
  NowPlayingSnapshotWriter W2(NowPlayingSnapshotWriter::makeWriteQueue(), P2);
  constexpr int N = 50;
  {
    std::vector<std::thread> workers;
    // The shared counter hands out each index from 0 to 49 once, whichever worker is faster. Each
    // of the 8 workers takes one further value to find out that it is done, so the counter ends at
    // 58 while 50 updates are made.
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        for (int i = next++; i < N; i = next++) {
          W2.updatePlayback("playing", "m" + std::to_string(i), i, 10.0, 0, 0, false);
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  // An update lost between two threads would leave the revision below 50. No flush is called
  // first, so this relies on each update being applied by the time its worker is joined.
  check("concurrent writes bumped rev exactly N times (=" + std::to_string(N) + "), got " +
            std::to_string(W2.rev()),
        W2.rev() == N);
  if (!exists(P2)) {
    check("concurrent doc readable", false);
  } else {
    check("doc still valid JSON after concurrent writes", fx::readObj(P2).has_value());
  }
  return finish("[np-lock]", c);
}

// ---------------------------------------------------------------- np-throttle

int runNowPlayingThrottleSelfTest(const std::string&) {
  // Passes the current time and the last push time in as numbers, so no clock or waiting is
  // involved. The last push is at 100.0 throughout, and only the time and the force flag vary.
  Counts c;
  const auto check = Recorder::verdict(c, "[np-throttle]", Recorder::Detail::None);
  struct Row {
    const char* name;
    double now;
    bool force;
    bool expected;
  };
  // The interval is inclusive: 101.0 - 100.0 is exactly 1.0 and pushes, while 0.92 does not. Force
  // overrides the interval even when no time has passed.
  const Row rows[] = {
      {"force pushes even at same instant", 100.0, true, true},
      {"force pushes inside the throttle window", 100.1, true, true},
      {"0.08s tick suppressed", 100.08, false, false},
      {"0.92s tick still suppressed", 100.92, false, false},
      {"1.0s tick pushes", 101.0, false, true},
      {"1.5s tick pushes", 101.5, false, true},
  };
  for (const auto& row : rows) {
    check(row.name, AudioQueue::shouldPushNowPlaying(row.now, 100.0, row.force) == row.expected);
  }
  writeStderrLine(allPassedSummaryLine("[np-throttle]", c));
  return exitStatus(c);
}

// ---------------------------------------------------------------- audio queue

int runAudioQueuePauseGatingSelfTest(const std::string&) {
  // Uses a real sound file and three queues in turn: one paused before anything is queued, one
  // restarted while paused and while playing, and one that writes a snapshot. Each step is
  // followed by a short run of the main loop so the queue can react before it is checked.
  const std::string tag = "[audio-queue-pause-gating]";
  const auto fixture = fx::findHelloWorld();
  if (!fixture) {
    writeStderrLine(tag + " FAIL: fixture hello-world.wav not found");
    return 1;
  }
  Counts c;
  const auto check = Recorder::verdict(c, tag);

  auto A = AudioQueue::create();
  // Pausing comes before the enqueue, so the chunk arrives at a queue that must hold it instead of
  // starting it.
  A->setPaused(true);
  A->enqueue(fx::makeChunk(*fixture));
  turn(0.05);
  check("paused.enqueue.does-not-play", !A->isCurrentlyPlaying(), "isCurrentlyPlaying expected false");
  A->setPaused(false);
  turn(0.1);
  check("unpause.drains-queue", A->isCurrentlyPlaying(), "expected playback after unpause");
  // Stops the sound before the next queue begins.
  A->clear();

  auto B = AudioQueue::create();
  B->enqueue(fx::makeChunk(*fixture));
  turn(0.1);
  // Establishes that there is a current chunk, without which the restart below would have nothing
  // to act on.
  check("setup.playing-before-restart", B->isCurrentlyPlaying());
  B->setPaused(true);
  turn(0.05);
  check("paused.before-restart", !B->isCurrentlyPlaying());
  // Restarting rewinds the chunk but must not lift the pause.
  B->restartCurrent();
  turn(0.05);
  check("restartCurrent.while-paused.stays-paused", !B->isCurrentlyPlaying(),
        "restartCurrent resumed audio while paused (issue #130)");
  B->setPaused(false);
  turn(0.05);
  // The counterpart of the case above: with the pause lifted, a restart must leave the queue
  // playing.
  B->restartCurrent();
  turn(0.05);
  check("restartCurrent.while-playing.plays", B->isCurrentlyPlaying());
  B->clear();

  const std::string dir = platform::tempDir() + "tts-aq-snap-" + std::to_string(::getpid());
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string snapshot = dir + "/now-playing.json";
  auto C = AudioQueue::create();
  // The writer is attached before the first enqueue, so the start of playback is already recorded.
  C->setSnapshotWriter(
      std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(), snapshot));
  C->enqueue(fx::snapChunk(*fixture));
  C->enqueue(fx::snapChunk(*fixture));
  turn(0.1);
  // The order matters: the loop run lets the queue report its state, and the flush then waits
  // until that report is in the file that is read next.
  C->snapshotWriter()->flush();

  const auto obj = fx::readObj(snapshot);
  // Each lookup gives null if the previous one did, so a missing or malformed snapshot becomes a
  // failed check showing "nil".
  const Json* cursor = obj ? json::getObject(*obj, "cursor") : nullptr;
  const Json* index = cursor && cursor->contains("chunkIndex") ? &(*cursor)["chunkIndex"] : nullptr;
  const Json* total = cursor && cursor->contains("totalChunks") ? &(*cursor)["totalChunks"] : nullptr;
  // With two chunks queued and the first one playing, the index must be 0 and the total 2. Both
  // have to be stored as integers, so 0.0 would fail.
  check("snapshot.chunkIndex.0based-first", index && index->is_number_integer() && *index == 0,
        "expected 0, got " + render(index));
  check("snapshot.totalChunks.two", total && total->is_number_integer() && *total == 2,
        "expected 2, got " + render(total));
  C->clear();
  fs::remove_all(dir, ec);

  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// Empties a queue in three ways, by clear(), by playing to the end and by skip(). After each, the
// shared center must say stopped and hold no info.
int runAudioQueueDrainStoppedSelfTest(const std::string&) {
  const std::string tag = "[audio-queue-drain-stopped]";
  const auto fixture = fx::findHelloWorld();
  if (!fixture) {
    writeStderrLine(tag + " FAIL: fixture hello-world.wav not found");
    return 1;
  }
  Counts c;
  const auto check = Recorder::verdict(c, tag);
  auto& center = NowPlayingCenter::shared();

  auto A = AudioQueue::create();
  A->enqueue(fx::makeDrainChunk(*fixture));
  turn(0.1);
  check("clear.precondition.is-playing", A->isCurrentlyPlaying(), "queue should be playing before clear");
  A->clear();
  // The main loop isn't run between clear() and this check, so clear() has to update the center
  // before it returns.
  check("clear.playbackState.stopped", center.playbackState() == NowPlayingPlaybackState::stopped);
  check("clear.nowPlayingInfo.empty", nowPlayingCleared());

  seedNowPlaying("1");
  auto B = AudioQueue::create();
  bool idle = false;
  B->onIdle = [&idle] { idle = true; };
  B->enqueue(fx::makeDrainChunk(*fixture));
  // Polls in steps of 0.05 s and stops as soon as the queue reports idle, so the 5 s are spent
  // only on failure. The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!idle && std::chrono::steady_clock::now() < deadline) turn(0.05);
  check("drain.onIdle.fired", idle, "fixture never drained within 5s");
  check("drain.playbackState.stopped", center.playbackState() == NowPlayingPlaybackState::stopped);
  check("drain.nowPlayingInfo.empty", nowPlayingCleared());

  seedNowPlaying("2");
  auto C = AudioQueue::create();
  C->enqueue(fx::makeDrainChunk(*fixture));
  turn(0.1);
  // The count goes to 1 when the only chunk starts.
  check("skip.precondition.index-1", C->chunkIndexThisTurn() == 1,
        "expected 1, got " + std::to_string(C->chunkIndexThisTurn()));
  C->skip();
  turn(0.1);
  // Nothing is left to play after the skip, so the count must stay at 1. If both the skip and the
  // end of the stopped chunk advanced the queue, it would read 2. The loop run before this gives a
  // late callback the chance to arrive.
  check("skip.no-double-advance", C->chunkIndexThisTurn() == 1,
        "expected chunkIndexThisTurn == 1 after skip on empty-after-skip queue, got " +
            std::to_string(C->chunkIndexThisTurn()));
  check("skip.drain.playbackState.stopped", center.playbackState() == NowPlayingPlaybackState::stopped);
  check("skip.drain.nowPlayingInfo.empty", nowPlayingCleared());

  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// Calls the deletion step directly, without playing anything. The two chunks differ in their file
// and in the flag, and only the flagged one may lose its file.
int runAudioQueueEphemeralSelfTest(const std::string&) {
  Counts c;
  const auto check = Recorder::passFail(c, "[audioqueue-ephemeral]");
  const std::string eph = platform::tempDir() + "eph-" + ids::uuid() + ".wav";
  const std::string dur = platform::tempDir() + "dur-" + ids::uuid() + ".wav";
  // A bare header is enough, since the checks only ask whether the files exist.
  fx::writeHeaderOnlyWav(eph);
  fx::writeHeaderOnlyWav(dur);
  auto queue = AudioQueue::create();
  AudioQueue::deleteIfEphemeral(fx::chunk(eph, true));
  check("ephemeral file deleted", !exists(eph));
  AudioQueue::deleteIfEphemeral(fx::chunk(dur, false));
  check("durable file kept", exists(dur));
  // The durable file survives by design, so the test has to remove it itself.
  std::error_code ec;
  fs::remove(dur, ec);
  return finish("[audioqueue-ephemeral]", c);
}

// ---------------------------------------------------------------- spectrum

int runSpectrumSelfTest(const std::string&) {
  // Checks the band edges first, then analyzes generated sounds whose spectrum is known in
  // advance, and finally tests interpolation and smoothing on small values that can be worked out
  // by hand.
  Counts c;
  const auto check = Recorder::failOnly(c, "", Recorder::Detail::None);
  std::error_code ec;

  const auto edges8 = SpectrumConfig::bandEdges(8, 100, 10000);
  // Eight bands need nine edges, because neighbours share one.
  check("edges count == bandCount+1", edges8.size() == 9);
  check("edges start at fMin", !edges8.empty() && std::fabs(edges8.front() - 100.0f) <= 0.5f);
  check("edges end at fMax", !edges8.empty() && std::fabs(edges8.back() - 10000.0f) <= 1.0f);
  bool rising = true;
  // The comparison is strict, since two equal edges would leave a band with no width.
  for (size_t i = 1; i < edges8.size(); ++i) rising = rising && edges8[i] > edges8[i - 1];
  check("edges monotonic increasing", rising);

  // Uses the configured band count, hop and transform size. A sound file that could not be written
  // comes in as an empty path and gives an empty result, so callers handle both failures in one
  // branch.
  auto analyze = [](const std::optional<std::string>& path) -> std::optional<Spectrogram> {
    if (!path) return std::nullopt;
    return SpectrumAnalyzer::analyze(*path, SpectrumConfig::bandCount, SpectrumConfig::hopSeconds,
                                     SpectrumConfig::fftSize);
  };
  // Dereferencing max_element on an empty range is undefined, so an empty vector counts as 0.
  auto maxOf = [](const std::vector<float>& v) {
    return v.empty() ? 0.0f : *std::max_element(v.begin(), v.end());
  };

  {  // tone
    const auto path = fx::writeTone(1000, 0.6f);
    const auto analysis = analyze(path);
    if (!analysis) {
      check("tone analyze succeeded", false);
    } else {
      check("tone duration ~1s", std::fabs(analysis->duration - 1.0) < 0.05);
      check("tone has frames", !analysis->frames.empty());
      const auto mid = analysis->bands(0.5);
      const int peak = static_cast<int>(std::max_element(mid.begin(), mid.end()) - mid.begin());
      // Finds the last band whose lower edge is at or below 1000 Hz, which is the one holding the
      // tone. The 32 bands from 60 to 12000 Hz are written out here and have to agree with the
      // layout the analyzer uses.
      const auto edges = SpectrumConfig::bandEdges(32, 60, 12000);
      int expected = 0;
      for (int b = 0; b < 32; ++b) {
        if (edges[b] <= 1000.0f) expected = b;
      }
      // One band either way is allowed, because energy near an edge spreads into the neighbour.
      check("tone peak band near 1kHz (got " + std::to_string(peak) + ", expected " +
                std::to_string(expected) + ")",
            std::abs(peak - expected) <= 1);
      check("tone peak band is hot", mid[peak] > 0.5f);
      // The window at time zero reaches past the start of the sound and is filled with zeros. That
      // must not dim the first frame.
      check("zero-padded first frame stays hot", analysis->bands(0.0)[peak] > 0.8f);
      fs::remove(*path, ec);
    }
  }
  {  // silence
    const auto path = fx::writeTone(1000, 0.0f);
    const auto analysis = analyze(path);
    if (!analysis) {
      check("silence analyze succeeded", false);
    } else {
      const auto mid = analysis->bands(0.5);
      // Exact zero is required. Scaling by a peak of zero could yield NaN, which compares unequal
      // to 0 and would fail here.
      check("silence is flat", std::all_of(mid.begin(), mid.end(), [](float v) { return v == 0.0f; }));
      fs::remove(*path, ec);
    }
  }
  {  // comb
    const auto path = fx::writeComb();
    const auto analysis = analyze(path);
    if (!analysis) {
      check("comb analyze succeeded", false);
    } else {
      const auto mid = analysis->bands(0.5);
      // Collects the numbers of the bands at or below 0.01, so the check's name says which ones
      // stayed dark.
      std::string dead;
      for (size_t b = 0; b < mid.size(); ++b) {
        if (mid[b] <= 0.01f) dead += (dead.empty() ? "" : ", ") + std::to_string(b);
      }
      check("comb lights every band (dead: " + dead + ")", dead.empty());
      fs::remove(*path, ec);
    }
  }
  {  // half tone
    const auto path = fx::writeHalfTone();
    const auto analysis = analyze(path);
    if (!analysis) {
      check("half-tone analyze succeeded", false);
    } else {
      // The onset is taken to be at 0.5 s, so 0.4 must be quiet and 0.6 loud.
      const auto pre = analysis->bands(0.4);
      check("pre-onset is flat", std::all_of(pre.begin(), pre.end(), [](float v) { return v < 0.05f; }));
      check("post-onset is hot", maxOf(analysis->bands(0.6)) > 0.5f);
      // The frame just before the onset must not pick up the sound that follows, or the display
      // would run ahead of the audio.
      check("one hop before onset is still flat", maxOf(analysis->bands(0.5 - SpectrumConfig::hopSeconds)) < 0.05f);
      fs::remove(*path, ec);
    }
  }
  {  // interpolation
    // Two bands and two frames 0.1 s apart. Time 0.05 lies halfway between them, so 0 and 1 give
    // 0.5. Times before the first or after the last frame return that frame unchanged.
    Spectrogram s{2, 0.1, {{0, 0}, {1, 1}}, 0.2};
    check("bands clamp low", s.bands(-1.0) == std::vector<float>{0, 0});
    check("bands clamp high", s.bands(100.0) == std::vector<float>{1, 1});
    check("bands interpolate", std::fabs(s.bands(0.05)[0] - 0.5f) < 0.001f);
  }
  {  // smoother
    // The level moves a fraction of the way to its target: up from 0 with 0.5 gives 0.5, then down
    // with 0.1 gives 0.5 - 0.1 * 0.5 = 0.45.
    SpectrumSmoother s(1, 0.5f, 0.1f, 0.02f);
    auto [l1, p1] = s.advance({1.0f});
    check("attack rises to 0.5", std::fabs(l1[0] - 0.5f) < 0.001f);
    check("peak tracks rise", std::fabs(p1[0] - 0.5f) < 0.001f);
    auto [l2, p2] = s.advance({0.0f});
    check("decay falls slowly to 0.45", std::fabs(l2[0] - 0.45f) < 0.001f);
    check("peak holds above level", p2[0] > l2[0]);
    // A silent tick without the reset would give 0.45 * 0.9 = 0.405, so an exact 0 shows that both
    // level and peak were cleared.
    s.reset();
    auto [l3, p3] = s.advance({0.0f});
    check("reset clears state", l3[0] == 0.0f && p3[0] == 0.0f);
  }
  {
    // Sets bounds for the default rates. By the same formula, passing 0.95 in 3 ticks takes an
    // attack above about 0.63, and falling under 0.05 in 12 silent ticks takes a decay above about
    // 0.22.
    SpectrumSmoother s(1);
    for (int i = 0; i < 3; ++i) s.advance({1.0f});
    check("default attack reaches 0.95 in 3 ticks", s.levels()[0] > 0.95f);
    for (int i = 0; i < 12; ++i) s.advance({0.0f});
    check("default decay near-flat after 12 silent ticks", s.levels()[0] < 0.05f);
    check("default peak cap sinks below 0.5 within 12 ticks", s.peaks()[0] < 0.5f);
  }
  return finish("[spectrum]", c);
}

// ---------------------------------------------------------------- ducker

int runNarrationDuckerSelfTest(const std::string&) {
  // Drives the ducker against a fake queue that only has playing and paused flags, so no audio is
  // needed. Each block starts from a fresh pair.
  Counts c;
  const auto check = Recorder::verdict(c, "[ducker]", Recorder::Detail::None);
  // The queue is shared with the ducker, so a test can change its flags between calls and see what
  // the ducker did to it.
  auto make = [](bool playing, bool paused) {
    auto q = std::make_shared<fx::FakeQueue>(playing, paused);
    return std::make_pair(q, std::make_unique<NarrationDucker>(q));
  };
  {
    auto [q, d] = make(false, false);
    // Even an idle queue gets paused, so that a chunk arriving during the duck is held back
    // instead of being spoken.
    d->duck();
    check("idle.duck.holds-paused", q->paused());
    check("idle.duck.tracks-state", d->isDucked());
    d->unduck();
    check("idle.unduck.restores-unpaused", !q->paused());
    check("idle.unduck.clears-state", !d->isDucked());
  }
  {
    auto [q, d] = make(true, false);
    d->duck();
    check("playing.duck.pauses", q->paused());
    // Imitates a paused player that no longer reports playing. Resuming must therefore not depend
    // on the playing flag at the time of unduck().
    q->setPlaying(false);
    d->unduck();
    check("playing.unduck.resumes", !q->paused());
  }
  {
    auto [q, d] = make(true, false);
    d->setEnabled(false);
    d->duck();
    check("disabled.duck.is-noop", !q->paused() && !d->isDucked());
  }
  {
    auto [q, d] = make(true, false);
    d->duck();
    q->setPlaying(false);
    // The second call meets a queue that is already paused and not playing, and must leave it
    // ducked and paused.
    d->duck();
    check("double-duck.is-idempotent", d->isDucked() && q->paused());
  }
  {
    auto [q, d] = make(false, false);
    d->duck();
    check("over-talk.chunk-held: paused true during duck", q->paused());
    d->unduck();
    check("over-talk.unduck restores idle (not paused)", !q->paused());
  }
  {
    auto [q, d] = make(true, false);
    d->duck();
    // Someone resumes playback during the duck. The later unduck() must not pause it again.
    q->setPaused(false);
    d->unduck();
    check("manual-resume.during-duck.respected", !q->paused());
  }
  {
    // The queue was paused before the duck, so unduck() must return it to paused and not simply
    // start it.
    auto [q, d] = make(false, true);
    d->duck();
    check("pre-paused.duck.stays-paused", q->paused());
    d->unduck();
    check("pre-paused.unduck.restores-paused", q->paused());
  }
  writeStderrLine(allPassedSummaryLine("[narration-ducker]", c));
  return exitStatus(c);
}

}  // namespace murla::selftest
