// Previous, Next, scrub and back to live among one, two and three attached
// sessions, narrated as the program narrates them: whatever steps come
// between, every reply of every session is heard whole once, in its
// session's order (a chunk a step cut is heard again from its start, what
// waited is heard once the step's own audio ends or the cursor is back at
// live), and a reply not heard yet is never taken as heard, so a restart
// would narrate it. "Previous" is a reply already heard, of the session
// heard.
#include "app/composition/composition_root.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/playback_control.h"
#include "app/coordinator/session_rules.h"
#include "platform/audio_output.h"
#include "playback/audio_queue.h"
#include "playback/playback_events.h"
#include "speech/dormant/kokoro_engine.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"
#include "tests/unit/ready_engine.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace murla::app {
namespace {

using namespace coordinator_harness;

// Every chunk it is asked for is two seconds of silence.
class TwoSecondEngine final : public test_support::ReadyKokoroEngine {
 public:
  void synthesize(const std::string& text, const speech::SpeechConfig&, const speech::SynthesisSink& sink,
                  speech::Chunking, const speech::ChunkCallback& onChunk) override {
    const std::string path = sink.filePath.value_or("");
    constexpr std::int64_t bytes = 2 * 48000;  // 16-bit mono at 24 kHz
    writeFile(path, *speech::KokoroEngine::wavHeader(bytes, 24000) + std::string(bytes, '\0'));
    onChunk({path, text, 0});
  }
};

// What the listener hears: each chunk played to its end, in order ("(again)"
// for a replay of a message), and the live chunks ended early or dropped.
struct Heard : PlaybackListener {
  std::vector<std::string> whole;
  std::vector<std::string> liveCut;
  std::vector<std::string> started;
  static bool isLive(const AudioChunk& c) { return c.url.find("murla-narr-") != std::string::npos; }
  void chunkStarted(const PlaybackStatus& s) override {
    if (s.chunk) started.push_back(s.chunk->text + (isLive(*s.chunk) ? "" : " (again)"));
  }
  void chunkEnded(const AudioChunk& c, bool finished, const PlaybackStatus&) override {
    if (finished) whole.push_back(c.text + (isLive(c) ? "" : " (again)"));
    else if (isLive(c)) liveCut.push_back(c.text);
  }
  void chunkDropped(const AudioChunk& c) override {
    if (isLive(c)) liveCut.push_back(c.text);
  }
};

// Sessions a, b and c narrated into the engine above. Session a's
// transcript holds two answers before its attach: the older one is only on
// its transcript, the newer one is narrated at the attach.
struct Rig {
  std::shared_ptr<TwoSecondEngine> engine = std::make_shared<TwoSecondEngine>();
  std::shared_ptr<AppCoordinator> co;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::map<std::string, std::string> transcripts;  // by session letter

  static std::string id(char s) { return std::string("5e5510") + s + "0-0000-0000-0000-00000000000" + s; }
  static std::string cwd(char s) { return std::string("/work/steps-") + s; }

  explicit Rig(int sessions) {
    platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
    Harness h;
    h.configure = [this](CoordinatorParts& parts) {
      parts.narration = makeNarrationFactory(engine, nullptr, testQueues().tailReads);
      parts.oneShotEngine = engine;  // replays made anew
      parts.welcomeWasShown = [] { return true; };
    };
    co = h.make();
    co->start();
    co->queue()->addListener(heard);
    for (int n = 0; n < sessions; ++n) {
      const char s = static_cast<char>('a' + n);
      transcripts[std::string(1, s)] = claudeTranscript(cwd(s), id(s));
      std::string lines = R"({"type":"user","uuid":"u-)" + std::string(1, s) + R"(","message":{"role":"user","content":"Go."}})" "\n";
      if (s == 'a')
        lines += test_support::claudeLine("a-old", "The oldest answer of a.") +
                 test_support::claudeLine("a0", "The answer of a heard at the attach.");
      writeFile(transcripts[std::string(1, s)], lines);
      co->attachSessionLocal(id(s), cwd(s), "", "claude-code", "", "");
    }
  }
  ~Rig() {
    co->queue()->removeListener(heard.get());
    for (const auto& [s, path] : transcripts) co->detachSessionLocal(id(s[0]));
    co->_testFlushStateWrites();
  }

