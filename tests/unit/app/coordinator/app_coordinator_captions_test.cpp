// The caption window as the service drives it: "hide" and "show" on the
// control socket and the tray's row that shows it hold against the state
// tick, a line heard to its end lights
// its last word, a line the service cannot carry out is logged as refused,
// a replay made anew is captioned as narration speaks it, a message
// chosen while a replay is still being made is the only one heard, and a
// scrub past what has been read of the transcript plays what it named.
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/session_rules.h"
#include "captions/caption_window.h"
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "narration/text/text_cleaner.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "ports/menu.h"
#include "speech/dormant/kokoro_engine.h"
#include "tests/unit/app/coordinator/test_coordinator.h"
#include "tests/unit/ready_engine.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <semaphore>
#include <sstream>

namespace murla::app {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeState(const std::string& text) {
  fs::create_directories(fs::path(ServiceState::path()).parent_path());
  std::ofstream(ServiceState::path(), std::ios::binary) << text;
}

std::shared_ptr<AppCoordinator> makeCoordinator() {
  return testCoordinator(testParts(), "captions-test.sock");
}

void command(AppCoordinator& co, const char* json) { co._selftestDispatchIPC(Json::parse(json)); }

TEST(CoordinatorCaptions, SocketHideAndShowSetTheFlagSoTheTickKeepsThem) {
  struct Case {
    const char* state;  // before the command
    const char* cmd;
    bool visible;       // after the command and after the next tick
  };
  const Case cases[] = {
      {R"({"captions": true})", R"({"cmd":"hide","proto":1})", false},
      {R"({"captions": false})", R"({"cmd":"show","proto":1})", true},
      {R"({"captions": false})", R"({"cmd":"hide","proto":1})", false},
      {R"({"captions": true})", R"({"cmd":"show","proto":2})", true},
      {R"({})", R"({"cmd":"show","proto":1})", true},
  };
  auto co = makeCoordinator();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.cmd);
    writeState(c.state);
    co->applyState();
    command(*co, c.cmd);
    EXPECT_EQ(co->captions().isVisible(), c.visible);
    co->_testFlushStateWrites();
    EXPECT_EQ(ServiceState::read().captions, c.visible);
    co->applyState();
    EXPECT_EQ(co->captions().isVisible(), c.visible);
  }
  // Keys the service does not own survive the write.
  writeState(R"({"captions": true, "sessions": [{"id": "a", "cwd": "/p"}], "custom": 7})");
  command(*co, R"({"cmd":"hide","proto":1})");
  co->_testFlushStateWrites();
  const auto obj = json::parseObject(readFile(ServiceState::path()));
  ASSERT_TRUE(obj);
  EXPECT_EQ(json::getNumber(*obj, "custom"), 7.0);
  EXPECT_EQ((*obj)["sessions"].size(), 1u);
}

// Keeps the status menu's actions, so that a test can press its rows.
struct MenuRows : ports::MenuTarget {
  ports::MenuActions actions;
  void setActions(ports::MenuActions a) override { actions = std::move(a); }
  void reflect(const ports::MenuReflection&) override {}
  void setSynthesizing(bool) override {}
  void setPlaying(bool, bool) override {}
};

