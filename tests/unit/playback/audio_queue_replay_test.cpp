// History steps on the audio queue: a replay (a message played again, from
// the ring or made anew) goes before live narration, which loses nothing.
// Whatever steps come between, every live chunk of every session is played
// to its end once, in its order, and none is reported ended or dropped
// before that (what a session counts as heard); the live chunk a step cuts
// plays again from its start after the replay.
#include "tests/unit/playback/audio_queue_test_support.h"

#include <map>

namespace murla::queue_test {
namespace {

// What the listeners of the queue are told, by chunk name.
class Told final : public PlaybackListener {
 public:
  std::vector<std::string> played;  // ended at their end, in order
  std::vector<std::string> cut;     // ended before their end, or dropped
  std::vector<std::string> started;
  void chunkStarted(const PlaybackStatus& s) override {
    if (s.chunk) started.push_back(s.chunk->text);
  }
  void chunkEnded(const AudioChunk& c, bool finished, const PlaybackStatus&) override {
    (finished ? played : cut).push_back(c.text);
  }
  void chunkDropped(const AudioChunk& c) override { cut.push_back(c.text); }
};

class AudioQueueReplay : public PlaybackQueueTest {
 protected:
  // A chunk named `name` (its caption text), of `message` in `session`.
  AudioChunk chunk(const std::string& name, const std::string& session, const std::string& message, double seconds,
                   bool ephemeral = true) {
    AudioChunk c = chunkFor(tone("replay-" + std::to_string(++made_) + "-" + name + ".wav", seconds), session, ephemeral);
    c.text = name;
    c.messageId = message;
    return c;
  }
  AudioChunk live(const std::string& name, const std::string& session, const std::string& message) {
    return chunk(name, session, message, 0.4);
  }
  // A replay's chunk: a durable copy, as the ring keeps.
  AudioChunk replayed(const std::string& name, const std::string& message, const std::string& text = {}) {
    AudioChunk c = chunk(name, "a", message, 0.25, false);
    if (!text.empty()) c.text = text;
    return c;
  }