  void reply(char s, const std::string& uuid, const std::string& text) {
    std::ofstream(transcripts[std::string(1, s)], std::ios::binary | std::ios::app) << test_support::claudeLine(uuid, text);
  }
  bool waitStarted(const std::string& text, int times = 1) {
    return platform::runMainLoopFor(60, [&] { return std::count(heard->started.begin(), heard->started.end(), text) >= times; });
  }
  bool waitHeard(std::size_t count) {
    return platform::runMainLoopFor(120, [&] { return heard->whole.size() >= count; });
  }
  bool waitQueued(std::int64_t count) {
    return platform::runMainLoopFor(60, [&] { return co->queue()->queuedCount() >= count; });
  }
  // Past the point where Previous restarts the chunk rather than step back.
  bool waitPosition(double seconds) {
    return platform::runMainLoopFor(30, [&] {
      auto* player = co->queue()->current();
      return player && player->currentTime() > seconds;
    });
  }
  // Where a restart would take up session `s`'s narration, as the state
  // file holds it: the reply it would narrate next (empty: all heard).
  std::string nextAfterRestart(char s) {
    co->_testFlushStateWrites();
    for (const auto& listed : SessionRules::listedSessions(stateObject()))
      if (listed.request.id == id(s)) return listed.resume ? listed.resume->next : std::string("<no resume point>");
    return "<not listed>";
  }
};

const std::string kA1 = "The first part of a1.\nThe second part of a1.";

// Two sessions (the issue's order of events): a's reply of two chunks plays,
// b's reply waits; Previous twice (the first restarts the chunk, the second
// steps back to the answer of a heard before), then Next later. Nothing is
// taken as heard before it is, and every reply is heard whole once.
TEST(HistorySteps, TwoSessionsPreviousTwiceThenNextLoseNothing) {
  Rig rig(2);
  ASSERT_TRUE(rig.waitHeard(1)) << "a's answer narrated at the attach";
  rig.reply('a', "a1", kA1);
  ASSERT_TRUE(rig.waitStarted("The first part of a1."));
  ASSERT_TRUE(rig.waitQueued(1));
  rig.reply('b', "b1", "The reply of b.");
  ASSERT_TRUE(rig.waitQueued(2)) << "a1's second part and b's reply wait";

  ASSERT_TRUE(rig.waitPosition(1.6));
  rig.co->playback().skipBack();  // restarts the chunk
  rig.co->playback().skipBack();  // steps back to a0
  ASSERT_TRUE(rig.waitStarted("The answer of a heard at the attach. (again)"));
  EXPECT_EQ(rig.co->messageHistoryQueue()->cursorSessionId(), Rig::id('a')) << "the session heard";
  EXPECT_EQ(rig.nextAfterRestart('a'), "a1") << "a1 is not heard yet";
  EXPECT_EQ(rig.nextAfterRestart('b'), "b1") << "b1 is not heard yet";

  ASSERT_TRUE(rig.waitStarted("The second part of a1."));
  rig.co->playback().skipForward();
  ASSERT_TRUE(rig.waitHeard(5));
  platform::runMainLoopFor(0.5, [] { return false; });
  EXPECT_EQ(rig.heard->whole,
            (std::vector<std::string>{"The answer of a heard at the attach.",
                                      "The answer of a heard at the attach. (again)", "The first part of a1.",
                                      "The second part of a1.", "The reply of b."}));
  EXPECT_EQ(rig.heard->liveCut, std::vector<std::string>{});
  EXPECT_EQ(rig.nextAfterRestart('a'), "");
  EXPECT_EQ(rig.nextAfterRestart('b'), "");
}

// Steps that leave a replay unfinished: a scrub back to live, and Previous
// twice with no Next (among three sessions; the second step reaches an
// answer only the transcript holds, made anew). Each waiting reply is heard
// whole once, after what the steps play.
TEST(HistorySteps, AScrubToLiveAndPreviousTwiceAmongThreeSessionsLoseNothing) {
  struct Case {
    const char* name;
    int sessions;
    std::function<void(Rig&)> steps;  // while a1's first part plays, the others waiting
    std::vector<std::string> whole;   // after a0 heard at the attach
  };
  const std::vector<Case> cases = {
      {"two sessions: a step back, then a scrub to live during the replay", 2,
       [](Rig& rig) {
         rig.co->playback().skipBack();
         ASSERT_TRUE(rig.waitStarted("The answer of a heard at the attach. (again)"));
         rig.co->handleScrub(0);
       },
       {"The first part of a1.", "The second part of a1.", "The reply of b."}},
      {"three sessions: Previous twice, no Next", 3,
       [](Rig& rig) {
         rig.co->playback().skipBack();
         ASSERT_TRUE(rig.waitStarted("The answer of a heard at the attach. (again)"));
         rig.co->playback().skipBack();
       },
       {"The oldest answer of a. (again)", "The first part of a1.", "The second part of a1.", "The reply of b.",
        "The reply of c."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.sessions);
    ASSERT_TRUE(rig.waitHeard(1));
    rig.reply('a', "a1", kA1);
    ASSERT_TRUE(rig.waitStarted("The first part of a1."));
    ASSERT_TRUE(rig.waitQueued(1));
    rig.reply('b', "b1", "The reply of b.");
    ASSERT_TRUE(rig.waitQueued(2));
    if (c.sessions == 3) rig.reply('c', "c1", "The reply of c.");
    ASSERT_TRUE(rig.waitQueued(c.sessions));
    c.steps(rig);
    ASSERT_TRUE(rig.waitHeard(1 + c.whole.size()));
    platform::runMainLoopFor(0.5, [] { return false; });
    std::vector<std::string> expected = {"The answer of a heard at the attach."};
    expected.insert(expected.end(), c.whole.begin(), c.whole.end());
    EXPECT_EQ(rig.heard->whole, expected);
    EXPECT_EQ(rig.heard->liveCut, std::vector<std::string>{});
    for (char s = 'a'; s < 'a' + c.sessions; ++s) EXPECT_EQ(rig.nextAfterRestart(s), "") << s;
  }
}

// One session, three replies made while the first plays: Previous steps
// back to the answer heard before it, never to a reply still waiting; once
// back at live, Previous on the second reply replays the first, heard.
TEST(HistorySteps, PreviousIsAReplyAlreadyHeard) {
  Rig rig(1);
  ASSERT_TRUE(rig.waitHeard(1));
  rig.reply('a', "a1", kA1);
  ASSERT_TRUE(rig.waitStarted("The first part of a1."));
  rig.reply('a', "a2", "The second reply.");
  rig.reply('a', "a3", "The third reply.");
  ASSERT_TRUE(rig.waitQueued(3));
  rig.co->playback().skipBack();
  ASSERT_TRUE(rig.waitStarted("The answer of a heard at the attach. (again)"));
  EXPECT_EQ(rig.nextAfterRestart('a'), "a1");

  ASSERT_TRUE(rig.waitStarted("The second part of a1."));
  rig.co->playback().skipForward();  // back to live: a1 plays on
  EXPECT_FALSE(rig.co->messageHistoryQueue()->state().cursor.isHistory());
  ASSERT_TRUE(rig.waitStarted("The second reply."));
  rig.co->playback().skipBack();
  ASSERT_TRUE(rig.waitHeard(8));
  platform::runMainLoopFor(0.5, [] { return false; });
  EXPECT_EQ(rig.heard->whole,
            (std::vector<std::string>{"The answer of a heard at the attach.",
                                      "The answer of a heard at the attach. (again)", "The first part of a1.",
                                      "The second part of a1.", "The first part of a1. (again)",
                                      "The second part of a1. (again)", "The second reply.", "The third reply."}));
  EXPECT_EQ(rig.heard->liveCut, std::vector<std::string>{});
  EXPECT_EQ(rig.nextAfterRestart('a'), "");
}

}  // namespace
}  // namespace murla::app