TEST(CoordinatorCaptions, TheTrayRowBringsTheWindowBackAndTheTickKeepsIt) {
  struct Case {
    const char* why;
    std::function<void(AppCoordinator&, MenuRows&)> putAway;
  };
  const Case cases[] = {
      {"closed with its close button",
       [](AppCoordinator& co, MenuRows&) { dynamic_cast<CaptionWindow&>(co.captions()).window()->close(); }},
      {"Captions turned off in the menu", [](AppCoordinator&, MenuRows& rows) { rows.actions.onToggleCaptions(); }},
      {"hidden on the socket", [](AppCoordinator& co, MenuRows&) { command(co, R"({"cmd":"hide","proto":1})"); }},
  };
  auto rows = std::make_shared<MenuRows>();
  CoordinatorParts parts = testParts();
  parts.menu = rows;
  auto co = testCoordinator(std::move(parts), "captions-row-test.sock");
  co->start();  // hands the menu its actions
  ASSERT_TRUE(rows->actions.onShowWindow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    writeState(R"({"captions": true})");
    co->applyState();
    ASSERT_TRUE(co->captions().isVisible());
    c.putAway(*co, *rows);
    co->applyState();
    ASSERT_FALSE(co->captions().isVisible());
    rows->actions.onShowWindow();
    EXPECT_TRUE(co->captions().isVisible());
    co->_testFlushStateWrites();
    EXPECT_TRUE(ServiceState::read().captions);
    // Ticks after the row leave it up.
    for (int tick = 0; tick < 3; ++tick) {
      co->applyState();
      EXPECT_TRUE(co->captions().isVisible()) << "tick " << tick;
    }
  }
}

TEST(CoordinatorCaptions, ALineHeardToItsEndLightsItsLastWord) {
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
  // 0.45 s of a tone: the last progress tick falls short of the end.
  std::string pcm;
  for (int n = 0; n < 10800; ++n) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * n / 24000.0));
    pcm += static_cast<char>(v & 0xff);
    pcm += static_cast<char>((v >> 8) & 0xff);
  }
  const auto header = speech::KokoroEngine::wavHeader(static_cast<std::int64_t>(pcm.size()), 24000);
  ASSERT_TRUE(header);
  const std::string wav = platform::tempDir() + "last-word.wav";
  std::ofstream(wav, std::ios::binary) << *header << pcm;

  auto co = makeCoordinator();
  co->start();
  const std::string text = "one two three four five six seven eight nine ten eleven twelve";
  command(*co, (R"({"cmd":"play","proto":1,"wav":")" + wav + R"(","text":")" + text + R"("})").c_str());
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return co->queue()->current() != nullptr; }));
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return co->queue()->current() == nullptr; }));

  const auto& model = dynamic_cast<CaptionWindow&>(co->captions()).viewModel();
  ASSERT_EQ(model.chunkText(), text);
  ASSERT_TRUE(model.activeWordRange().has_value());
  const TextRange word = *model.activeWordRange();
  EXPECT_EQ(text.substr(word.lower, word.upper - word.lower), "twelve");
}

TEST(CoordinatorCaptions, ALineTheServiceCannotCarryOutIsLoggedAsRefused) {
  auto co = makeCoordinator();
  command(*co, R"({"cmd":"skip","proto":1})");
  command(*co, R"({"cmd":"play","proto":1})");
  command(*co, R"({"cmd":"clear","proto":1})");
  auto sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  sink->flush();
  std::vector<Json> refused;
  std::istringstream lines(readFile(sink->filePath()));
  for (std::string line; std::getline(lines, line);) {
    auto obj = json::parseObject(line);
    if (obj && json::getString(*obj, "msg") == "ipc refused") refused.push_back((*obj)["input"]);
  }
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], Json({{"cmd", "skip"}, {"cause", "unknown command"}}));
  EXPECT_EQ(refused[1], Json({{"cmd", "play"}, {"cause", "missing or mistyped \"wav\""}}));
}

