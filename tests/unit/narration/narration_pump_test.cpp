// The narration pump's rules: deduplication by "sessionId:messageId", the
// mute gate, the ten-character floor and how pieces are handed on.
#include "narration/narration_pump.h"

#include "core/json.h"
#include "core/service_state.h"
#include "narration/text/text_cleaner.h"

#include <gtest/gtest.h>


#include <stdexcept>
#include <string>
#include <vector>

namespace murla {
namespace {

// A pump whose synthesis splits the text into two pieces and whose sinks and
// settings are recorded and controlled by the test.
struct Rig {
  // Read through the switches callback whenever the pump asks, so a test can flip it between two
  // ingests without building a new pump.
  bool muted = false;
  bool paused = false;
  int synthCalls = 0;
  // All the callbacks append to this one list, which is what lets a test compare the order across
  // synthesis, recording and queueing.
  std::vector<std::string> events;  // "record:<text>", "enqueue:<text>", "start:<sid>:<mid>"
  std::vector<AudioChunk> recorded;
  std::vector<AudioChunk> enqueued;
  // Declared after the fields its callbacks use, so those exist before it is built. The callbacks
  // hold this Rig's address, so a copied or moved Rig would leave them pointing at the old one.
  NarrationPump pump;

  Rig()
      : pump(
            [this](const std::string& text, const std::string&, const std::string& mid,
                   const NarrationPump::PieceCallback& onPiece) {
              ++synthCalls;
              // The half is counted in bytes: the 30-byte "This is a long enough message." is cut
              // at 15, giving "This is a long " and "enough message.". A text with multi-byte
              // characters could be cut inside one.
              const std::size_t half = text.size() / 2;
              // The callback's result is ignored here because the rig never sets cutShort; a
              // synthesis that can be cut has to look at it.
              onPiece(text.substr(0, half), "/tmp/" + mid + "-0.wav");
              // Piece 0 must already be queued before piece 1 exists.
              events.push_back("synth-between:" + std::to_string(enqueued.size()));
              onPiece(text.substr(half), "/tmp/" + mid + "-1.wav");
            },
            [this](const AudioChunk& c) {
              recorded.push_back(c);
              events.push_back("record:" + c.text);
            },
            [this](const AudioChunk& c) {
              enqueued.push_back(c);
              events.push_back("enqueue:" + c.text);
            },
            [this] { return NarrationPump::Switches{muted, paused}; }) {
    pump.onSynthesisStart = [this](const std::string& sid, const std::string& mid) {
      events.push_back("start:" + sid + ":" + mid);
    };
  }
};

TEST(NarrationPump, TwoPiecesInOrderWithTheirFields) {
  Rig rig;
  rig.pump.ingest("s1", "m1", "This is a long enough message.");
  ASSERT_EQ(rig.synthCalls, 1);
  // Each piece is recorded before it is queued, and "synth-between:1" shows that the first piece
  // had gone through both sinks before its callback returned to the synthesis.
  const std::vector<std::string> expected = {
      "start:s1:m1",           "record:This is a long ", "enqueue:This is a long ", "synth-between:1",
      "record:enough message.", "enqueue:enough message."};
  EXPECT_EQ(rig.events, expected);
  ASSERT_EQ(rig.enqueued.size(), 2u);
  EXPECT_EQ(rig.recorded, rig.enqueued);
  for (std::size_t i = 0; i < 2; ++i) {
    const AudioChunk& c = rig.enqueued[i];
    EXPECT_EQ(c.url, "/tmp/m1-" + std::to_string(i) + ".wav");
    EXPECT_EQ(c.title, "Claude");
    EXPECT_EQ(c.artist, "TTS");
    // The album line comes from the whole message, so both pieces carry the same one, unlike their
    // text.
    EXPECT_EQ(c.albumLine, "This is a long enough message.");
    EXPECT_EQ(c.sessionId, "s1");
    EXPECT_EQ(c.messageId, "m1");
    EXPECT_TRUE(c.ephemeral);
  }
}

TEST(NarrationPump, DeduplicatesBySessionAndMessage) {
  Rig rig;
  rig.pump.ingest("s1", "m1", "A message that is long enough.");
  rig.pump.ingest("s1", "m1", "A message that is long enough.");
  EXPECT_EQ(rig.synthCalls, 1);
  // Only the session differs, so this fails if the key is the message id alone.
  rig.pump.ingest("s2", "m1", "A message that is long enough.");  // other session: other key
  EXPECT_EQ(rig.synthCalls, 2);
}

TEST(NarrationPump, CleanedTextUnderTenCharactersIsDroppedForGood) {
  Rig rig;
  // "Tiny  not": nine characters once the markup and code span are gone.
  rig.pump.ingest("s", "short", "**Tiny** `code` not");
  EXPECT_EQ(rig.synthCalls, 0);
  // Dropping the short text still used up its key, so the same id stays silent even when it comes
  // back with enough text.
  rig.pump.ingest("s", "short", "Now this text is certainly long enough.");
  EXPECT_EQ(rig.synthCalls, 0);
  EXPECT_TRUE(rig.events.empty());

  // Emoji: many bytes each, one character each.
  rig.pump.ingest("s", "nine", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600");
  EXPECT_EQ(rig.synthCalls, 0);
  // Ten emoji are 40 bytes and pass, while the nine above are 36 bytes and do not: the floor
  // counts characters, since a byte count would have let both through.
  rig.pump.ingest("s", "ten", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600");
  EXPECT_EQ(rig.synthCalls, 1);
}

TEST(NarrationPump, MuteGatesButPauseDoesNot) {
  Rig rig;
  rig.muted = true;
  rig.pump.ingest("s", "m1", "Spoken while muted, never heard.");
  EXPECT_EQ(rig.synthCalls, 0);
  EXPECT_TRUE(rig.enqueued.empty());
  EXPECT_TRUE(rig.events.empty());
  rig.muted = false;
  // The key was remembered while muted, so unmuting does not bring back a message that arrived
  // during the mute.
  rig.pump.ingest("s", "m1", "Spoken while muted, never heard.");
  EXPECT_EQ(rig.synthCalls, 0);

  rig.paused = true;
  rig.pump.ingest("s", "m2", "Arrives while paused and is queued.");
  EXPECT_EQ(rig.synthCalls, 1);
  // One synthesis yields two pieces, and both are queued despite the pause.
  EXPECT_EQ(rig.enqueued.size(), 2u);
}

TEST(NarrationPump, AlbumLineIsFirst240Characters) {
  Rig rig;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\u00e9";  // two bytes each
  rig.pump.ingest("s", "m", text);
  ASSERT_FALSE(rig.enqueued.empty());
  // 240 characters of two bytes each are 480 bytes; cutting at 240 bytes would keep only 120 of
  // them.
  EXPECT_EQ(rig.enqueued.front().albumLine, text.substr(0, 480));
}

TEST(NarrationPump, ForgetsOnlyTheOldestAfter4096Keys) {
  Rig rig;
  rig.muted = true;  // remember keys without synthesising
  // The keys run from m0 to m4096, one more than the limit, so the last one pushes out m0 and 4096
  // remain.
  for (int i = 0; i < 4097; ++i) rig.pump.ingest("s", "m" + std::to_string(i), "Long enough message text.");
  EXPECT_EQ(rig.pump.rememberedCount(), 4096u);
  rig.muted = false;
  rig.pump.ingest("s", "m0", "Long enough message text.");  // forgotten: narrated again
  EXPECT_EQ(rig.synthCalls, 1);
  // Remembering m0 again pushed out m1; m2..m4096 are still known.
  rig.pump.ingest("s", "m2", "Long enough message text.");
  rig.pump.ingest("s", "m4096", "Long enough message text.");
  EXPECT_EQ(rig.synthCalls, 1);
  // m1 was the oldest key when m0 came back, so it was the one given up and is narrated again,
  // which brings the count to two.
  rig.pump.ingest("s", "m1", "Long enough message text.");
  EXPECT_EQ(rig.synthCalls, 2);
}

TEST(NarrationPump, NoPiecesMeansNothingQueuedAndKeyKept) {
  int calls = 0;
  int started = 0;
  std::vector<AudioChunk> queued;
  NarrationPump pump(
      [&](const std::string&, const std::string&, const std::string&, const NarrationPump::PieceCallback&) { ++calls; },
      [&](const AudioChunk& c) { queued.push_back(c); }, [&](const AudioChunk& c) { queued.push_back(c); },
      [] { return NarrationPump::Switches{}; });
  // The start is announced before the synthesis is known to yield anything, so it counts one even
  // though no piece follows.
  pump.onSynthesisStart = [&](const std::string&, const std::string&) { ++started; };
  pump.ingest("s", "m", "Synthesis of this fails silently.");
  // The key is kept after a synthesis without pieces, so the same message is not tried again.
  pump.ingest("s", "m", "Synthesis of this fails silently.");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(queued.empty());
}

TEST(NarrationPump, StateSwitchesAreAskedAtEveryMessage) {
  int calls = 0;
  ServiceState now;
  // The state is captured by reference and returned afresh at each call, so a change to it reaches
  // the pump without rebuilding it. Both sinks can stay empty because this synthesis hands on no
  // piece.
  NarrationPump pump(
      [&](const std::string&, const std::string&, const std::string&, const NarrationPump::PieceCallback&) { ++calls; },
      {}, {}, NarrationPump::stateSwitches([&now] { return now; }));
  now.muted = true;
  pump.ingest("s", "m1", "Muted through the shared settings.");
  EXPECT_EQ(calls, 0);
  now.muted = false;
  pump.ingest("s", "m2", "Heard once the settings unmute.");
  EXPECT_EQ(calls, 1);
  // An empty state source is refused when the switches are made, not at the first message that
  // would ask it.
  EXPECT_THROW(NarrationPump::stateSwitches({}), std::invalid_argument);
}

// A message an earlier run cut off resumes at its first unheard chunk: the
// synthesis is asked for the rest only, and cuts it into the same chunks the
// whole message had from there on.
TEST(NarrationPump, LeavesOutTheChunksHeardBeforeAndCutsTheRestAsTheWholeWasCut) {
  std::string longLine;
  for (int i = 0; i < 40; ++i) longLine += "Sentence number " + std::to_string(i) + " of a long line goes on. ";
  const std::string text = "The first line is spoken.\nThe second line follows it.\n" + longLine +
                           "\nThe last line ends the message.";
  // The expected chunks come from the cleaned text, because chunk numbers count pieces of what is
  // spoken, not of the raw message.
  const std::vector<std::string> whole = NarrationChunker::split(TextCleaner::cleanForSpeech(text));
  ASSERT_GT(whole.size(), 4u) << "the long line must be cut in several chunks";

  // Runs from the whole message (0) to one past the end. With six chunks, 0 to 5 must ask for the
  // rest, while 6 and 7 must ask for nothing.
  for (std::size_t first = 0; first <= whole.size() + 1; ++first) {
    std::vector<std::string> asked;
    int done = 0;
    // A new pump for each start, since one pump would take the second ingest of "s:m" for a
    // duplicate.
    NarrationPump pump(
        [&](const std::string& spoken, const std::string&, const std::string&, const NarrationPump::PieceCallback&) {
          asked.push_back(spoken);
        },
        {}, {}, [] { return NarrationPump::Switches{}; });
    pump.onMessageDone = [&](const std::string& sid, const std::string& mid) {
      EXPECT_EQ(sid + ":" + mid, "s:m");
      ++done;
    };
    pump.ingest("s", "m", text, first);
    // The message is reported done once even when no chunk is left to speak; otherwise whoever
    // waits for that report would keep it pending.
    EXPECT_EQ(done, 1) << first;
    if (first >= whole.size()) {
      EXPECT_TRUE(asked.empty()) << "nothing left to speak after chunk " << first;
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    const std::vector<std::string> rest(whole.begin() + static_cast<std::ptrdiff_t>(first), whole.end());
    // The rest is asked for as one text, so splitting it again must give the same boundaries. If
    // they moved, a resume count such as NarrationProgress keeps would point at the wrong chunk.
    EXPECT_EQ(NarrationChunker::split(asked[0]), rest) << "from chunk " << first;
  }
}

TEST(NarrationPump, APieceThatCouldNotBeMadeIsToldInItsPlaceAndNothingIsQueuedForIt) {
  std::vector<std::string> events;
  // An empty path is how the synthesis tells that a piece was not made. The recording sink is left
  // empty although two pieces are made, so the pump has to do without it.
  NarrationPump pump(
      [](const std::string&, const std::string&, const std::string&, const NarrationPump::PieceCallback& onPiece) {
        onPiece("made", "/tmp/p0.wav");
        onPiece("not made", "");
        onPiece("made again", "/tmp/p2.wav");
      },
      {}, [&](const AudioChunk& c) { events.push_back("queued:" + c.text); },
      [] { return NarrationPump::Switches{}; });
  pump.onPieceLost = [&](const std::string& sid, const std::string& mid) { events.push_back("lost:" + sid + ":" + mid); };
  pump.ingest("s", "m", "A message that is long enough.");
  // The loss is told between the two queued pieces, so a listener that counts chunks, as
  // NarrationProgress does with chunkLost, keeps the third piece at index 2.
  EXPECT_EQ(events, (std::vector<std::string>{"queued:made", "lost:s:m", "queued:made again"}));
}

TEST(NarrationPump, TellsWhenItIsDoneWithEachMessageItWasHandedButNotOnceStopped) {
  Rig rig;
  std::vector<std::string> done;
  rig.pump.onMessageDone = [&](const std::string&, const std::string& mid) {
    // Notes how many chunks were queued at the time of the report: "spoken@2" means that both
    // pieces had been handed on before it. The duplicate, the short and the muted message are
    // reported too, with the count unchanged.
    done.push_back(mid + "@" + std::to_string(rig.enqueued.size()));
  };
  rig.pump.ingest("s", "spoken", "A message that is long enough.");
  rig.pump.ingest("s", "spoken", "A message that is long enough.");
  rig.pump.ingest("s", "short", "short");
  rig.muted = true;
  rig.pump.ingest("s", "muted", "Arrives while narration is muted.");
  // After its last piece, whatever became of it.
  EXPECT_EQ(done, (std::vector<std::string>{"spoken@2", "spoken@2", "short@2", "muted@2"}));
  rig.pump.stop();
  // Unmuted again so that only the stop can account for the missing report.
  rig.muted = false;
  rig.pump.ingest("s", "late", "Arrives after the session stopped.");
  EXPECT_EQ(done.size(), 4u);
}

// A stop cuts the message the pump holds short: at whatever step the cut
// comes, nothing more of it is synthesised or handed on, the pump is still
// done with it, and it is never narrated again; the next message is as usual.
TEST(NarrationPump, AMessageCutShortYieldsNothingMoreAndTheNextIsNarrated) {
  struct Case {
    const char* when;
    // The number of pieces handed on before the cut.
    int cutAfterPieces;  // -1: before the synthesis begins
    std::size_t queued;
  };
  const Case cases[] = {{"before it begins", -1, 0}, {"after its first piece", 1, 1}, {"after two pieces", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    bool cut = false;
    int synthCalls = 0;
    // What the piece callback returned for each piece offered: false tells the synthesis to make
    // no more.
    std::vector<bool> taken;
    std::vector<std::string> queued, done;
    NarrationPump pump(
        [&](const std::string&, const std::string&, const std::string& mid, const NarrationPump::PieceCallback& onPiece) {
          ++synthCalls;
          for (int i = 0; i < 4; ++i) {
            // The cut comes just before piece i is offered. With cutAfterPieces 1, piece 0 is
            // queued, piece 1 is refused and the loop ends, leaving one queued.
            if (mid == "m" && i == c.cutAfterPieces) cut = true;
            taken.push_back(onPiece(mid + "-" + std::to_string(i), "/tmp/" + mid + "-" + std::to_string(i) + ".wav"));
            if (!taken.back()) return;
          }
        },
        {}, [&](const AudioChunk& chunk) { queued.push_back(chunk.text); },
        [] { return NarrationPump::Switches{}; });
    pump.cutShort = [&] { return cut; };
    pump.onMessageDone = [&](const std::string&, const std::string& mid) { done.push_back(mid); };
    // For the -1 case the cut already holds when the message arrives, so the synthesis must not be
    // called at all.
    cut = c.cutAfterPieces < 0;
    pump.ingest("s", "m", "A message that is long enough.");
    EXPECT_EQ(queued.size(), c.queued);
    EXPECT_EQ(synthCalls, c.cutAfterPieces < 0 ? 0 : 1);
    // Without a synthesis nothing was offered, and back() on an empty vector is undefined.
    if (c.cutAfterPieces >= 0) {
      EXPECT_EQ(taken.back(), false) << "the synthesis is told to stop";
    }
    EXPECT_EQ(done, std::vector<std::string>{"m"});

    // With the cut lifted, only the remembered key can keep the message from being narrated again.
    cut = false;
    pump.ingest("s", "m", "A message that is long enough.");
    EXPECT_EQ(queued.size(), c.queued) << "a message cut short is not narrated again";
    pump.ingest("s", "next", "The next reply, read after the stop.");
    // The cut in the synthesis applies to "m" alone, so all four pieces of this message are
    // queued.
    EXPECT_EQ(queued.size(), c.queued + 4);
    EXPECT_EQ(queued.back(), "next-3");
  }
}

// A pump without its switches would narrate through a mute: it is refused.
TEST(NarrationPump, RefusesToStartWithoutSettings) {
  // Both sinks are empty here as well, but the pumps above are built that way without complaint,
  // so it is the empty switches that are refused.
  EXPECT_THROW(NarrationPump([](const std::string&, const std::string&, const std::string&,
                                const NarrationPump::PieceCallback&) {},
                             {}, {}, {}),
               std::invalid_argument);
}

}  // namespace
}  // namespace murla
