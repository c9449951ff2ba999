// The sessions an earlier run narrated, as a new run finds them in the state
// file: each is followed again from where its narration stopped, an entry
// whose transcript is gone is removed with a log line, an attach of a listed
// session that nothing follows starts it, the menu shows as narrated only
// what something follows, and where each session stands reaches the file.
// What the player tells the sessions: a chunk is heard once it ends, and a
// stop, however asked, ends what every session has read so far.
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/attached_sessions.h"
#include "app/coordinator/session_rules.h"
#include "core/json.h"
#include "core/service_state.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/ring_cache.h"
#include "speech/dormant/kokoro_engine.h"
#include "speech/speech_engine.h"
#include "tests/unit/app/coordinator/scratch_files.h"
#include "tests/unit/app/coordinator/test_coordinator.h"
#include "tests/unit/memory_state_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

namespace murla::app {
namespace {

using scratch_files::home;
using scratch_files::logText;
using scratch_files::stateObject;
using scratch_files::writeFile;

// What each narration the coordinator made was given, and what it was told.
struct Made {
  std::string source;
  std::optional<transcripts::ResumePoint> resume;
  std::vector<std::string> primed;  // "id@chunks"
  std::vector<std::string> left;    // chunk paths counted as heard
  std::vector<std::string> told;    // "cut", and "left" for each chunk, in order
  int starts = 0;
  NarrationArgs args;
};

struct Recorded : NarrationHandle {
  std::shared_ptr<Made> made;
  // The lookup runs here, as the read queue would run it, with the
  // transcript's end for the start cursor.
  void start(transcripts::PrimedLookup primed) override {
    ++made->starts;
    if (!primed) return;
    std::error_code ec;
    const auto end = std::filesystem::file_size(made->args.transcript, ec);
    if (auto found = primed(transcripts::TailOffset::byte(ec ? 0 : static_cast<std::int64_t>(end))))
      made->primed.push_back(found->messageId + "@" + std::to_string(found->chunksHeard));
  }
  void stop() override {}
  void chunkLeftQueue(const std::string& url) override {
    made->left.push_back(url);
    made->told.push_back("left");
  }
  void cutShort() override { made->told.push_back("cut"); }
};

struct MenuRecorder : ports::MenuTarget {
  std::vector<std::string> narrated;
  ports::MenuActions actions;
  void setActions(ports::MenuActions a) override { actions = std::move(a); }
  void reflect(const ports::MenuReflection& r) override {
    narrated.clear();
    for (const auto& s : r.sessions) narrated.push_back(s.id);
  }
  void setSynthesizing(bool) override {}
  void setPlaying(bool, bool) override {}
};

// The one-shot engine, counting the runs cancelled; it speaks nothing.
struct CancelCounter : speech::SpeechEngine {
  std::atomic<int> cancels{0};
  const speech::EngineDescriptor& descriptor() const override { return descriptor_; }
  speech::Readiness readiness() const override { return speech::Readiness::ready(); }
  void cancelCurrent() override { ++cancels; }
  void synthesize(const std::string&, const speech::SpeechConfig&, const speech::SynthesisSink&, speech::Chunking,
                  const speech::ChunkCallback&) override {
    throw speech::SynthError::synthesisFailed("speaks nothing");
  }
  speech::EngineDescriptor descriptor_{"kokoro", speech::VoiceID::Namespace::kokoro, true};
};

struct Harness {
  std::map<std::string, std::shared_ptr<Made>> made;
  std::shared_ptr<MenuRecorder> menu = std::make_shared<MenuRecorder>();
  std::shared_ptr<CancelCounter> oneShot = std::make_shared<CancelCounter>();
  std::shared_ptr<StateStore> state;  // unset: the state file

