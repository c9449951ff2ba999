// The state file's store. Reading: a change of any kind is seen at the next
// reading, an unchanged file is not parsed again, and a file holding no JSON
// object reads as the defaults without being touched. Writing: each typed
// setter writes its own key with the value's own kind, the bytes are those
// of a raw update, and the store writes only the file (and lock) it was
// given.
#include "core/state_store.h"

#include "core/json.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murla {
namespace {

using test_support::readFile;
using test_support::writeFile;

class FileStateStoreTest : public test_support::ScratchFolder {
 protected:
  std::string path_ = dir_ + "/state.json";

  // Sets the file's modification time two seconds back, out of the window
  // in which a reading always compares bytes.
  void age() {
    const timespec times[2] = {{::time(nullptr) - 2, 0}, {::time(nullptr) - 2, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
};

// How deep a file may nest before the store refuses it, from the table of
// cases the companion tool's reading is held to as well
// (tests/e2e/ctl_state_nesting.js).
TEST_F(FileStateStoreTest, NestingIsRefusedAsTheSharedCasesSay) {
  const std::string cases = std::string(MURLA_SOURCE_DIR) + "/tests/fixtures/state_nesting_cases.json";
  const auto table = json::parseObject(readFile(cases));
  ASSERT_TRUE(table);
  const std::string cause = table->at("cause").get<std::string>();
  ASSERT_FALSE(table->at("cases").empty());
  for (const Json& c : table->at("cases")) {
    const std::string name = c.at("name").get<std::string>();
    std::string text;
    for (const Json& piece : c.at("text"))
      for (int i = 0; i < piece.at(1).get<int>(); ++i) text += piece.at(0).get<std::string>();
    writeFile(path_, text);
    FileStateStore store(path_, /*sayRefusals=*/false);
    const auto reading = store.reading();
    if (c.value("refused", false)) {
      EXPECT_TRUE(store.refused()) << name;
      EXPECT_EQ(store.refusalCause(), cause) << name;
      EXPECT_FALSE(reading) << name;
      continue;
    }
    EXPECT_FALSE(store.refused()) << name;
    std::vector<std::string> ids;
    if (const Json* sessions = reading ? json::getArray(*reading->obj, "sessions") : nullptr)
      for (const Json& session : *sessions) ids.push_back(json::getString(session, "id").value_or(""));
    EXPECT_EQ(ids, c.at("ids").get<std::vector<std::string>>()) << name;
  }
}

TEST_F(FileStateStoreTest, AnUnchangedFileIsNotParsedAgain) {
  writeFile(path_, R"({"voice": "bf_emma", "volume": 40, "sessions": {"a": 1}})");
  FileStateStore reader(path_);
  const auto fresh = reader.reading();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state.voice, "bf_emma");
  EXPECT_EQ(fresh->state.volume, 40);
  EXPECT_EQ(fresh->obj->at("sessions").at("a"), 1) << "keys of other programs are kept in the reading";
  // Straight after the write (bytes compared) and once the file settled
  // (signature trusted): the same parse both times.
  EXPECT_EQ(reader.reading()->obj, fresh->obj);
  age();
  EXPECT_EQ(reader.reading()->obj, fresh->obj);
  EXPECT_EQ(reader.reading()->obj, fresh->obj);
}

TEST_F(FileStateStoreTest, EveryKindOfChangeIsSeenAtTheNextReading) {
  FileStateStore reader(path_);
  EXPECT_FALSE(reader.reading()) << "no file yet";
  EXPECT_EQ(reader.state(), ServiceState());
  struct Step {
    const char* how;
    std::function<void()> change;
    int volume;
  };
  const std::vector<Step> steps = {
      {"written", [&] { writeFile(path_, R"({"volume": 50})"); }, 50},
      {"same size, in place, at once", [&] { writeFile(path_, R"({"volume": 60})"); }, 60},
      {"same size, in place, after it settled",
       [&] {
         age();
         (void)reader.reading();
         writeFile(path_, R"({"volume": 70})");
       },
       70},
      {"same size, in place, its time set back",
       [&] {
         writeFile(path_, R"({"volume": 75})");
         age();
       },
       75},
      {"replaced by a rename", [&] { ASSERT_TRUE(ServiceState::updateAt(path_, [](Json& o) { o["volume"] = 30; })); },
       30},
      {"removed", [&] { std::filesystem::remove(path_); }, ServiceState().volume},
      {"written again", [&] { writeFile(path_, R"({"volume": 20})"); }, 20},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.how);
    s.change();
    EXPECT_EQ(reader.state().volume, s.volume);
  }
}

TEST_F(FileStateStoreTest, AFileHoldingNoObjectReadsAsTheDefaultsAndStaysAsItIs) {
  FileStateStore reader(path_);
  writeFile(path_, R"({"voice": "bf_emma", "muted": true})");
  ASSERT_EQ(reader.state().voice, "bf_emma");
  for (const char* bad : {"{\"voice\": \"am_adam\", ", "[1, 2, 3]", "", "\"text\""}) {
    SCOPED_TRACE(bad);
    writeFile(path_, bad);
    EXPECT_FALSE(reader.reading());
    EXPECT_TRUE(reader.holdsNoObject());
    EXPECT_EQ(reader.state(), ServiceState()) << "as ServiceState::read() gives";
    EXPECT_EQ(ServiceState::readFrom(path_), ServiceState());
    age();
    EXPECT_TRUE(reader.holdsNoObject()) << "still said of the unchanged file";
    EXPECT_EQ(readFile(path_), bad) << "reading never writes";
  }
  writeFile(path_, R"({"voice": "am_adam"})");
  EXPECT_EQ(reader.state().voice, "am_adam") << "a mended file is read again";
  EXPECT_FALSE(reader.holdsNoObject());
  std::filesystem::remove(path_);
  EXPECT_FALSE(reader.reading());
  EXPECT_FALSE(reader.holdsNoObject()) << "a missing file is not a malformed one";
}

// Readers on several threads while the file is replaced: each reading is one
// whole version of the file, never a mix or a crash.
TEST_F(FileStateStoreTest, ReadingsFromSeveralThreadsAreWholeVersions) {
  FileStateStore reader(path_);
  // Two keys that change together, each version naming its number in both
  // (the volume would be held within 0-100).
  ASSERT_TRUE(ServiceState::updateAt(path_, [](Json& o) { o["lastSpeakError"] = "0"; o["lastSpeakErrorAt"] = 0.0; }));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, readings{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!done.load()) {
        const ServiceState s = reader.state();
        if (s.lastSpeakError != std::to_string(static_cast<int>(s.lastSpeakErrorAt))) ++mixed;
        ++readings;
      }
    });
  for (int i = 1; i <= 200; ++i)
    ASSERT_TRUE(ServiceState::updateAt(path_, [i](Json& o) {
      o["lastSpeakError"] = std::to_string(i);
      o["lastSpeakErrorAt"] = double(i);
    }));
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(readings.load(), 0);
  EXPECT_EQ(reader.state().lastSpeakError, "200");
}

