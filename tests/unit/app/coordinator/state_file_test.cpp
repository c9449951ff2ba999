// The coordinator's state file (state_file.cpp) and its one writer: every
// change is in the service's model at once and reaches the file, in the
// order it was made, however long another program holds the lock; the main
// queue never waits for the lock; a quit writes what waits within its bound
// or says what it could not write; and the changes go to the store the
// coordinator is handed.
#include "app/coordinator/state_file.h"
#include "core/json.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "platform/dispatch.h"
#include "playback/audio_queue.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murla::app {
namespace {

using namespace coordinator_harness;

// Longer than any one wait of the writer for the lock, and than the main
// queue ever waited before: the changes must outlast the hold.
constexpr double kHeld = StateFile::kLockSlice * 8;

std::set<std::string> listedIn(const Json& obj) {
  std::set<std::string> ids;
  if (const Json* sessions = json::getArray(obj, "sessions"))
    for (const auto& e : *sessions)
      if (auto id = json::getString(e, "id")) ids.insert(*id);
  return ids;
}

std::string sessionId(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "5ea1f11e-0000-0000-0000-%012d", n);
  return id;
}

// Each change made while another program holds the lock: the model (what
// the tray, captions and narration follow) has it at once and the ticks
// while the lock stays held do not undo it; the main queue never waits for
// the lock; once the lock is let go the file has it, with the other
// program's keys kept.
TEST(CoordinatorStateWrites, ChangesMadeWhileAnotherProgramHoldsTheLockReachTheFileOnceItIsFree) {
  struct Case {
    const char* what;
    const char* before;  // the file's keys besides the sessions
    int attached;        // sessions attached before the lock is taken
    std::function<void(AppCoordinator&)> change;
    // Holds of the model or the file alike, and of the coordinator.
    std::function<void(AppCoordinator&, const Json& file)> check;
  };
  const Case cases[] = {
      {"a detach", R"({"peer": "kept"})", 2,
       [](AppCoordinator& co) { co.detachSessionLocal(sessionId(0)); },
       [](AppCoordinator& co, const Json& file) {
         EXPECT_EQ(listedIn(file), std::set<std::string>{sessionId(1)});
         EXPECT_EQ(co.activeNativeTailerCount(), 1u);
       }},
      {"stop narrating all sessions", R"({"peer": "kept"})", 3,
       [](AppCoordinator& co) {
         for (int i = 0; i < 3; ++i) co.detachSessionLocal(sessionId(i));
       },
       [](AppCoordinator& co, const Json& file) {
         EXPECT_EQ(listedIn(file), std::set<std::string>{});
         EXPECT_EQ(co.activeNativeTailerCount(), 0u);
       }},
      {"pause", R"({"peer": "kept", "paused": false})", 1, [](AppCoordinator& co) { co.togglePause(); },
       [](AppCoordinator& co, const Json& file) {
         EXPECT_EQ(json::getBool(file, "paused"), true);
         EXPECT_TRUE(co.isPaused());
       }},
      {"mute", R"({"peer": "kept", "muted": false})", 1, [](AppCoordinator& co) { co.playback().toggleMute(); },
       [](AppCoordinator& co, const Json& file) {
         EXPECT_EQ(json::getBool(file, "muted"), true);
         EXPECT_TRUE(co.queue()->muted());
       }},
      {"an attach while paused", R"({"peer": "kept", "paused": true})", 0,
       [](AppCoordinator& co) { co.attachSessionLocal(sessionId(5), "/work/held", "", "claude-code", "", ""); },
       [](AppCoordinator& co, const Json& file) {
         EXPECT_EQ(json::getBool(file, "paused"), false);
         EXPECT_EQ(listedIn(file), std::set<std::string>{sessionId(5)});
         EXPECT_FALSE(co.isPaused());
       }},
  };
  for (int i = 0; i < 6; ++i) writeFile(claudeTranscript("/work/held", sessionId(i)), "{}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(ServiceState::path(), c.before);
    Harness h;
    auto co = h.make();
    co->applyState();
    for (int i = 0; i < c.attached; ++i) co->attachSessionLocal(sessionId(i), "/work/held", "", "claude-code", "", "");
    ASSERT_TRUE(co->sessions().isFollowed(sessionId(0)) || c.attached == 0);
    co->_testFlushStateWrites();
    const std::string fileBefore = readFile(ServiceState::path());
    const auto logBefore = logText().size();
    {
      PeerHoldsTheLock peer;
      c.change(*co);
      // Ticks while the lock stays held: the model keeps the change.
      ASSERT_FALSE(platform::runMainLoopFor(kHeld, [&] {
        co->applyState();
        return false;
      }));
      c.check(*co, *co->stateFile().read()->obj);
      EXPECT_EQ(readFile(ServiceState::path()), fileBefore) << "written under a lock another program holds";
      peer.letGo();
      ASSERT_TRUE(platform::runMainLoopFor(30, [&] {
        co->applyState();
        return co->stateFile().pendingCount() == 0;
      }));
    }
    const Json file = stateObject();
    c.check(*co, file);
    EXPECT_EQ(json::getString(file, "peer"), "kept");
    const std::string added = logText().substr(logBefore);
    EXPECT_EQ(added.find("state lock wait on the main thread"), std::string::npos) << added;
    EXPECT_EQ(added.find("skipping write"), std::string::npos) << added;

    // A restart narrates what the file lists, and nothing detached.
    const std::set<std::string> listed = listedIn(file);
    std::set<std::string> followed;
    for (int i = 0; i < 6; ++i)
      if (co->sessions().isFollowed(sessionId(i))) followed.insert(sessionId(i));
    EXPECT_EQ(followed, listed);
    co.reset();
    Harness next;
    auto again = next.make();
    ASSERT_TRUE(resumeListedAndWait(*again));
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(again->sessions().isFollowed(sessionId(i)), listed.count(sessionId(i)) > 0) << sessionId(i);
    for (int i = 0; i < 6; ++i) again->detachSessionLocal(sessionId(i));
    again->_testFlushStateWrites();
  }
}