  std::shared_ptr<AppCoordinator> make() {
    CoordinatorParts parts = testParts();
    parts.menu = menu;
    if (state) parts.stateFile = std::make_shared<StateFile>(state);
    parts.oneShotEngine = oneShot;
    parts.narration = [this](NarrationArgs args) -> std::unique_ptr<NarrationHandle> {
      auto m = std::make_shared<Made>();
      m->source = args.source;
      m->resume = args.resume;
      m->args = args;
      made[args.sessionId] = m;
      auto handle = std::make_unique<Recorded>();
      handle->made = m;
      return handle;
    };
    return testCoordinator(std::move(parts), "resume.sock");
  }
};

std::string assistantLine(const std::string& id, const std::string& text) {
  return Json{{"type", "assistant"},
              {"uuid", id},
              {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
             .dump() +
         "\n";
}

const char* kPending = R"({"from": 12, "kind": "byte", "spoken": "10", "next": "u-2", "nextChunks": 3,
                          "primed": {"id": "u-1", "chunks": 1}})";

TEST(CoordinatorResume, ListedSessionsAreFollowedAgainFromWhereTheyStoppedAndGoneOnesAreRemoved) {
  const std::string kept = SessionRules::derivedTranscript(home(), "/work/kept", "kept-1");
  writeFile(kept, assistantLine("u-1", "The message narrated at attach, cut short.") +
                      assistantLine("u-2", "Read, not heard."));
  const std::string codex = home() + "/codex/rollout-codex-2.jsonl";
  writeFile(codex, "");
  const std::string gone = home() + "/codex/rollout-gone.jsonl";
  const Json state = {
      {"keep", "me"},
      {"sessions", Json::array({
                       {{"id", "kept-1"}, {"cwd", "/work/kept"}, {"transcript", kept}, {"source", "claude-code"},
                        {"offset", 200}, {SessionRules::kResumeKey, *json::parse(kPending)}},
                       {{"id", "gone-1"}, {"cwd", "/work/gone"}, {"transcript", gone}, {"source", "codex"},
                        {"offset", 10}},
                       {{"id", "codex-2"}, {"cwd", ""}, {"transcript", codex}, {"source", "codex"}, {"offset", 7}},
                       {{"id", "bad-3"}, {"cwd", ""}, {"transcript", codex}, {"source", "nonsense"}},
                   })}};
  writeFile(ServiceState::path(), state.dump());

  Harness h;
  auto co = h.make();
  ASSERT_TRUE(resumeListedAndWait(*co));

  EXPECT_EQ(co->activeNativeTailerCount(), 2u);
  ASSERT_TRUE(h.made.count("kept-1"));
  ASSERT_TRUE(h.made.count("codex-2"));
  EXPECT_EQ(h.made["kept-1"]->resume, transcripts::ResumePoint::fromJson(*json::parse(kPending)));
  EXPECT_EQ(h.made["kept-1"]->primed, std::vector<std::string>{"u-1@1"}) << "the seed cut short, found again";
  EXPECT_EQ(h.made["kept-1"]->starts, 1);
  // Only a bare offset: whatever follows it came while nothing read.
  EXPECT_EQ(h.made["codex-2"]->resume, transcripts::ResumePoint::after(7));
  EXPECT_TRUE(h.made["codex-2"]->primed.empty()) << "nothing is narrated at attach on a resume";

  co->_testFlushStateWrites();
  const Json after = stateObject();
  std::vector<std::string> ids;
  for (const auto& e : *json::getArray(after, "sessions")) ids.push_back(json::getString(e, "id").value_or(""));
  EXPECT_EQ(ids, (std::vector<std::string>{"kept-1", "codex-2", "bad-3"}))
      << "only the entry whose transcript is gone goes; one the service cannot follow stays for its writer";
  EXPECT_EQ(json::getString(after, "keep"), "me");
  const std::string log = logText();
  EXPECT_NE(log.find("resume: transcripts gone; session entries removed"), std::string::npos) << log;
  EXPECT_NE(log.find("resume: session entry not followed"), std::string::npos) << log;

  // The menu counts the sessions something follows, not every entry.
  co->applyState();
  EXPECT_EQ(h.menu->narrated, (std::vector<std::string>{"kept-1", "codex-2"}));
}

// The state file's writes' queue held from here until letGo(), or the end
// of the scope whatever the test's outcome.
class HeldWrites {
 public:
  explicit HeldWrites(AppCoordinator& co) { co.stateFile().onWriteQueue([opened = opened_] { opened.wait(); }); }
  ~HeldWrites() { letGo(); }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;
  void letGo() {
    if (!letGo_) open_.set_value();
    letGo_ = true;
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  bool letGo_ = false;
};

// A thousand entries whose transcripts are gone (the agents remove old
// ones) go in one write, made off the main queue; the others stay. The main
// queue's call neither reads the file nor looks at a transcript: that is
// done on the writes' queue, after the call has returned (here, once the
// queue is let go), so a transcript written in between is found there.
TEST(CoordinatorResume, GoneEntriesAreRemovedInOneWriteAndLookedForOffTheMainQueue) {
  const std::string kept = SessionRules::derivedTranscript(home(), "/work/kept", "kept-1");
  writeFile(kept, assistantLine("u-1", "Still here."));
  const std::string late = SessionRules::derivedTranscript(home(), "/work/late", "late-1");
  std::filesystem::remove(late);
  Json sessions = Json::array();
  for (int i = 0; i < 1000; ++i)
    sessions.push_back({{"id", "gone-" + std::to_string(i)},
                        {"cwd", "/work/gone"},
                        {"transcript", home() + "/codex/rollout-gone-" + std::to_string(i) + ".jsonl"},
                        {"source", "codex"},
                        {"offset", 10}});
  sessions.push_back({{"id", "kept-1"}, {"cwd", "/work/kept"}, {"transcript", kept}, {"source", "claude-code"}});
  sessions.push_back({{"id", "late-1"}, {"cwd", "/work/late"}, {"transcript", late}, {"source", "claude-code"}});
  auto store = std::make_shared<test_support::MemoryStateStore>(Json{{"keep", "me"}, {"sessions", sessions}});
  // Counted where the store (kept by the coordinator's parts) may outlive the test.
  auto writesOnMain = std::make_shared<std::atomic<int>>(0);
  auto readingsOnMain = std::make_shared<std::atomic<int>>(0);
  store->onWrite = [writesOnMain](const Json&) {
    if (platform::isMainThread()) ++*writesOnMain;
  };
  store->onReading = [readingsOnMain] {
    if (platform::isMainThread()) ++*readingsOnMain;
  };
  Harness h;
  h.state = store;
  auto co = h.make();

  // Held until the call has returned.
  HeldWrites gate(*co);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const int readingsBefore = *readingsOnMain;
  co->sessions().resumeListed([done] { *done = true; });
  EXPECT_EQ(*readingsOnMain, readingsBefore) << "the main queue's call read the state file";
  EXPECT_EQ(co->activeNativeTailerCount(), 0u);
  writeFile(late, assistantLine("u-2", "Written after the call returned."));
  gate.letGo();
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return done->load(); }));