// A pipe at the path is refused unread (never waited on): it reads as no
// file and says so, until a file that can be read stands there again.
TEST_F(FileStateStoreTest, ARefusedFileReadsAsNoneUntilItIsMended) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  FileStateStore reader(path_);
  EXPECT_FALSE(reader.reading());
  EXPECT_TRUE(reader.refused());
  EXPECT_FALSE(reader.holdsNoObject());
  EXPECT_EQ(reader.state(), ServiceState());
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  writeFile(path_, R"({"volume": 40})");
  ASSERT_TRUE(reader.reading());
  EXPECT_FALSE(reader.refused());
  EXPECT_EQ(reader.state().volume, 40);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_FALSE(reader.reading());
  EXPECT_FALSE(reader.refused()) << "a missing file is not a refused one";
}

// A file read and found nested too deep to parse is refused as a whole, as
// an update refuses it: never taken for a malformed file that the next
// write would set aside. Still so once its reading is cached; a mended file
// reads again.
TEST_F(FileStateStoreTest, AFileNestedTooDeepReadsAsRefused) {
  FileStateStore reader(path_);
  for (const std::string& deep : {std::string(100000, '['),
                                  R"({"volume": 40, "x": )" + std::string(600, '[') + std::string(600, ']') + "}"}) {
    SCOPED_TRACE(deep.substr(0, 24));
    writeFile(path_, deep);
    EXPECT_FALSE(reader.reading());
    EXPECT_TRUE(reader.refused());
    EXPECT_FALSE(reader.holdsNoObject());
    EXPECT_EQ(reader.refusalCause(), "nested deeper than 512 levels");
    age();
    EXPECT_FALSE(reader.reading());
    EXPECT_TRUE(reader.refused()) << "still said of the unchanged file";
    EXPECT_FALSE(ServiceState::updateAt(path_, [](Json& o) { o["volume"] = 10; }));
    EXPECT_EQ(readFile(path_), deep);
  }
  writeFile(path_, R"({"volume": 40})");
  ASSERT_TRUE(reader.reading());
  EXPECT_FALSE(reader.refused());
  EXPECT_EQ(reader.refusalCause(), "");
}