// A detach and an attach again of the same session within one write: the
// file lists the session, as the model does, whether the first attach was
// written before or not.
TEST(CoordinatorStateWrites, ADetachAndAnAttachAgainWithinOneWriteLeaveTheSessionListed) {
  for (const bool writtenFirst : {true, false}) {
    SCOPED_TRACE(writtenFirst ? "attach written first" : "all three within one write");
    writeFile(ServiceState::path(), "{}");
    Harness h;
    auto co = h.make();
    const std::string id = sessionId(20);
    writeFile(claudeTranscript("/work/again", id), "{}\n");
    PeerHoldsTheLock peer;
    if (writtenFirst) {
      peer.letGo();
      co->attachSessionLocal(id, "/work/again", "", "claude-code", "", "");
      co->_testFlushStateWrites();
      ASSERT_EQ(listedIn(stateObject()), std::set<std::string>{id});
      PeerHoldsTheLock again;
      co->detachSessionLocal(id);
      co->attachSessionLocal(id, "/work/again", "", "claude-code", "", "");
      again.letGo();
    } else {
      co->attachSessionLocal(id, "/work/again", "", "claude-code", "", "");
      co->detachSessionLocal(id);
      co->attachSessionLocal(id, "/work/again", "", "claude-code", "", "");
      peer.letGo();
    }
    EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{id});
    ASSERT_TRUE(co->stateFile().flush());
    EXPECT_EQ(listedIn(stateObject()), std::set<std::string>{id});
    EXPECT_TRUE(co->sessions().isFollowed(id));
    co->applyState();
    EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{id});
    co->detachSessionLocal(id);
    co->_testFlushStateWrites();
  }
}