  EXPECT_EQ(co->activeNativeTailerCount(), 2u);
  EXPECT_TRUE(co->sessions().isFollowed("late-1")) << "its transcript was looked for on the main queue, before it came";
  EXPECT_EQ(co->currentAttachedIds(), (std::set<std::string>{"kept-1", "late-1"})) << "the model has them gone at once";
  co->_testFlushStateWrites();
  EXPECT_EQ(store->writes(), 1);
  EXPECT_EQ(*writesOnMain, 0) << "written on the main queue";
  const Json after = store->object();
  ASSERT_EQ(after["sessions"].size(), 2u);
  EXPECT_EQ(json::getString(after["sessions"][0], "id"), "kept-1");
  EXPECT_EQ(json::getString(after["sessions"][1], "id"), "late-1");
  EXPECT_EQ(json::getString(after, "keep"), "me");
}

// The start reads the state file on the writes' queue only: the parts that
// read it on the main queue start after the sessions it lists were looked
// at, and find it read.
TEST(CoordinatorResume, TheStartLeavesTheStateFileToTheWritesQueue) {
  Json sessions = Json::array();
  for (int i = 0; i < 10; ++i)
    sessions.push_back({{"id", "gone-" + std::to_string(i)},
                        {"cwd", "/work/gone"},
                        {"transcript", home() + "/codex/rollout-gone-" + std::to_string(i) + ".jsonl"},
                        {"source", "codex"}});
  auto store = std::make_shared<test_support::MemoryStateStore>(Json{{"sessions", sessions}});
  auto readingsOnMain = std::make_shared<std::atomic<int>>(0);
  store->onReading = [readingsOnMain] {
    if (platform::isMainThread()) ++*readingsOnMain;
  };
  Harness h;
  h.state = store;
  auto co = h.make();
  const int before = *readingsOnMain;
  co->start();
  EXPECT_EQ(*readingsOnMain, before) << "the start read the state file on the main queue";
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return co->currentAttachedIds().empty(); }));
  co->_testFlushStateWrites();
  EXPECT_EQ(store->writes(), 1);
}