// Holds every synthesis until the test lets some through or opens it (or
// ends), then writes a second of silence.
class HeldEngine : public test_support::ReadyKokoroEngine {
 public:
  void open() {
    if (!opened_.exchange(true)) gate_.release(1 << 20);
  }
  // The next `n` syntheses go through; those after are held again.
  void pass(int n) { gate_.release(n); }
  void synthesize(const std::string& text, const speech::SpeechConfig&, const speech::SynthesisSink& sink,
                  speech::Chunking, const speech::ChunkCallback& onChunk) override {
    ++entered_;
    gate_.acquire();
    if (opened_) gate_.release();
    const std::string path = sink.filePath.value_or("");
    std::ofstream(path, std::ios::binary) << *speech::KokoroEngine::wavHeader(48000, 24000) << std::string(48000, '\0');
    {
      std::lock_guard lock(mutex_);
      written_.push_back(path);
    }
    onChunk({path, text, 0});
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int entered() const { return entered_; }

 private:
  std::atomic<int> entered_{0};
  std::mutex mutex_;
  std::vector<std::string> written_;
  std::counting_semaphore<(1 << 21)> gate_{0};
  std::atomic<bool> opened_{false};
};

struct SilentNarration : NarrationHandle {
  void start(transcripts::PrimedLookup) override {}
  void stop() override {}
};

// A started service whose one-shot engine (the one replays are made on) is
// held, and whose sessions narrate nothing by themselves. The engine is
// opened however the test ends: a held synthesis never outlasts it.
struct ReplayRig {
  std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
  std::shared_ptr<AppCoordinator> co;

  explicit ReplayRig(const char* socketName) {
    platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
    CoordinatorParts parts = testParts();
    parts.oneShotEngine = engine;
    parts.narration = [](NarrationArgs) -> std::unique_ptr<NarrationHandle> {
      return std::make_unique<SilentNarration>();
    };
    co = testCoordinator(std::move(parts), socketName);
    co->start();
  }
  ~ReplayRig() { engine->open(); }

  // Attaches a session of these replies, oldest first; those `heard` are
  // held as sound (as live narration leaves them). True once the timeline
  // holds them all: a scrub walks only what it holds, and the transcript's
  // pages are opened off the main queue.
  bool attach(const std::string& id, const std::vector<std::pair<std::string, std::string>>& replies,
              const std::vector<std::string>& heard) {
    const std::string cwd = "/work/" + id.substr(id.size() - 4);
    const std::string transcript = SessionRules::derivedTranscript(platform::homeDir(), cwd, id);
    fs::create_directories(fs::path(transcript).parent_path());
    std::ofstream out(transcript, std::ios::binary);
    for (const auto& [message, text] : replies) out << test_support::claudeLine(message, text);
    out.close();
    co->attachSessionLocal(id, cwd, "", "claude-code", "", "");
    for (const auto& [message, text] : replies) {
      if (std::find(heard.begin(), heard.end(), message) == heard.end()) continue;
      const std::string wav = platform::tempDir() + "replay-" + id.substr(id.size() - 4) + "-" + message + ".wav";
      std::ofstream(wav, std::ios::binary) << *speech::KokoroEngine::wavHeader(4800, 24000) << std::string(4800, '\0');
      co->messageHistoryQueue()->recordLive(AudioChunk{wav, text, "Claude", "TTS", "", id, message, true});
    }
    return platform::runMainLoopFor(30, [&] {
      return co->messageHistoryQueue()->liveTimelineCounts().totalMessages >= static_cast<std::int64_t>(replies.size());
    });
  }
};

// A message no longer held as sound (here: narrated before this run) is
// made anew when the user steps back to it. While it is made, the caption
// shows what will be heard first, cleaned as narration cleans it, never the
// Markdown as written; then each chunk as narration cuts it, as it plays.
TEST(CoordinatorCaptions, AReplayMadeAnewIsCaptionedAsNarrationSpeaksIt) {
  ReplayRig rig("captions-replay-test.sock");
  auto& co = rig.co;
  const std::string reply =
      "All done. The entire **spotter-4te** epic is complete.\n\n## Summary\n\n**Completed tasks:**\n"
      "1. Added `parseArrayTail` (see [the notes](https://example.com/notes)).\n\n```sh\nmake test\n```\n";
  // The newest reply is heard live; the one before it is a step back.
  ASSERT_TRUE(rig.attach("7e91a000-0000-0000-0000-000000000001",
                         {{"m1", reply}, {"m2", "The newest reply, heard live."}}, {"m2"}));
  co->handleScrub(1);

  const auto& model = dynamic_cast<CaptionWindow&>(co->captions()).viewModel();
  const std::string first = "All done. The entire spotter-4te epic is complete.";
  EXPECT_TRUE(platform::runMainLoopFor(30, [&] { return model.chunkText() == first; })) << model.chunkText();
  rig.engine->open();
  const std::vector<std::string> chunks = NarrationChunker::split(TextCleaner::cleanForSpeech(reply));
  ASSERT_GE(chunks.size(), 4u);
  std::vector<std::string> shown;  // while playing, each change in turn
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] {
    if (model.status() == ports::NarrationStatus::playing() && (shown.empty() || shown.back() != model.chunkText()))
      shown.push_back(model.chunkText());
    return shown.size() >= chunks.size();
  }));
  EXPECT_EQ(shown, chunks);
  co->handleScrub(0);  // back to live: nothing more of the replay plays
}