// The captions an attach shows stay shown through the ticks while the file
// waits for the change (the file still says "captions": false), and a later
// change of the same key made before the file took either wins.
TEST(CoordinatorStateWrites, CaptionsSetAtAttachStaySetAndALaterChangeWins) {
  writeFile(ServiceState::path(), R"({"captions": false})");
  Harness h;
  auto co = h.make();
  const std::string id = sessionId(30);
  writeFile(claudeTranscript("/work/cap", id), "{}\n");
  PeerHoldsTheLock peer;
  co->attachSessionLocal(id, "/work/cap", "", "claude-code", "", "");
  ASSERT_TRUE(co->captions().isVisible());
  ASSERT_FALSE(platform::runMainLoopFor(kHeld, [&] {
    co->applyState();
    return !co->captions().isVisible();
  })) << "a tick hid the captions the attach showed";
  peer.letGo();
  ASSERT_TRUE(co->stateFile().flush());
  EXPECT_EQ(json::getBool(stateObject(), "captions"), true);
  co->applyState();
  EXPECT_TRUE(co->captions().isVisible());

  // Shown at an attach, then turned off from the menu, both while the lock
  // is held: off, in the model and in the file.
  co->detachSessionLocal(id);
  ASSERT_TRUE(co->stateFile().flush());
  ServiceState::updateAt(ServiceState::path(), [](Json& o) { o["captions"] = false; });
  co->applyState();
  ASSERT_FALSE(co->captions().isVisible());
  PeerHoldsTheLock again;
  co->attachSessionLocal(id, "/work/cap", "", "claude-code", "", "");
  ASSERT_TRUE(co->captions().isVisible());
  co->playback().toggleCaptions();
  co->applyState();
  EXPECT_FALSE(co->captions().isVisible());
  again.letGo();
  ASSERT_TRUE(co->stateFile().flush());
  EXPECT_EQ(json::getBool(stateObject(), "captions"), false);
  co->applyState();
  EXPECT_FALSE(co->captions().isVisible());
  co->detachSessionLocal(id);
  co->_testFlushStateWrites();
}