// A reading that cannot open the file for want of descriptors says nothing
// about the file: it is the last reading still, not a refused or a missing
// file (which would let the service take every session for detached), and
// the file is read again once descriptors are back.
TEST_F(FileStateStoreTest, AReadingShortOfDescriptorsKeepsTheLastOne) {
  FileStateStore reader(path_);
  writeFile(path_, R"({"volume": 40})");
  ASSERT_EQ(reader.state().volume, 40);
  writeFile(path_, R"({"volume": 55, "muted": true})");  // another size: it must be read
  std::optional<StateReading> during;
  bool refusedDuring = true;
  bool noObjectDuring = true;
  {
    test_support::NoFreeDescriptors shortage;
    ASSERT_TRUE(shortage.ok());
    during = reader.reading();
    refusedDuring = reader.refused();
    noObjectDuring = reader.holdsNoObject();
  }
  ASSERT_TRUE(during) << "taken for a file that is not there";
  EXPECT_EQ(during->state.volume, 40) << "the last reading stands";
  EXPECT_FALSE(refusedDuring) << "taken for a refused file";
  EXPECT_FALSE(noObjectDuring);
  EXPECT_EQ(reader.state().volume, 55) << "read again once descriptors are back";
  EXPECT_TRUE(reader.state().muted);
}

// "whole" and "fraction" as a reader of the file's text tells them apart.
std::string kindOf(const Json& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_number_float()) return "fraction";
  if (v.is_number()) return "whole";
  return "other";
}

// Each setter names the key the reading takes it from, and writes a value
// of the kind the file has always held (a percent and a time as whole
// numbers, a speed as a number that may have a fraction).
TEST_F(FileStateStoreTest, EachSetterWritesItsOwnKeyAsTheFileHoldsIt) {
  struct Case {
    const char* key;
    std::function<void(StateChange&)> set;
    Json written;
    std::function<bool(const ServiceState&)> readBack;
  };
  const Case cases[] = {
      {"voice", [](StateChange& c) { c.voice("bf_emma"); }, "bf_emma",
       [](const ServiceState& s) { return s.voice == "bf_emma"; }},
      {"speed", [](StateChange& c) { c.speed(1.25); }, 1.25, [](const ServiceState& s) { return s.speed == 1.25; }},
      {"player", [](StateChange& c) { c.player("mpv"); }, "mpv",
       [](const ServiceState& s) { return s.player == "mpv"; }},
      {"volume", [](StateChange& c) { c.volume(35); }, 35, [](const ServiceState& s) { return s.volume == 35; }},
      {"muted", [](StateChange& c) { c.muted(true); }, true, [](const ServiceState& s) { return s.muted; }},
      {"paused", [](StateChange& c) { c.paused(true); }, true, [](const ServiceState& s) { return s.paused; }},
      {"captions", [](StateChange& c) { c.captions(true); }, true, [](const ServiceState& s) { return s.captions; }},
      {"synthesizing", [](StateChange& c) { c.synthesizing(true); }, true,
       [](const ServiceState& s) { return s.synthesizing; }},
      {"lastSpeakError", [](StateChange& c) { c.lastSpeakError("No session"); }, "No session",
       [](const ServiceState& s) { return s.lastSpeakError == "No session"; }},
      {"lastSpeakErrorAt", [](StateChange& c) { c.lastSpeakErrorAt(1765800000123); }, 1765800000123,
       [](const ServiceState& s) { return s.lastSpeakErrorAt == 1765800000123.0; }},
      {"duckOnDictation", [](StateChange& c) { c.duckOnDictation(false); }, false,
       [](const ServiceState& s) { return !s.duckOnDictation; }},
      {"voiceCommandsEnabled", [](StateChange& c) { c.voiceCommandsEnabled(false); }, false,
       [](const ServiceState& s) { return !s.voiceCommandsEnabled; }},
  };
  for (const auto& c : cases) {
    writeFile(path_, R"({"sessions": [{"id": "a"}], "companionKey": 7})");
    FileStateStore store(path_);
    StateChange change;
    c.set(change);
    ASSERT_TRUE(store.write(change)) << c.key;
    const Json obj = Json::parse(readFile(path_));
    ASSERT_TRUE(obj.contains(c.key)) << c.key;
    EXPECT_EQ(obj[c.key], c.written) << c.key;
    EXPECT_EQ(kindOf(obj[c.key]), kindOf(c.written)) << c.key << ": the kind of value the file holds";
    EXPECT_EQ(obj.size(), 3u) << c.key << ": one key more, the others kept";
    EXPECT_EQ(obj["companionKey"], 7) << c.key;
    EXPECT_TRUE(c.readBack(store.state())) << c.key;
  }
}