 private:
  int made_ = 0;
};

TEST_F(AudioQueueReplay, EveryLiveChunkIsPlayedWholeOnceInOrderWhateverStepsComeBetween) {
  // Steps run as the named chunk starts (its `n`-th start), once.
  struct Step {
    std::string at;
    int n = 1;
    std::function<void(AudioQueueReplay&, AudioQueue&)> run;
  };
  struct Case {
    std::string name;
    std::vector<AudioChunk> live;  // enqueued at the start, in order
    std::vector<Step> steps;
    std::vector<std::string> played;  // every chunk played to its end, in order
  };
  // Sessions a, b and c, each with its reply waiting; a's of two chunks.
  auto a = [this] { return live("a1.1", "a", "a1"); };
  auto a2 = [this] { return live("a1.2", "a", "a1"); };
  auto b = [this] { return live("b1", "b", "b1"); };
  auto c = [this] { return live("c1", "c", "c1"); };
  auto replay = [this](std::vector<std::string> names, std::int64_t start = 0) {
    return [this, names, start](AudioQueueReplay&, AudioQueue& q) {
      std::vector<AudioChunk> chunks;
      for (const auto& n : names) chunks.push_back(replayed(n, "p-" + n.substr(0, 1)));
      q.playReplay(chunks, start);
    };
  };
  auto toLive = [](AudioQueueReplay&, AudioQueue& q) { q.backToLive(); };

  const std::vector<Case> cases = {
      {"one session: a step back while its first chunk plays",
       {a(), a2()},
       {{"a1.1", 1, replay({"p1", "p2"})}},
       {"p1", "p2", "a1.1", "a1.2"}},
      {"two sessions: a step back on the second chunk, then further back",
       {a(), a2(), b()},
       {{"a1.2", 1, replay({"p1"})}, {"p1", 1, replay({"q1", "q2"})}},
       {"a1.1", "q1", "q2", "a1.2", "b1"}},
      {"two sessions: a replay from its second chunk, then back to live during it",
       {a(), a2(), b()},
       {{"a1.1", 1, replay({"p1", "p2", "p3"}, 1)}, {"p3", 1, toLive}},
       {"p2", "a1.1", "a1.2", "b1"}},
      {"three sessions: steps on each session's reply, a new live chunk arriving meanwhile",
       {a(), b(), c()},
       {{"b1", 1, replay({"p1"})},
        {"p1", 1, [this](AudioQueueReplay&, AudioQueue& q) { q.enqueue(live("c2", "c", "c2")); }},
        {"c1", 1, replay({"q1"})},
        {"q1", 1, toLive}},
       {"a1.1", "p1", "b1", "c1", "c2"}},
      {"back to live with nothing replayed: live plays on, uncut",
       {a(), b()},
       {{"a1.1", 1, toLive}},
       {"a1.1", "b1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto told = std::make_shared<Told>();
    queue->addListener(told);
    events.clear();
    std::map<std::string, int> starts;
    std::vector<Step> steps = tc.steps;
    queue->onChunkStart = [&](const AudioChunk& ch, std::int64_t, std::int64_t) {
      const int n = ++starts[ch.text];
      for (auto& step : steps) {
        if (step.run && step.at == ch.text && step.n == n) {
          // After the start is done, as a press comes.
          platform::postMain([this, run = std::exchange(step.run, nullptr)] { run(*this, *queue); });
        }
      }
    };
    std::vector<std::string> liveFiles;
    for (const auto& l : tc.live) {
      liveFiles.push_back(l.url);
      queue->enqueue(l);
    }
    // Played out, the steps that came after the last start run too.
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
      return !queue->currentChunk() && queue->queuedCount() == 0 && !events.empty() && events.back() == "idle";
    }));
    platform::runMainLoopFor(0.1, [] { return false; });

    EXPECT_EQ(told->played, tc.played) << "heard whole, in order";
    for (const auto& l : tc.live) {
      EXPECT_EQ(std::count(told->cut.begin(), told->cut.end(), l.text), 0)
          << l.text << " is never reported cut or dropped: its session would count it heard";
    }
    for (const auto& f : liveFiles) EXPECT_FALSE(std::filesystem::exists(f)) << "played, then its file went";
    queue->removeListener(told.get());
  }
}

// A cut live chunk's own copy in a replay of its message is not played as
// well: the chunk itself plays in its place, and shows its own place in its
// turn again.
TEST_F(AudioQueueReplay, TheCutChunkPlaysInsteadOfItsOwnCopy) {
  auto told = std::make_shared<Told>();
  queue->addListener(told);
  const AudioChunk first = live("a1.1", "a", "a1");
  const AudioChunk second = live("a1.2", "a", "a1");
  const AudioChunk other = live("b1", "b", "b1");
  bool stepped = false;
  std::vector<std::string> shown;
  queue->onChunkStart = [&](const AudioChunk& ch, std::int64_t i, std::int64_t n) {
    shown.push_back(ch.text + " " + std::to_string(i) + "/" + std::to_string(n));
    if (ch.text == "a1.2" && !std::exchange(stepped, true)) {
      platform::postMain([&] {
        queue->playReplay({replayed("copy1", "a1", "a1.1"), replayed("copy2", "a1", "a1.2")}, 0);
      });
    }
  };
  for (const auto& c : {first, second, other}) queue->enqueue(c);
  ASSERT_TRUE(runUntilIdle(60));
  EXPECT_EQ(told->played, (std::vector<std::string>{"a1.1", "a1.1", "a1.2", "b1"}))
      << "the first chunk's copy, then the cut chunk itself, once";
  EXPECT_EQ(shown, (std::vector<std::string>{"a1.1 1/1", "a1.2 2/2", "a1.1 1/1", "a1.2 2/2", "b1 1/1"}))
      << "the cut chunk shows its own place in its turn again";
  queue->removeListener(told.get());
}

// A message made anew: live narration waits, silent, until its first chunk
// comes, and goes on once it is made, after its last chunk.
TEST_F(AudioQueueReplay, LiveWaitsForAMessageMadeAnewAndGoesOnAfterIt) {
  auto told = std::make_shared<Told>();
  queue->addListener(told);
  queue->enqueue(live("a1.1", "a", "a1"));
  queue->enqueue(live("b1", "b", "b1"));
  ASSERT_TRUE(queue->currentChunk());
  queue->holdForReplay();
  EXPECT_FALSE(queue->currentChunk()) << "the cut chunk waits";
  events.clear();
  platform::runMainLoopFor(0.6, [] { return false; });
  EXPECT_TRUE(told->started == std::vector<std::string>{"a1.1"}) << "nothing live plays while the replay is made";
  queue->enqueueReplay(replayed("r1", "old"));
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return told->started.size() == 2; }));
  queue->enqueueReplay(replayed("r2", "old"));
  queue->replayMade();
  ASSERT_TRUE(runUntilIdle(60));
  EXPECT_EQ(told->played, (std::vector<std::string>{"r1", "r2", "a1.1", "b1"}));
  EXPECT_TRUE(told->cut.empty());

  // Back to live before anything of the replay came: live goes on at once.
  told->played.clear();
  queue->enqueue(live("a2.1", "a", "a2"));
  queue->holdForReplay();
  EXPECT_FALSE(queue->currentChunk());
  queue->backToLive();
  EXPECT_TRUE(queue->currentChunk()) << "the cut chunk plays again at once";
  ASSERT_TRUE(runUntilIdle(60));
  EXPECT_EQ(told->played, (std::vector<std::string>{"a2.1"}));
  EXPECT_TRUE(told->cut.empty());
  queue->removeListener(told.get());
}

}  // namespace
}  // namespace murla::queue_test