// A link's attach that waits to be written counts as followed: the tick
// does not auto-attach an unrelated fresh session meanwhile.
TEST(CoordinatorStateWrites, AnAttachWaitingToBeWrittenCountsAsFollowed) {
  const std::string fresh = sessionId(40), older = sessionId(41);
  writeFile(claudeTranscript("/work/fresh", fresh), "{}\n");
  writeFile(claudeTranscript("/work/older", older), "{}\n");
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  writeFile(ServiceState::path(), Json{{"discoveredSessions", Json::array({{{"sessionId", fresh},
                                                                             {"cwd", "/work/fresh"},
                                                                             {"source", "claude-code"},
                                                                             {"mtimeMs", now - 60'000}}})}}
                                      .dump());
  Harness h;
  auto co = h.make();
  {
    PeerHoldsTheLock peer;
    co->attachSessionLocal(older, "/work/older", "", "claude-code", "", "");
    co->applyState();
    co->applyState();
    EXPECT_EQ(co->currentAttachedIds(), std::set<std::string>{older});
    EXPECT_FALSE(co->sessions().isFollowed(fresh)) << "auto-attached beside a pending attach";
  }
  ASSERT_TRUE(co->stateFile().flush());
  co->applyState();
  EXPECT_EQ(listedIn(stateObject()), std::set<std::string>{older});
  EXPECT_EQ(*h.started, 1);
  co->detachSessionLocal(older);
  co->_testFlushStateWrites();
}

// A quit while a change waits: written within the quit's bound when the
// lock lets it, else the log says what was not written.
TEST(StateFileWriter, AtExitWhatWaitsIsWrittenWithinTheBoundOrSaidNotWritten) {
  writeFile(ServiceState::path(), R"({"volume": 10})");
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "lock held" : "lock free");
    StateFile file(std::make_shared<FileStateStore>(ServiceState::path()));
    const auto logBefore = logText().size();
    PeerHoldsTheLock peer;
    if (!held) peer.letGo();
    file.set(StateChange().volume(37));
    file.removeEntries({"gone"});
    const auto t0 = std::chrono::steady_clock::now();
    file.flushAtExit();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, StateLock::defaultTimeout) << "the quit waited for the lock";
    const std::string added = logText().substr(logBefore);
    const bool said = added.find("state changes not written at exit") != std::string::npos;
    EXPECT_EQ(said, held) << added;
    EXPECT_EQ(json::getInteger(stateObject(), "volume"), held ? 10 : 37);
    if (held) {
      EXPECT_NE(added.find(R"("kinds":{"remove entries":1,"set":1})"), std::string::npos) << added;
      EXPECT_EQ(file.pendingCount(), 2u);
    }
    peer.letGo();
  }
}

// A key set through the port the windows and speak selection are handed:
// the model has it at once, the folder a first run may not have yet is made,
// and only the keys named change (another program's write in between kept).
TEST(StateFileWriter, AKeySetLandsInAFolderNotYetMadeAndTheOtherKeysStay) {
  const std::string dir = test_support::scratchDir("state-writes-");
  const std::string path = dir + "/tts/state.json";
  auto store = std::make_shared<FileStateStore>(path);
  StateFile file(store);
  ports::StateModel& model = file;
  model.set(StateChange().captions(true));
  EXPECT_TRUE(model.state().captions) << "the model has it at once";
  ASSERT_TRUE(file.flush());
  ASSERT_TRUE(ServiceState::updateAt(path, [](Json& obj) {
    obj["speed"] = 1.25;
    obj["sessions"] = Json::array({"x"});
  }));
  model.set(StateChange().voice("bf_emma"));
  ASSERT_TRUE(file.flush());
  const ServiceState s = ServiceState::readFrom(path);
  EXPECT_TRUE(s.captions);
  EXPECT_EQ(s.voice, "bf_emma");
  EXPECT_EQ(s.speed, 1.25);
  EXPECT_EQ(store->reading()->obj->at("sessions"), Json::array({"x"}));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A change that throws is left out; the changes around it are written.
TEST(StateFileWriter, AChangeThatThrowsIsLeftOutAndTheOthersWritten) {
  writeFile(ServiceState::path(), R"({"volume": 10})");
  StateFile file(std::make_shared<FileStateStore>(ServiceState::path()));
  file.set(StateChange().volume(20));
  file.change("broken", [](Json&) { throw std::runtime_error("no"); });
  file.set(StateChange().muted(true));
  EXPECT_EQ(file.state().volume, 20);
  EXPECT_TRUE(file.state().muted);
  ASSERT_TRUE(file.flush());
  EXPECT_EQ(json::getInteger(stateObject(), "volume"), 20);
  EXPECT_EQ(json::getBool(stateObject(), "muted"), true);
  EXPECT_NE(logText().find("state change threw; left out"), std::string::npos);
}

// A store that stops taking writes while `refusing` is set: after the
// changes ran on what the file holds (a full disk), or before they could
// (the file not reached at all).
class RefusingStore final : public StateStore {
 public:
  explicit RefusingStore(bool changesRun) : changesRun_(changesRun) {}
  std::optional<StateReading> reading() override { return inner_->reading(); }
  bool holdsNoObject() const override { return inner_->holdsNoObject(); }
  bool update(const ServiceState::Mutation& mutation, double lockTimeout) override {
    if (!refusing.load()) return inner_->update(mutation, lockTimeout);
    if (changesRun_) {
      Json copy = inner_->object();
      mutation(copy);
    }
    return false;
  }
  using StateStore::update;
  Json object() const { return inner_->object(); }
  std::atomic<bool> refusing{false};

 private:
  const bool changesRun_;
  std::shared_ptr<test_support::MemoryStateStore> inner_ = std::make_shared<test_support::MemoryStateStore>();
};

const Json* entryOf(const Json& obj, const std::string& id) {
  if (const Json* sessions = json::getArray(obj, "sessions"))
    for (const auto& e : *sessions)
      if (json::getString(e, "id") == id) return &e;
  return nullptr;
}

// The tailers report where they read after every read while the file
// cannot be written for long: what waits holds one mark per kind and
// session (the newest), not one more at each try, and the file gets the
// newest once it takes them, on the right entry of a session detached and
// attached again meanwhile (its marks are written after its new entry),
// with the other changes made meanwhile.
TEST(StateFileWriter, ReadingMarksDuringALongRefusalWaitOncePerSessionAndTheNewestIsWritten) {
  for (const bool changesRun : {true, false}) {
    SCOPED_TRACE(changesRun ? "the write fails (a full disk)" : "the file is not reached");
    auto store = std::make_shared<RefusingStore>(changesRun);
    Harness h;
    h.state = store;
    auto co = h.make();
    const std::string a = sessionId(60), b = sessionId(61);
    for (const auto& id : {a, b}) {
      writeFile(claudeTranscript("/work/marks", id), "{}\n");
      co->attachSessionLocal(id, "/work/marks", "", "claude-code", "", "");
    }
    co->_testFlushStateWrites();
    ASSERT_NE(entryOf(store->object(), b), nullptr);

    store->refusing = true;
    std::vector<std::size_t> waiting;  // after each try
    for (int round = 1; round <= 20; ++round) {
      co->persistTailOffset(a, transcripts::TailOffset::byte(1000 + round));
      co->sessions().persistProgress(a, transcripts::ResumePoint::after(1000 + round));
      co->persistTailOffset(b, transcripts::TailOffset::byte(2000 + round));
      if (round == 10) co->setVolume(33);
      if (round == 15) {
        co->detachSessionLocal(b);
        co->attachSessionLocal(b, "/work/marks", "", "claude-code", "", "");
      }
      ASSERT_FALSE(co->stateFile().flush()) << "the store refuses";
      waiting.push_back(co->stateFile().pendingCount());
    }
    // Three marks, and the volume, the detach and the attach.
    EXPECT_LE(waiting.back(), waiting.front() + 3) << testing::PrintToString(waiting);
    EXPECT_EQ(waiting[8], waiting[0]) << testing::PrintToString(waiting);
    EXPECT_EQ(waiting[19], waiting[15]) << testing::PrintToString(waiting);

    store->refusing = false;
    ASSERT_TRUE(co->stateFile().flush());
    const Json obj = store->object();
    ASSERT_NE(entryOf(obj, a), nullptr);
    ASSERT_NE(entryOf(obj, b), nullptr);
    EXPECT_EQ(json::getInteger(*entryOf(obj, a), "offset"), 1020);
    EXPECT_EQ((*entryOf(obj, a))[SessionRules::kResumeKey], transcripts::ResumePoint::after(1020).toJson());
    EXPECT_EQ(json::getInteger(*entryOf(obj, b), "offset"), 2020);
    EXPECT_EQ(listedIn(obj), (std::set<std::string>{a, b}));
    EXPECT_EQ(json::getInteger(obj, "volume"), 33);
    for (const auto& id : {a, b}) co->detachSessionLocal(id);
    co->_testFlushStateWrites();
  }
}

// A store that counts the writer's tries and hands each to one of two
// stores, switched by the test.
class SwitchedStore final : public StateStore {
 public:
  SwitchedStore(std::shared_ptr<StateStore> good, std::shared_ptr<StateStore> bad)
      : good_(std::move(good)), bad_(std::move(bad)) {}
  std::optional<StateReading> reading() override { return now()->reading(); }
  bool holdsNoObject() const override { return now()->holdsNoObject(); }
  bool update(const ServiceState::Mutation& mutation, double lockTimeout) override {
    return now()->update(mutation, lockTimeout);
  }
  using StateStore::update;
  Outcome apply(const ServiceState::Mutation& mutation, double lockTimeout, std::string& cause) override {
    ++tries;
    return now()->apply(mutation, lockTimeout, cause);
  }
  void makeFolder() override { now()->makeFolder(); }
  std::atomic<bool> useBad{true};
  std::atomic<int> tries{0};

 private:
  StateStore* now() const { return useBad ? bad_.get() : good_.get(); }
  std::shared_ptr<StateStore> good_, bad_;
};

// The log's lines written after the first `from` bytes with this message.
std::vector<Json> saidSince(std::size_t from, const std::string& msg) {
  std::vector<Json> lines;
  std::istringstream added(logText().substr(from));
  for (std::string line; std::getline(added, line);)
    if (auto o = json::parseObject(line); o && o->value("msg", "") == msg) lines.push_back(std::move(*o));
  return lines;
}

// Runs on `file`'s writer queue after everything queued before (the marks
// taken up at its start among them).
void drainQueue(StateFile& file) {
  std::promise<void> done;
  file.onWriteQueue([&done] { done.set_value(); });
  done.get_future().wait();
}

// Reading marks handed while another program holds the lock through a stop:
// the quit leaves them in the service's own marks file; the next start,
// under the same held lock, has them in its model before anything reads the
// sessions' entries, on the entries they belong to only (one the other
// program made anew meanwhile keeps its own), and hands them to the file
// once it is free, the marks file then gone. A third start takes up nothing.
TEST(StateFileWriter, ReadingMarksAStopCouldNotWriteAreTakenUpByTheNextStartOnce) {
  const std::string marks = StateFile::marksPathFor(ServiceState::path());
  ::unlink(marks.c_str());
  writeFile(ServiceState::path(), R"({"peer": "kept", "sessions": [
      {"id": "s-1", "cwd": "/w", "transcript": "/w/one.jsonl", "attachedAt": 5, "offset": 10},
      {"id": "s-2", "cwd": "/w", "transcript": "/w/two.jsonl", "attachedAt": 7, "offset": 20}]})");
  const Json point = transcripts::ResumePoint::after(10).toJson();
  const auto entryKey = [](const Json& obj, const std::string& id, const char* key) {
    const Json* e = entryOf(obj, id);
    return e && e->contains(key) ? (*e)[key] : Json();
  };
  const auto modelOf = [](StateFile& file) { return *file.read()->obj; };
  {
    PeerHoldsTheLock peer;  // outlives the file: its end writes nothing either
    StateFile file(std::make_shared<FileStateStore>(ServiceState::path()), marks);
    file.setMark("s-1", "offset", 111, {{"transcript", "/w/one.jsonl"}, {"attachedAt", 5}});
    file.setMark("s-1", "resume", point, {{"transcript", "/w/one.jsonl"}, {"attachedAt", 5}});
    file.setMark("s-2", "offset", 222, {{"transcript", "/w/two.jsonl"}, {"attachedAt", 7}});
    drainQueue(file);  // the writer has tried them (on a loaded machine, later than the quit's bound)
    file.flushAtExit();
    EXPECT_EQ(entryKey(stateObject(), "s-1", "offset"), 10) << "written under the held lock";
    ASSERT_TRUE(std::filesystem::exists(marks));
    // Meanwhile the other program makes the entry of s-2 anew.
  }
  ServiceState::updateAt(ServiceState::path(), [](Json& obj) {
    obj["sessions"][1] = {{"id", "s-2"}, {"cwd", "/w"}, {"transcript", "/w/two.jsonl"}, {"attachedAt", 9}, {"offset", 30}};
  });

  PeerHoldsTheLock peer;
  const auto logBefore = logText().size();
  StateFile next(std::make_shared<FileStateStore>(ServiceState::path()), marks);
  drainQueue(next);
  const Json model = modelOf(next);
  EXPECT_EQ(entryKey(model, "s-1", "offset"), 111);
  EXPECT_EQ(entryKey(model, "s-1", "resume"), point);
  EXPECT_EQ(entryKey(model, "s-2", "offset"), 30) << "a mark of the entry as it was";
  EXPECT_EQ(saidSince(logBefore, "reading marks the state file had not taken before the last stop taken up").size(),
            1u);
  peer.letGo();
  ASSERT_TRUE(next.flush());
  const Json file = stateObject();
  EXPECT_EQ(entryKey(file, "s-1", "offset"), 111);
  EXPECT_EQ(entryKey(file, "s-1", "resume"), point);
  EXPECT_EQ(entryKey(file, "s-2", "offset"), 30);
  EXPECT_EQ(json::getString(file, "peer"), "kept");
  EXPECT_FALSE(std::filesystem::exists(marks)) << "gone once the file took them";

  const auto thirdBefore = logText().size();
  StateFile third(std::make_shared<FileStateStore>(ServiceState::path()), marks);
  drainQueue(third);
  EXPECT_EQ(third.pendingCount(), 0u);
  EXPECT_TRUE(saidSince(thirdBefore, "reading marks the state file had not taken before the last stop taken up").empty());
}

// A lock file that cannot be made is said with why, once however often the
// writer tries, and never called busy.
TEST(StateFileWriter, ALockThatCannotBeMadeIsSaidWithItsCauseOnce) {
  const std::string dir = test_support::scratchDir("state-lock-cause-");
  writeFile(dir + "/plain", "a file where the folder would be");
  const std::string path = dir + "/plain/state.json";
  auto store = std::make_shared<SwitchedStore>(nullptr, std::make_shared<FileStateStore>(path));
  const auto logBefore = logText().size();
  {
    StateFile file(store);
    file.set(StateChange().volume(5));
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return store->tries >= 4; }));
    EXPECT_EQ(file.pendingCount(), 1u);
  }
  const auto said = saidSince(logBefore, "state lock cannot be taken; changes kept until it can");
  ASSERT_EQ(said.size(), 1u);
  const std::string cause = said[0].value("cause", "");
  EXPECT_NE(cause.find("plain/state.json.lock"), std::string::npos) << cause;
  EXPECT_NE(cause.find(std::strerror(ENOTDIR)), std::string::npos) << cause;
  EXPECT_TRUE(saidSince(logBefore, "state lock busy; changes kept until it is free").empty());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A write that fails at every try (here a name the temporary file cannot
// have beside it) is said once per spell: again only after a write went
// through.
TEST(StateFileWriter, AFailedWriteIsSaidOncePerSpell) {
  const std::string dir = test_support::scratchDir("state-write-spell-");
  // The lock's name fits; the temporary file's, longer, does not.
  const std::string tooLong = dir + "/" + std::string(250, 's');
  auto store = std::make_shared<SwitchedStore>(std::make_shared<FileStateStore>(dir + "/state.json"),
                                               std::make_shared<FileStateStore>(tooLong));
  const auto logBefore = logText().size();
  StateFile file(store);
  file.set(StateChange().volume(1));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(file.flush());
  auto said = saidSince(logBefore, "state write failed");
  ASSERT_EQ(said.size(), 1u) << "one spell, four tries";
  EXPECT_NE(said[0].value("cause", "").find(std::strerror(ENAMETOOLONG)), std::string::npos) << said[0].dump();
  EXPECT_EQ(saidSince(logBefore, "state file did not take the changes; kept and tried again").size(), 1u);

  store->useBad = false;
  ASSERT_TRUE(file.flush());
  EXPECT_EQ(ServiceState::readFrom(dir + "/state.json").volume, 1);
  store->useBad = true;
  file.set(StateChange().volume(2));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(file.flush());
  said = saidSince(logBefore, "state write failed");
  EXPECT_EQ(said.size(), 2u) << "a new spell is said anew";
  store->useBad = false;
  ASSERT_TRUE(file.flush());
  EXPECT_EQ(ServiceState::readFrom(dir + "/state.json").volume, 2);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// What the coordinator writes goes to the store it is handed, never to the
// default file behind it.
TEST(CoordinatorStateWrites, GoToTheStoreItIsHandedIn) {
  OverItsOwnStore o;
  o.co->setVolume(45);
  o.co->showCaptions();
  o.co->playback().setSpeed(1.25);
  o.co->_testFlushStateWrites();
  const Json obj = o.store->object();
  EXPECT_EQ(obj.value("volume", 0), 45);
  EXPECT_EQ(obj.value("captions", false), true);
  EXPECT_EQ(obj.value("speed", 0.0), 1.25);
  EXPECT_EQ(readFile(ServiceState::path()), R"({"volume": 10})");
}

// The state tick and every attached session's poll wake in one turn of the
// beat: they share one look at the file, whatever the number of sessions,
// while reads outside a turn look anew. A change of ours written during a
// turn is seen by the next read of that turn; another program's change by
// the next turn.
TEST(StateFileReadings, TheTicksOfOneBeatTurnShareOneLookAtTheFile) {
  using platform::OnBeat;
  using platform::RepeatingTimer;
  auto store = std::make_shared<test_support::MemoryStateStore>(Json{{"volume", 10}});
  std::atomic<int> looks{0};
  store->onReading = [&] {
    if (platform::isMainThread()) ++looks;
  };
  auto file = std::make_shared<StateFile>(store);

  // Outside a turn, each read looks.
  EXPECT_EQ(file->state().volume, 10);
  EXPECT_EQ(file->state().volume, 10);
  EXPECT_EQ(looks.load(), 2);

  constexpr int kSessions = 5;
  constexpr int kTurns = 4;
  int turns = 0;
  int looksAtLeadTick = 0;
  std::vector<int> looksPerTurn;
  std::vector<int> volumes;  // what the last session's poll read, per turn
  RepeatingTimer tick(
      std::chrono::milliseconds(40),
      [&] {
        if (turns > 0) looksPerTurn.push_back(looks.load() - looksAtLeadTick);
        looksAtLeadTick = looks.load();
        ++turns;
        (void)file->read();
        if (turns == 2) {
          // Another program rewrites the file in the middle of a turn.
          ASSERT_TRUE(store->update([](Json& obj) { obj["volume"] = 20; }, 1.0));
        }
      },
      OnBeat::lead);
  std::vector<std::unique_ptr<RepeatingTimer>> polls;
  for (int i = 0; i < kSessions; ++i) {
    polls.push_back(std::make_unique<RepeatingTimer>(
        std::chrono::milliseconds(40),
        [&, i] {
          const auto read = file->read();
          if (i == kSessions - 1) volumes.push_back(read ? read->state.volume : -1);
        },
        OnBeat::follow));
  }
  tick.start();
  for (auto& p : polls) p->start();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return turns > kTurns; }));
  tick.cancel();
  for (auto& p : polls) p->cancel();

  ASSERT_GE(looksPerTurn.size(), static_cast<std::size_t>(kTurns));
  // A session's poll may fall in a turn of its own at the start (the lead
  // moved the grid); from then on each turn looks once.
  for (std::size_t t = 1; t < looksPerTurn.size(); ++t) EXPECT_EQ(looksPerTurn[t], 1) << "turn " << t + 1;
  // Turn 2 changed the file after its look: that turn still reads 10, the
  // next one reads 20.
  ASSERT_GE(volumes.size(), 3u);
  EXPECT_EQ(volumes.back(), 20);

  // A change of ours written within a turn is read back in that turn.
  std::optional<int> readBack;
  RepeatingTimer own(
      std::chrono::milliseconds(40),
      [&] {
        if (readBack) return;
        (void)file->read();
        file->set(StateChange().volume(55));
        ASSERT_TRUE(file->flush());
        ASSERT_EQ(file->pendingCount(), 0u);  // what is read now is the file's own reading
        readBack = file->state().volume;
      },
      OnBeat::lead);
  own.start();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return readBack.has_value(); }));
  own.cancel();
  EXPECT_EQ(readBack, 55);
}

