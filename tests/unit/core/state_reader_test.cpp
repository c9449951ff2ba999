// The state file's reader: a change of any kind is seen at the next reading,
// an unchanged file is not parsed again, and a file holding no JSON object
// reads as the defaults without being touched.
#include "core/state_reader.h"

#include "core/json.h"
#include "core/service_state.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace murla {
namespace {

using test_support::readFile;
using test_support::writeFile;

class FileStateReaderTest : public test_support::ScratchFolder {
 protected:
  std::string path_ = dir_ + "/state.json";

  // Sets the file's modification time two seconds back, out of the window
  // in which a reading always compares bytes.
  void age() {
    const timespec times[2] = {{::time(nullptr) - 2, 0}, {::time(nullptr) - 2, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
};

TEST_F(FileStateReaderTest, AnUnchangedFileIsNotParsedAgain) {
  writeFile(path_, R"({"voice": "bf_emma", "volume": 40, "sessions": {"a": 1}})");
  FileStateReader reader(path_);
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

TEST_F(FileStateReaderTest, EveryKindOfChangeIsSeenAtTheNextReading) {
  FileStateReader reader(path_);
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

TEST_F(FileStateReaderTest, AFileHoldingNoObjectReadsAsTheDefaultsAndStaysAsItIs) {
  FileStateReader reader(path_);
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
TEST_F(FileStateReaderTest, ReadingsFromSeveralThreadsAreWholeVersions) {
  FileStateReader reader(path_);
  ASSERT_TRUE(ServiceState::updateAt(path_, [](Json& o) { o["volume"] = 0; o["speed"] = 0.0; }));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, readings{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!done.load()) {
        const ServiceState s = reader.state();
        if (s.speed != s.volume) ++mixed;
        ++readings;
      }
    });
  for (int i = 1; i <= 200; ++i)
    ASSERT_TRUE(ServiceState::updateAt(path_, [i](Json& o) { o["volume"] = i; o["speed"] = double(i); }));
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(readings.load(), 0);
  EXPECT_EQ(reader.state().volume, 200);
}

// A pipe at the path is refused unread (never waited on): it reads as no
// file and says so, until a file that can be read stands there again.
TEST_F(FileStateReaderTest, ARefusedFileReadsAsNoneUntilItIsMended) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  FileStateReader reader(path_);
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

}  // namespace
}  // namespace murla
