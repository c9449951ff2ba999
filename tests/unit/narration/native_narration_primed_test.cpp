// The message an attach narrates from before the cursor: looked up on the
// tailer's read queue while the main queue goes on, bounded to the transcript
// as it stood when reading began, and narrated once, before anything appended
// after the start, even an append that lands while it is still being read.
#include "narration/native_narration.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/tailer_fixtures.h"
#include "transcripts/claude_code.h"
#include "transcripts/session_history.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace murla {
namespace {

using namespace std::chrono_literals;

// Bounds for what normally takes milliseconds; reaching one fails the test.
constexpr double kWait = 20.0;
constexpr auto kGateLimit = 20s;

using transcripts::tailer_fixtures::appendFile;
using transcripts::tailer_fixtures::line;

// A session over a Claude Code transcript whose pump records the ids it is
// asked to speak, in order, and which counts every look at the transcript's
// path (each one comes with a pass asked for).
struct Narrated {
  std::vector<std::string> spoken;
  std::atomic<int> pathAsked{0};
  std::unique_ptr<NativeNarrationSession> session;

  explicit Narrated(const std::string& transcript) {
    NativeNarration::SessionParts parts;
    parts.readPool = transcripts::SessionTailer::makeReadPool();
    parts.sessionId = "primed-session";
    parts.reader = std::make_shared<transcripts::ClaudeCodeReader>();
    parts.pathProvider = [this, transcript] {
      ++pathAsked;
      return transcript;
    };
    parts.synth = [this](const std::string&, const std::string&, const std::string& mid,
                         const NarrationPump::PieceCallback& onPiece) {
      spoken.push_back(mid);
      onPiece("piece", "/nonexistent/" + mid + ".wav");
    };
    parts.recordLive = [](const AudioChunk&) {};
    parts.enqueue = [](const AudioChunk&) {};
    parts.settings = [] { return NarrationPump::Switches{}; };
    parts.dispatchToMain = false;  // the pump runs where it is handed a message: the order is the main queue's
    session = NativeNarration::makeSession(std::move(parts));
  }
};

// The lookup an attach makes, held at a gate: the newest assistant message
// the transcript held at the start cursor.
struct GatedLookup {
  explicit GatedLookup(std::string path) : transcript(std::move(path)) {}
  std::string transcript;
  std::promise<void> opening;
  std::shared_future<void> opened = opening.get_future().share();
  std::atomic<bool> entered{false};
  std::atomic<bool> onMain{false};
  std::atomic<bool> done{false};

  transcripts::PrimedLookup lookup() {
    return [this](const transcripts::TailOffset& start) -> std::optional<transcripts::PrimedMessage> {
      if (platform::isMainThread()) onMain = true;
      entered = true;
      EXPECT_EQ(opened.wait_for(kGateLimit), std::future_status::ready);
      transcripts::SessionHistory history(transcript, transcripts::HistorySource::ClaudeCode,
                                          transcripts::SessionHistory::defaultChunkBytes, start);
      auto newest = history.loadOlder(1);
      done = true;
      if (newest.empty()) return std::nullopt;
      return transcripts::PrimedMessage{newest.front().messageId, newest.front().text, 0};
    };
  }
};

TEST(NativeNarrationPrimed, TheLookupRunsOffTheMainQueueWhichTurnsMeanwhile) {
  const std::string transcript = platform::tempDir() + "narr-primed-free.jsonl";
  test_support::writeFile(transcript, line("u-old", "The newest message when the session was attached."));
  Narrated narrated(transcript);
  GatedLookup gated(transcript);
  narrated.session->start(gated.lookup());

  // The start returned with the lookup not done; the main queue runs tasks
  // posted after it while the lookup is held.
  EXPECT_FALSE(gated.done.load());
  int turned = 0;
  for (int i = 0; i < 3; ++i) platform::postMain([&turned] { ++turned; });
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return turned == 3 && gated.entered.load(); }));
  EXPECT_FALSE(gated.done.load());
  EXPECT_FALSE(gated.onMain.load()) << "the lookup ran on the main queue";
  EXPECT_TRUE(narrated.spoken.empty());

  gated.opening.set_value();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !narrated.spoken.empty(); }));
  EXPECT_EQ(narrated.spoken, std::vector<std::string>{"u-old"});
  narrated.session->stop();
  ::unlink(transcript.c_str());
}

// An assistant line appended while the lookup still reads: the lookup gives
// the message that was newest at the start (not the appended one), it is
// spoken first, and the appended one after it; each once.
TEST(NativeNarrationPrimed, AnAppendRacingTheLookupIsSpokenAfterTheSeedAndEachOnce) {
  const std::string transcript = platform::tempDir() + "narr-primed-race.jsonl";
  test_support::writeFile(transcript, line("u-older", "An older message, long enough to speak.") +
                                          line("u-old", "The newest message when the session was attached."));
  Narrated narrated(transcript);
  GatedLookup gated(transcript);
  narrated.session->start(gated.lookup());
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return gated.entered.load(); }));

  appendFile(transcript, line("u-new", "Appended while the seed was being read."));
  // The watch and the poll each ask for a pass when they look at the path:
  // two looks after the append, and a pass is waiting behind the lookup.
  const int looked = narrated.pathAsked.load();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return narrated.pathAsked.load() >= looked + 2; }));
  EXPECT_TRUE(narrated.spoken.empty()) << "a read overtook the seed";

  gated.opening.set_value();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return narrated.spoken.size() >= 2; }));
  narrated.session->tailer().tickNow();
  EXPECT_EQ(narrated.spoken, (std::vector<std::string>{"u-old", "u-new"}));
  narrated.session->stop();
  ::unlink(transcript.c_str());
}

// Stopped (detached) before the lookup answered: nothing of it is spoken.
TEST(NativeNarrationPrimed, ASessionStoppedBeforeTheLookupAnsweredSpeaksNothingOfIt) {
  const std::string transcript = platform::tempDir() + "narr-primed-stop.jsonl";
  test_support::writeFile(transcript, line("u-old", "The newest message when the session was attached."));
  Narrated narrated(transcript);
  GatedLookup gated(transcript);
  narrated.session->start(gated.lookup());
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return gated.entered.load(); }));
  narrated.session->stop();
  gated.opening.set_value();
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return gated.done.load(); }));
  // What the read queue hands back after the lookup is delivered by now.
  narrated.session->tailer().tickNow();
  EXPECT_TRUE(narrated.spoken.empty());
  ::unlink(transcript.c_str());
}

}  // namespace
}  // namespace murla