// Hears which messages' chunks start playing.
struct PlayedMessages : PlaybackListener {
  std::vector<std::string> ids;
  void chunkStarted(const PlaybackStatus& status) override {
    if (status.chunk) ids.push_back(status.chunk->messageId);
  }
};

// A step back to a message no longer held as sound starts making it anew;
// while that synthesis is held, the user steps forward to a message still
// held as sound. Once the synthesis comes back, only the chosen message is
// heard: the older choice adds nothing after it.
TEST(CoordinatorCaptions, AMessageChosenWhileAReplayIsMadeIsTheOnlyOneHeard) {
  ReplayRig rig("captions-replay-race-test.sock");
  auto& co = rig.co;
  auto& engine = rig.engine;
  auto played = std::make_shared<PlayedMessages>();
  co->queue()->addListener(played);
  ASSERT_TRUE(rig.attach("7e91a000-0000-0000-0000-000000000002",
                         {{"m1", "An older reply, no longer held as sound. It has two sentences."},
                          {"m2", "The reply before the newest, heard live."},
                          {"m3", "The newest reply, heard live."}},
                         {"m2", "m3"}));
  ASSERT_FALSE(co->messageHistoryQueue()->chunkProvider()->cachedChunks("m1"));
  ASSERT_TRUE(co->messageHistoryQueue()->chunkProvider()->cachedChunks("m2"));

  co->handleScrub(2);  // m1: made anew, held in the engine
  ASSERT_EQ(co->messageHistoryQueue()->currentMessageRef()->messageId, "m1");
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return engine->entered() > 0; }));
  co->playback().skipForward();  // m2: held as sound
  ASSERT_EQ(co->messageHistoryQueue()->currentMessageRef()->messageId, "m2");
  engine->open();
  // The held synthesis ends with its file dropped when superseded, or with
  // its chunk played when not.
  auto ended = [&] {
    const auto files = engine->written();
    const bool dropped = !files.empty() && !fs::exists(files.front());
    return dropped || std::find(played->ids.begin(), played->ids.end(), "m1") != played->ids.end();
  };
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
    return ended() && !played->ids.empty() && co->queue()->current() == nullptr && co->queue()->queuedCount() == 0;
  }));
  EXPECT_EQ(played->ids, std::vector<std::string>{"m2"});
  co->queue()->removeListener(played.get());
  co->handleScrub(0);
}