// A change of several keys is one update, byte for byte what the same keys
// set by hand give: other programs see the file as before.
TEST_F(FileStateStoreTest, AChangeWritesTheBytesOfTheSameRawUpdate) {
  const std::string byHand = dir_ + "/by-hand.json";
  for (const auto& path : {path_, byHand}) writeFile(path, R"({"sessions": [], "voice": "am_adam"})");
  FileStateStore store(path_);
  ASSERT_TRUE(store.write(StateChange().synthesizing(false).lastSpeakError("Nothing to speak.")));
  ASSERT_TRUE(ServiceState::updateAt(byHand, [](Json& obj) {
    obj["synthesizing"] = false;
    obj["lastSpeakError"] = "Nothing to speak.";
  }));
  EXPECT_EQ(readFile(path_), readFile(byHand));
}

// The store writes the file it was made for, under that file's lock: the
// default file is never touched, and a peer holding the lock keeps the
// write (and the change) out.
TEST_F(FileStateStoreTest, WritesGoToItsOwnFileUnderItsLock) {
  const bool defaultExisted = std::filesystem::exists(ServiceState::path());
  const std::string before = defaultExisted ? readFile(ServiceState::path()) : std::string();
  FileStateStore store(path_);
  ASSERT_TRUE(store.write(StateChange().volume(20)));
  EXPECT_EQ(store.state().volume, 20);
  EXPECT_EQ(std::filesystem::exists(ServiceState::path()), defaultExisted);
  if (defaultExisted) {
    EXPECT_EQ(readFile(ServiceState::path()), before);
  }

  const std::string lock = StateLock::lockPath(path_);
  writeFile(lock, std::to_string(::getpid()));  // a live peer holds it
  bool ran = false;
  EXPECT_FALSE(store.update([&](Json&) { ran = true; }, 0.05));
  EXPECT_FALSE(store.write(StateChange().volume(90), 0.05));
  EXPECT_FALSE(ran);
  EXPECT_EQ(store.state().volume, 20);
  ASSERT_EQ(::unlink(lock.c_str()), 0);
}

// A first run may come before any program made the folder: the store makes
// it, so that the lock beside the file can be taken.
TEST_F(FileStateStoreTest, MakeFolderLetsAFirstWriteLand) {
  const std::string nested = dir_ + "/not/yet/state.json";
  FileStateStore store(nested);
  store.makeFolder();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/not/yet"));
  ASSERT_TRUE(store.write(StateChange().captions(true), 1.0));
  EXPECT_TRUE(store.state().captions);
}

}  // namespace
}  // namespace murla