// What the user does after the transcripts were looked at, before the main
// queue acts on it, stands: a listed session detached meanwhile is not
// followed, one attached meanwhile is followed once.
TEST(CoordinatorResume, AnAttachOrADetachMadeWhileTheTranscriptsAreLookedAtStands) {
  Json sessions = Json::array();
  for (const char* id : {"detached-1", "attached-2", "resumed-3"}) {
    const std::string t = SessionRules::derivedTranscript(home(), "/work/meanwhile", id);
    writeFile(t, assistantLine("u-1", "There."));
    sessions.push_back({{"id", id}, {"cwd", "/work/meanwhile"}, {"transcript", t}, {"source", "claude-code"},
                        {"offset", 4}});
  }
  auto store = std::make_shared<test_support::MemoryStateStore>(Json{{"sessions", sessions}});
  Harness h;
  h.state = store;
  auto co = h.make();
  HeldWrites gate(*co);
  auto done = std::make_shared<std::atomic<bool>>(false);
  co->sessions().resumeListed([done] { *done = true; });
  // The look is done once the writes' queue gets past it; what it found
  // waits for the main queue, which this test holds until the changes below.
  auto looked = std::make_shared<std::promise<void>>();
  co->stateFile().onWriteQueue([looked] { looked->set_value(); });
  gate.letGo();
  ASSERT_EQ(looked->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_FALSE(done->load());
  co->detachSessionLocal("detached-1");
  co->attachSessionLocal("attached-2", "/work/meanwhile", "", "claude-code", "", "");
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return done->load(); }));

  EXPECT_FALSE(co->sessions().isFollowed("detached-1"));
  EXPECT_FALSE(h.made.count("detached-1"));
  ASSERT_TRUE(h.made.count("attached-2"));
  EXPECT_EQ(h.made["attached-2"]->starts, 1) << "followed twice";
  EXPECT_TRUE(co->sessions().isFollowed("resumed-3"));
  EXPECT_EQ(co->currentAttachedIds(), (std::set<std::string>{"attached-2", "resumed-3"}));
  co->_testFlushStateWrites();
}

TEST(CoordinatorResume, AnAttachOfAListedSessionNothingFollowsStartsItFromItsStoredPoint) {
  const std::string transcript = SessionRules::derivedTranscript(home(), "/work/p", "listed-1");
  writeFile(transcript, assistantLine("u-1", "Already there before the attach."));
  const Json state = {{"sessions", Json::array({{{"id", "listed-1"},
                                                 {"cwd", "/work/p"},
                                                 {"transcript", transcript},
                                                 {"source", "claude-code"},
                                                 {"offset", 40},
                                                 {SessionRules::kResumeKey, *json::parse(kPending)}}})}};
  writeFile(ServiceState::path(), state.dump());

  Harness h;
  auto co = h.make();
  co->applyState();
  EXPECT_TRUE(h.menu->narrated.empty()) << "listed, but nothing follows it";
  EXPECT_EQ(co->activeNativeTailerCount(), 0u);

  co->attachSessionLocal("listed-1", "/work/p", "", "claude-code", "", "");
  EXPECT_EQ(co->activeNativeTailerCount(), 1u);
  ASSERT_TRUE(h.made.count("listed-1"));
  EXPECT_EQ(h.made["listed-1"]->starts, 1);
  EXPECT_EQ(h.made["listed-1"]->resume, transcripts::ResumePoint::fromJson(*json::parse(kPending)));
  EXPECT_EQ(json::getArray(stateObject(), "sessions")->size(), 1u) << "no second entry";
  EXPECT_NE(logText().find(R"("resumes":true)"), std::string::npos);
  co->applyState();
  EXPECT_EQ(h.menu->narrated, std::vector<std::string>{"listed-1"});

  // Followed now: a further attach starts nothing more.
  co->attachSessionLocal("listed-1", "/work/p", "", "claude-code", "", "");
  EXPECT_EQ(h.made["listed-1"]->starts, 1);
  EXPECT_EQ(co->activeNativeTailerCount(), 1u);
}