// A restart: the session an earlier run narrated to its end is resumed
// with nothing left to say, so nothing has played in this run. The media
// key's Previous and the socket's scrub still reach its earlier replies:
// each is made anew and played, as a message of that session.
TEST(CoordinatorCaptions, AfterARestartPreviousAndScrubReachTheResumedSessionsReplies) {
  const std::string id = "7e91a000-0000-0000-0000-000000000003";
  const std::string cwd = "/work/0003";
  const std::string transcript = SessionRules::derivedTranscript(platform::homeDir(), cwd, id);
  fs::create_directories(fs::path(transcript).parent_path());
  {
    std::ofstream out(transcript, std::ios::binary);
    out << test_support::claudeLine("m1", "The oldest reply, about the parser.")
        << test_support::claudeLine("m2", "The reply before the newest, about the tests.")
        << test_support::claudeLine("m3", "The newest reply, about the release.");
  }
  const auto size = static_cast<std::int64_t>(fs::file_size(transcript));
  writeState(Json{{"sessions", Json::array({{{"id", id},
                                              {"cwd", cwd},
                                              {"transcript", transcript},
                                              {"source", "claude-code"},
                                              {"offset", size}}})}}
                 .dump());

  ReplayRig rig("captions-restart-test.sock");  // its start resumes the listed session
  auto& co = rig.co;
  rig.engine->open();
  struct Started : PlaybackListener {
    std::vector<std::string> chunks;  // "session/message"
    void chunkStarted(const PlaybackStatus& status) override {
      if (status.chunk) chunks.push_back(status.chunk->sessionId + "/" + status.chunk->messageId);
    }
  };
  auto started = std::make_shared<Started>();
  co->queue()->addListener(started);
  ASSERT_TRUE(platform::runMainLoopFor(
      30, [&] { return co->messageHistoryQueue()->liveTimelineCounts().totalMessages >= 3; }));
  ASSERT_TRUE(started->chunks.empty()) << "nothing is left to say after the restart";

  // A failure ends the test at once: the waits after it could only time out.
  ASSERT_EQ(co->_selftestFireRemoteCommand(MediaKey::previous),
            static_cast<int>(platform::RemoteCommandStatus::success));
  ASSERT_TRUE(platform::runMainLoopFor(15, [&] { return started->chunks.size() >= 1; }));
  co->handleScrub(2);
  ASSERT_TRUE(platform::runMainLoopFor(15, [&] { return started->chunks.size() >= 2; }));
  co->handleScrub(1);
  ASSERT_TRUE(platform::runMainLoopFor(15, [&] { return started->chunks.size() >= 3; }));
  EXPECT_EQ(started->chunks, (std::vector<std::string>{id + "/m2", id + "/m1", id + "/m2"}));
  EXPECT_EQ(rig.engine->written().size(), 2u) << "m2 and m1 made anew once each; m2 again from the ring";
  co->queue()->removeListener(started.get());
  co->handleScrub(0);
}

// A scrub straight to a reply beyond what has been read of the transcript
// (its first page is read when it is attached): the reading is not done on
// the main queue, so the scrub waits for it and then plays the reply it
// named, never the oldest one read so far.
TEST(CoordinatorCaptions, AScrubPastWhatIsReadPlaysTheReplyItNamesOnceRead) {
  ReplayRig rig("captions-scrub-deep-test.sock");
  auto& co = rig.co;
  auto played = std::make_shared<PlayedMessages>();
  co->queue()->addListener(played);
  std::vector<std::pair<std::string, std::string>> replies;
  for (int n = 1; n <= 40; ++n)
    replies.emplace_back("m" + std::to_string(n), "Reply number " + std::to_string(n) + " goes over the parser.");
  ASSERT_TRUE(rig.attach("7e91a000-0000-0000-0000-000000000009", replies, {}));
  rig.engine->open();

  co->handleScrub(30);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !played->ids.empty(); }));
  EXPECT_EQ(played->ids.front(), "m10");
  EXPECT_EQ(co->messageHistoryQueue()->state().cursor, HistoryCursor::history(30, 40));
  co->queue()->removeListener(played.get());
  co->handleScrub(0);
}

// Three paragraphs, each a chunk of its own as narration cuts it.
const std::string kThreeChunks =
    "The first part of an older reply, no longer held as sound, goes over the parser and how it reads the "
    "socket's header line by line until the blank line that ends it. It keeps what it read in a buffer of "
    "its own, grows that buffer as the lines come, and hands the whole header on once it is complete, so "
    "that nothing downstream ever sees half of one.\n\n"
    "The second part goes over the cache: it is rebuilt only when a file it was made from changes, and the "
    "check compares the size and the time of each file against what the cache recorded when it was made. A "
    "file that changed in place within the same second is caught by its size, or by the next build at the "
    "latest, which reads everything again.\n\n"
    "The third part says the tests pass now: the flaky one waited on a socket that was not there yet, and it "
    "waits for the socket to accept before it writes. The others were fine as they were and stay as they "
    "were; only the one test changed, and only in how long it waits and for what it waits.";

