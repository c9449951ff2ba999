// How far a session's narration has got: the resume point follows what the
// player is done with (played, skipped or let go), never what was only read
// or made, at the granularity of a chunk; a stop moves it past everything
// read so far; heard messages are forgotten once no resume needs to count
// them.
#include "narration/narration_progress.h"

#include <gtest/gtest.h>

namespace murla {
namespace {

using transcripts::ResumePoint;
using transcripts::TailOffset;

struct Expect {
  TailOffset from;
  std::string spoken;
  std::string next;
  std::int64_t nextChunks = 0;
};

void expectPoint(const NarrationProgress& progress, const Expect& e, const char* when) {
  const ResumePoint p = progress.point();
  EXPECT_EQ(p.from, e.from) << when << ": " << p.from.description();
  EXPECT_EQ(p.spoken, e.spoken) << when;
  EXPECT_EQ(p.next, e.next) << when;
  EXPECT_EQ(p.nextChunks, e.nextChunks) << when;
}

TEST(NarrationProgress, AMessageCountsAsHeardChunkByChunkAsThePlayerIsDoneWithIt) {
  NarrationProgress progress(TailOffset::byte(100));
  progress.handedOn("a");
  progress.readEnded(TailOffset::byte(180));
  expectPoint(progress, {TailOffset::byte(100), "0", "a", 0}, "read, nothing made");

  progress.chunkQueued("a", "/tmp/a0.wav");
  progress.chunkQueued("a", "/tmp/a1.wav");
  expectPoint(progress, {TailOffset::byte(100), "0", "a", 0}, "made and queued, not played");

  EXPECT_TRUE(progress.chunkLeft("/tmp/a0.wav"));
  expectPoint(progress, {TailOffset::byte(100), "0", "a", 1}, "first chunk played");

  progress.chunkQueued("a", "/tmp/a2.wav");
  progress.settled("a");
  EXPECT_TRUE(progress.chunkLeft("/tmp/a1.wav"));
  expectPoint(progress, {TailOffset::byte(100), "0", "a", 2}, "synthesis over, one chunk still waiting");

  EXPECT_TRUE(progress.chunkLeft("/tmp/a2.wav"));
  expectPoint(progress, {TailOffset::byte(180), "", "", 0}, "all played");
  EXPECT_EQ(progress.keptCount(), 0u);
  EXPECT_FALSE(progress.chunkLeft("/tmp/a2.wav")) << "a chunk leaves once";
  EXPECT_FALSE(progress.chunkLeft("/tmp/other.wav")) << "not one of this session's chunks";
}

// A chunk the synthesis could not make leaves a gap in its place: a resume
// counts it, so the chunks after it are not taken for the ones before.
TEST(NarrationProgress, AChunkThatCouldNotBeMadeCountsInItsPlace) {
  NarrationProgress progress(TailOffset::byte(0));
  progress.handedOn("a");
  progress.readEnded(TailOffset::byte(60));
  progress.chunkQueued("a", "a0");
  progress.chunkLost("a");
  progress.chunkQueued("a", "a2");
  progress.chunkLeft("a0");
  expectPoint(progress, {TailOffset::byte(0), "0", "a", 2}, "chunk 0 heard, chunk 1 never made");
  progress.chunkLeft("a2");
  expectPoint(progress, {TailOffset::byte(0), "0", "a", 3}, "chunk 2 heard");
}

TEST(NarrationProgress, TheResumePointStaysAtTheReadThatBroughtTheOldestUnheardMessage) {
  NarrationProgress progress(TailOffset::byte(0));
  progress.handedOn("a");
  progress.handedOn("b");
  progress.readEnded(TailOffset::byte(100));
  progress.handedOn("c");
  progress.readEnded(TailOffset::byte(150));
  expectPoint(progress, {TailOffset::byte(0), "000", "a", 0}, "three read in two reads");

  progress.settled("a");  // dropped by the pump: nothing made
  expectPoint(progress, {TailOffset::byte(0), "100", "b", 0}, "a done, b of the same read pending");

  progress.chunkQueued("b", "b0");
  progress.settled("b");
  progress.chunkLeft("b0");
  expectPoint(progress, {TailOffset::byte(100), "0", "c", 0}, "the first read is all heard");

  progress.chunkQueued("c", "c0");
  progress.settled("c");
  expectPoint(progress, {TailOffset::byte(100), "0", "c", 0}, "c made, still waiting to play");
  progress.chunkLeft("c0");  // let go unplayed (a clear) counts the same
  expectPoint(progress, {TailOffset::byte(150), "", "", 0}, "nothing pending");
}

TEST(NarrationProgress, MessagesPassedOverOnResumeKeepTheirPlaceInTheCount) {
  // The first read after a restart: a heard before, b still to speak from
  // its third chunk, x passed over, y the newest of what came meanwhile.
  NarrationProgress progress(TailOffset::byte(40));
  progress.passedOver("a");
  progress.handedOn("b", 2);
  progress.passedOver("x");
  progress.handedOn("y");
  progress.readEnded(TailOffset::byte(400));
  expectPoint(progress, {TailOffset::byte(40), "1010", "b", 2}, "after the resumed read");

  progress.chunkQueued("b", "b2");
  progress.chunkLeft("b2");
  expectPoint(progress, {TailOffset::byte(40), "1010", "b", 3}, "chunks heard before count on");
  progress.settled("b");
  expectPoint(progress, {TailOffset::byte(40), "1110", "y", 0}, "y pending, x stays heard");
  progress.settled("y");
  expectPoint(progress, {TailOffset::byte(400), "", "", 0}, "all done");
}

TEST(NarrationProgress, TheMessageNarratedAtAttachIsTrackedApartFromTheReads) {
  NarrationProgress progress;
  progress.handedOn("seed", 0, true);
  progress.begin(TailOffset::unixMs(5000, std::make_shared<std::vector<std::string>>(
                                              std::vector<std::string>{"msg_9.json"})));
  progress.handedOn("live");
  progress.readEnded(TailOffset::unixMs(6000));

  ResumePoint p = progress.point();
  ASSERT_TRUE(p.primed);
  EXPECT_EQ(*p.primed, (ResumePoint::Primed{"seed", 0}));
  EXPECT_EQ(p.from, TailOffset::unixMs(5000));
  ASSERT_TRUE(p.from.deliveredAtCursor());
  EXPECT_EQ(p.spoken, "0");

  // The pump takes the seed first: its chunks come first.
  progress.chunkQueued("seed", "s0");
  progress.chunkLeft("s0");
  EXPECT_EQ(progress.point().primed->chunks, 1);
  progress.settled("seed");
  EXPECT_FALSE(progress.point().primed);
  progress.chunkQueued("live", "l0");
  progress.settled("live");
  progress.chunkLeft("l0");
  p = progress.point();
  EXPECT_EQ(p.from, TailOffset::unixMs(6000));
  EXPECT_TRUE(p.spoken.empty());
  EXPECT_EQ(progress.keptCount(), 0u);
}

// A stop (the user's clear) ends the narration of everything read so far:
// the point moves past it at once, while the pump and the player still
// report on its chunks, and those reports never land on a message read
// after the stop.
TEST(NarrationProgress, AStopCountsEverythingReadSoFarAsHeardAndLaterMessagesAsUsual) {
  NarrationProgress progress(TailOffset::byte(0));
  progress.handedOn("seed", 0, true);
  progress.handedOn("a");
  progress.handedOn("b");
  progress.readEnded(TailOffset::byte(100));
  progress.chunkQueued("seed", "s0");
  progress.settled("seed");
  progress.chunkQueued("a", "a0");
  progress.chunkQueued("a", "a1");
  progress.chunkLeft("s0");
  progress.chunkLeft("a0");
  expectPoint(progress, {TailOffset::byte(0), "00", "a", 1}, "a half heard, b not begun");

  progress.cutAll();
  expectPoint(progress, {TailOffset::byte(100), "", "", 0}, "after the stop");
  EXPECT_FALSE(progress.point().primed);
  EXPECT_TRUE(progress.isCut("a"));
  EXPECT_TRUE(progress.isCut("b")) << "handed on, not begun: cut too";

  // A message read after the stop, while the pump still finishes a and b.
  progress.handedOn("c");
  progress.readEnded(TailOffset::byte(160));
  expectPoint(progress, {TailOffset::byte(100), "0", "c", 0}, "c pending");
  EXPECT_TRUE(progress.chunkLeft("a1")) << "the chunk the clear drops";
  progress.chunkLost("a");  // a chunk that failed before the stop reached the synthesis
  progress.settled("a");
  EXPECT_TRUE(progress.isCut("b"));
  progress.settled("b");
  EXPECT_FALSE(progress.isCut("c"));
  expectPoint(progress, {TailOffset::byte(100), "0", "c", 0}, "what came of a and b did not touch c");

  progress.chunkQueued("c", "c0");
  progress.chunkLeft("c0");
  expectPoint(progress, {TailOffset::byte(100), "0", "c", 1}, "c's first chunk");
  progress.settled("c");
  expectPoint(progress, {TailOffset::byte(160), "", "", 0}, "nothing pending");
  EXPECT_EQ(progress.keptCount(), 0u);
}

// The point names the message heard last: the newest, in the order they
// were handed on, that the player is done with (or that was passed over or
// cut short), never one only read or still playing; an earlier run's stands
// until one of this run's is heard, and the name outlives the message's
// place in the count.
TEST(NarrationProgress, ThePointNamesTheNewestMessageHeardNotTheNewestRead) {
  NarrationProgress progress(TailOffset::byte(0));
  EXPECT_EQ(progress.point().heard, "") << "none known";
  progress.heardBefore("earlier");
  progress.begin(TailOffset::byte(40));
  EXPECT_EQ(progress.point().heard, "earlier");

  progress.handedOn("seed", 0, true);
  progress.handedOn("a");
  progress.handedOn("b");
  progress.readEnded(TailOffset::byte(100));
  EXPECT_EQ(progress.point().heard, "earlier") << "read, nothing played";
  progress.chunkQueued("seed", "s0");
  progress.settled("seed");
  progress.chunkLeft("s0");
  EXPECT_EQ(progress.point().heard, "seed");
  progress.chunkQueued("a", "a0");
  progress.chunkLeft("a0");
  EXPECT_EQ(progress.point().heard, "seed") << "a is still being made";
  progress.settled("a");
  EXPECT_EQ(progress.point().heard, "a");
  progress.chunkQueued("b", "b0");
  EXPECT_EQ(progress.point().heard, "a") << "b queued, not played";

  // A message passed over after one still playing is the newer of the two.
  progress.passedOver("x");
  progress.readEnded(TailOffset::byte(160));
  EXPECT_EQ(progress.point().heard, "x");
  progress.settled("b");
  progress.chunkLeft("b0");
  EXPECT_EQ(progress.point().heard, "x");
  EXPECT_EQ(progress.keptCount(), 0u);
  progress.heardBefore("stale");
  EXPECT_EQ(progress.point().heard, "x") << "an earlier run's never replaces one heard here";

  // A stop counts what it cut short as heard.
  progress.handedOn("c");
  progress.readEnded(TailOffset::byte(220));
  EXPECT_EQ(progress.point().heard, "x");
  progress.cutAll();
  EXPECT_EQ(progress.point().heard, "c");
}

}  // namespace
}  // namespace murla