// The points the sessions report reach their entries, beside "offset", and
// what the player begins is told to the session that made it.
TEST(CoordinatorResume, WhereEachSessionStandsIsWrittenBesideItsOffset) {
  const std::string transcript = SessionRules::derivedTranscript(home(), "/work/w", "w-1");
  writeFile(transcript, "");
  writeFile(ServiceState::path(), R"({"sessions": [], "other": 1})");
  Harness h;
  auto co = h.make();
  co->attachSessionLocal("w-1", "/work/w", "", "claude-code", "", "");
  ASSERT_TRUE(h.made.count("w-1"));
  EXPECT_FALSE(h.made["w-1"]->resume) << "a new attach starts at the transcript's end";

  transcripts::ResumePoint point;
  point.from = transcripts::TailOffset::byte(90);
  point.spoken = "0";
  point.next = "u-9";
  point.nextChunks = 2;
  h.made["w-1"]->args.offsetPersist("w-1", transcripts::TailOffset::byte(150));
  h.made["w-1"]->args.progressPersist("w-1", point);
  co->_testFlushStateWrites();
  const Json entry = (*json::getArray(stateObject(), "sessions"))[0];
  EXPECT_EQ(json::getInteger(entry, "offset"), 150) << "how far the transcript was read, as before";
  EXPECT_EQ(transcripts::ResumePoint::fromJson(*json::getObject(entry, SessionRules::kResumeKey)), point);
  EXPECT_EQ(json::getInteger(stateObject(), "other"), 1);

  AudioChunk mine{"/tmp/w-1-chunk.wav", "text", "Claude", "TTS", "", "w-1", "u-9", true};
  AudioChunk other{"/tmp/x-chunk.wav", "text", "Claude", "TTS", "", "x", "m", true};
  co->sessions().chunkLeftQueue(mine);
  co->sessions().chunkLeftQueue(other);
  EXPECT_EQ(h.made["w-1"]->left, std::vector<std::string>{"/tmp/w-1-chunk.wav"});
}

// A WAV of `seconds` of silence in the temporary folder, as the narration
// makes them.
std::string silentChunk(const std::string& name, double seconds) {
  const auto bytes = static_cast<std::int64_t>(seconds * 24000) * 2;
  const auto header = speech::KokoroEngine::wavHeader(bytes, 24000);
  const std::string path = platform::tempDir() + name;
  std::ofstream(path, std::ios::binary) << header.value() << std::string(static_cast<std::size_t>(bytes), '\0');
  return path;
}

// A chunk counts as heard once the player is done with it (played to its
// end, or skipped), never as it begins: one a quit cuts off is not counted,
// and the next run speaks it again.
TEST(CoordinatorResume, AChunkCountsAsHeardWhenItEndsNotWhenItBegins) {
  platform::AudioOutput::_test_setBackend(platform::AudioOutput::Backend::silent);
  const std::string transcript = SessionRules::derivedTranscript(home(), "/work/h", "h-1");
  writeFile(transcript, "");
  writeFile(ServiceState::path(), R"({"sessions": []})");
  Harness h;
  auto co = h.make();
  co->attachSessionLocal("h-1", "/work/h", "", "claude-code", "", "");
  ASSERT_TRUE(h.made.count("h-1"));
  Made& made = *h.made["h-1"];

  const std::string played = silentChunk("heard-played.wav", 0.4);
  const std::string skipped = silentChunk("heard-skipped.wav", 30);
  made.args.enqueue(AudioChunk{played, "one", "Claude", "TTS", "", "h-1", "m", true});
  made.args.enqueue(AudioChunk{skipped, "two", "Claude", "TTS", "", "h-1", "m", true});
  ASSERT_NE(co->queue()->currentChunk(), std::nullopt);
  EXPECT_EQ(co->queue()->currentChunk()->url, played);
  EXPECT_TRUE(made.left.empty()) << "counted as it began";

  ASSERT_TRUE(platform::runMainLoopFor(30, [&] {
    return co->queue()->currentChunk() && co->queue()->currentChunk()->url == skipped;
  }));
  EXPECT_EQ(made.left, std::vector<std::string>{played}) << "played to its end";
  co->skipCurrent();
  EXPECT_EQ(made.left, (std::vector<std::string>{played, skipped})) << "skipped by the user";
}