// A replay made anew is superseded by whatever the user chooses next, on
// every road a choice takes (the held-as-sound one is above): the queue
// replaced from the ring, when a press comes while the replay's second chunk
// plays and a new live message has moved the cursor onto one held as
// sound; and the step forward to live (what the history answers when no
// message stands there). The replay's chunk still being made when the
// choice comes is never heard after it.
TEST(CoordinatorCaptions, AReplayStillBeingMadeGivesWayToTheQueueReplacedOrLive) {
  struct Case {
    const char* road;
    std::vector<std::string> heardAfter;  // the messages heard once the choice is made
  };
  const Case cases[] = {{"the queue replaced from the ring", {"m2"}}, {"stepping forward to live", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const bool fromRing = c.heardAfter.size() == 1;
    ReplayRig rig(fromRing ? "captions-replay-ring-test.sock" : "captions-replay-live-test.sock");
    auto& co = rig.co;
    auto& engine = rig.engine;
    const std::string id = fromRing ? "7e91a000-0000-0000-0000-000000000003" : "7e91a000-0000-0000-0000-000000000004";
    ASSERT_GE(NarrationChunker::split(TextCleaner::cleanForSpeech(kThreeChunks)).size(), 3u);
    ASSERT_TRUE(rig.attach(id, {{"m1", kThreeChunks}, {"m2", "The reply before the newest, heard live."},
                                {"m3", "The newest reply, heard live."}},
                           {"m2", "m3"}));
    auto played = std::make_shared<PlayedMessages>();
    co->queue()->addListener(played);
    co->handleScrub(2);  // m1: made anew, a chunk at a time
    ASSERT_EQ(co->messageHistoryQueue()->currentMessageRef()->messageId, "m1");
    engine->pass(2);
    // Its second chunk has started; the third is held in the engine.
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
      return std::count(played->ids.begin(), played->ids.end(), "m1") == 2 && engine->entered() >= 3;
    }));
    const std::size_t before = played->ids.size();
    if (fromRing) {
      // A new live message: the cursor, as many messages back as before,
      // now stands on m2, which the ring holds.
      const std::string wav = platform::tempDir() + "replay-ring-m4.wav";
      std::ofstream(wav, std::ios::binary) << *speech::KokoroEngine::wavHeader(4800, 24000) << std::string(4800, '\0');
      co->messageHistoryQueue()->recordLive(AudioChunk{wav, "A new live reply.", "Claude", "TTS", "", id, "m4", true});
      ASSERT_EQ(co->messageHistoryQueue()->currentMessageRef()->messageId, "m2");
      const SkipOutcome press = co->messageHistoryQueue()->smartPrevious();
      ASSERT_EQ(press.kind, SkipOutcome::Kind::replaceQueue);
      co->playback().applySkipOutcome(press);
    } else {
      co->playback().applySkipOutcome(SkipOutcome::resumeLive());
    }
    engine->open();
    // The held chunk ends with its file dropped when superseded, or played
    // when not; then nothing more plays.
    auto ended = [&] {
      const auto files = engine->written();
      const bool dropped = files.size() >= 3 && !fs::exists(files[2]);
      return dropped || std::count(played->ids.begin() + static_cast<std::ptrdiff_t>(before), played->ids.end(), "m1") > 0;
    };
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
      return ended() && played->ids.size() >= before + c.heardAfter.size() && co->queue()->current() == nullptr &&
             co->queue()->queuedCount() == 0;
    }));
    EXPECT_EQ(std::vector<std::string>(played->ids.begin() + static_cast<std::ptrdiff_t>(before), played->ids.end()),
              c.heardAfter);
    co->queue()->removeListener(played.get());
    co->handleScrub(0);
  }
}

}  // namespace
}  // namespace murla::app