// A write lands between the reading of the file and the look at the
// changes still waiting: the reading was made before the change reached the
// file, and the change waits no more. The reading is made again, so the
// model still holds it (an attach read without it would look unlisted, as
// if the user had detached it), on the main queue and off it alike.
TEST(StateFileReadings, AReadingAWriteOvertookIsMadeAgain) {
  for (const bool onMain : {true, false}) {
    SCOPED_TRACE(onMain ? "read on the main queue" : "read on another thread");
    auto store = std::make_shared<test_support::MemoryStateStore>(Json{{"peer", "kept"}});
    StateFile file(store);
    // The writer holds still until the first reading has taken the file.
    auto gate = std::make_shared<std::promise<void>>();
    file.onWriteQueue([opened = gate->get_future().share()] { opened.wait_for(std::chrono::seconds(30)); });
    const std::string id = sessionId(70);
    file.addEntry(Json{{"id", id}, {"cwd", "/work/overtaken"}});
    ASSERT_EQ(file.pendingCount(), 1u);

    std::atomic<int> readings{0};
    std::atomic<bool> writtenMeanwhile{false};
    store->afterReading = [&] {
      if (readings.fetch_add(1) != 0) return;
      // The write lands now, after the file was read and before the
      // reading looks at what waits.
      gate->set_value();
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (file.pendingCount() != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      writtenMeanwhile = file.pendingCount() == 0;
    };
    const std::optional<StateTick> reading =
        onMain ? file.read() : std::async(std::launch::async, [&] { return file.read(); }).get();
    store->afterReading = nullptr;
    ASSERT_TRUE(writtenMeanwhile) << "the write never landed";
    ASSERT_TRUE(reading);
    EXPECT_EQ(listedIn(*reading->obj), std::set<std::string>{id}) << reading->obj->dump();
    EXPECT_EQ(json::getString(*reading->obj, "peer"), "kept");
    EXPECT_EQ(readings.load(), 2) << "the reading was not made again";
    EXPECT_EQ(listedIn(store->object()), std::set<std::string>{id});
  }
}

}  // namespace
}  // namespace murla::app