// Stop, however it is asked for (the socket's "clear", the menu's Stop, the
// spoken "stop"), ends the narration of what every session has read, before
// the chunks it drops are counted, cancels the one-shot synthesis under way
// and empties the queue; the sessions stay attached. Only "clear" also wipes
// the history.
TEST(CoordinatorResume, EveryStopEndsTheNarrationOfEverySessionAndKeepsThemAttached) {
  writeFile(ServiceState::path(), R"({"sessions": []})");
  Harness h;
  auto co = h.make();
  co->start();
  const std::vector<std::string> ids = {"s-1", "s-2"};
  for (const auto& id : ids) {
    writeFile(SessionRules::derivedTranscript(home(), "/work/s", id), "");
    co->attachSessionLocal(id, "/work/s", "", "claude-code", "", "");
    ASSERT_TRUE(h.made.count(id));
  }
  ASSERT_TRUE(h.menu->actions.onStop);

  struct Way {
    const char* name;
    std::function<void()> stop;
    bool wipesHistory;
  };
  const Way ways[] = {
      {"the socket's clear", [&] { co->_selftestDispatchIPC(Json{{"cmd", "clear"}}); }, true},
      {"the menu's Stop", [&] { h.menu->actions.onStop(); }, false},
      {"the spoken stop", [&] { co->voiceCommandDispatch().dispatch(ports::VoiceCommand::stop); }, false},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // A reply heard (the history keeps it from its start), then one that
    // waits (not in the history: nothing of it was heard).
    const std::string heard = silentChunk("stop-heard-" + std::to_string(n) + ".wav", 0.2);
    h.made["s-1"]->args.recordLive(AudioChunk{heard, "t", "Claude", "TTS", "", "s-1", "h", true});
    h.made["s-1"]->args.enqueue(AudioChunk{heard, "t", "Claude", "TTS", "", "s-1", "h", true});
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return !co->queue()->current(); }));
    for (const auto& id : ids) h.made[id]->told.clear();
    co->queue()->setPaused(true);
    const std::string waiting = silentChunk("stop-" + std::to_string(n++) + ".wav", 1);
    h.made["s-1"]->args.recordLive(AudioChunk{waiting, "t", "Claude", "TTS", "", "s-1", "m", true});
    h.made["s-1"]->args.enqueue(AudioChunk{waiting, "t", "Claude", "TTS", "", "s-1", "m", true});
    ASSERT_EQ(co->queue()->queuedCount(), 1);
    ASSERT_TRUE(co->messageHistoryQueue()->ring()->holds("h"));
    ASSERT_FALSE(co->messageHistoryQueue()->ring()->holds("m"));

    const int cancels = h.oneShot->cancels;
    way.stop();
    EXPECT_EQ(h.oneShot->cancels, cancels + 1) << "the one-shot run under way is cancelled";
    EXPECT_EQ(h.made["s-1"]->told, (std::vector<std::string>{"cut", "left"})) << "the cut comes first";
    EXPECT_EQ(h.made["s-2"]->told, std::vector<std::string>{"cut"});
    EXPECT_EQ(co->queue()->queuedCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(waiting)) << "the dropped chunk's file";
    EXPECT_EQ(co->activeNativeTailerCount(), 2u);
    EXPECT_EQ(co->currentAttachedIds(), (std::set<std::string>{"s-1", "s-2"}));
    EXPECT_EQ(co->messageHistoryQueue()->ring()->holds("h"), !way.wipesHistory);
    EXPECT_FALSE(co->messageHistoryQueue()->ring()->holds("m")) << "dropped unheard: not in the history";
    co->queue()->setPaused(false);
  }
}

}  // namespace
}  // namespace murla::app
