// The shared state file beyond its built-in self-test: what an update keeps,
// and what it does with files it cannot trust.
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace fs = std::filesystem;
using murla::Json;
using murla::ServiceState;

using murla::test_support::readFile;
using murla::test_support::runWithFileSizeLimit;
using murla::test_support::writeFile;

namespace {

using murla::test_support::pathExists;

// Keeps the state file and its lock in the scratch folder, away from the one under the home
// folder. Both paths are built in member initialisers, so `dir_` has to be set by the time the
// base class is constructed; setting it in SetUp() would be too late.
class ServiceStateUpdate : public murla::test_support::ScratchFolder {
 protected:
  std::string data_ = dir_ + "/state.json";
  std::string lock_ = data_ + ".lock";
};

// The causes of the refusals of the file at `path` that the log holds, in
// order.
std::vector<std::string> refusalsSaid(const std::string& path) {
  std::vector<std::string> causes;
  auto log = murla::Log::shared();
  // A log without a file cannot be searched. The text returned matches no expected cause, so the
  // caller's comparison fails with a readable reason.
  if (!log->fileSink()) return {"no log file"};
  // Whatever the sink still holds back has to reach the file before it is read.
  log->fileSink()->flush();
  for (const auto& line : murla::test_support::readLines(log->fileSink()->filePath())) {
    auto o = murla::json::parseObject(line);
    // The log is shared by the whole process, so entries are picked by message here and by path on
    // the next line; other tests' refusals concern other paths.
    if (!o || o->value("msg", "") != "state file refused; left as it is and not written") continue;
    if ((*o)["input"].value("path", "") == path) causes.push_back((*o)["input"].value("cause", ""));
  }
  return causes;
}

}  // namespace

TEST(ServiceStateRead, KeyKindsAndDefaults) {
  // A default-constructed state is the baseline: a key that is missing or of an unusable kind
  // reads as the value checked here.
  const ServiceState d;
  EXPECT_EQ(d.voice, "af_heart");
  EXPECT_EQ(d.speed, 1.5);
  EXPECT_EQ(d.player, "paplay");
  EXPECT_EQ(d.volume, 100);
  EXPECT_FALSE(d.muted || d.paused || d.captions || d.synthesizing || d.autoSubmitEnabled);
  EXPECT_TRUE(d.duckOnDictation && d.voiceCommandsEnabled);
  EXPECT_EQ(d.lastSpeakError, "");
  EXPECT_EQ(d.lastSpeakErrorAt, 0);

  // Each row pairs a JSON text with a check on the state read from it. A number out of range is
  // held at the nearer limit, while a value of the wrong kind gives the default: volume -5 reads
  // as 0, but volume "80" as 100. For booleans 0 and 1 are accepted and 2 is not.
  const struct {
    const char* json;
    std::function<bool(const ServiceState&)> holds;
  } cases[] = {
      {R"({"volume":80.0})", [](const ServiceState& s) { return s.volume == 80; }},
      // A fraction is rounded to the nearest percent, then held within 0-100.
      {R"({"volume":80.5})", [](const ServiceState& s) { return s.volume == 81; }},
      {R"({"volume":80.4})", [](const ServiceState& s) { return s.volume == 80; }},
      {R"({"volume":-0.4})", [](const ServiceState& s) { return s.volume == 0; }},
      {R"({"volume":150.7})", [](const ServiceState& s) { return s.volume == 100; }},
      {R"({"volume":1e12})", [](const ServiceState& s) { return s.volume == 100; }},
      {R"({"volume":"80"})", [](const ServiceState& s) { return s.volume == 100; }},
      // Whole numbers outside 0-100: held within.
      {R"({"volume":-5})", [](const ServiceState& s) { return s.volume == 0; }},
      {R"({"volume":500})", [](const ServiceState& s) { return s.volume == 100; }},
      {R"({"muted":1,"paused":0})", [](const ServiceState& s) { return s.muted && !s.paused; }},
      {R"({"muted":2})", [](const ServiceState& s) { return !s.muted; }},
      {R"({"muted":"true"})", [](const ServiceState& s) { return !s.muted; }},
      {R"({"duckOnDictation":0.0})", [](const ServiceState& s) { return !s.duckOnDictation; }},
      {R"({"voice":""})", [](const ServiceState& s) { return s.voice.empty(); }},
      {R"({"voice":null,"speed":null})", [](const ServiceState& s) { return s == ServiceState(); }},
      {R"({"speed":2})", [](const ServiceState& s) { return s.speed == 2.0; }},
      {R"({"speed":true})", [](const ServiceState& s) { return s.speed == 1.5; }},
      {R"({"speed":[1]})", [](const ServiceState& s) { return s.speed == 1.5; }},
      {R"({"speed":"fast"})", [](const ServiceState& s) { return s.speed == 1.5; }},
      // Outside what the engines take: held within it.
      {R"({"speed":0})", [](const ServiceState& s) { return s.speed == ServiceState::minSpeed; }},
      {R"({"speed":-1})", [](const ServiceState& s) { return s.speed == ServiceState::minSpeed; }},
      {R"({"speed":1e308})", [](const ServiceState& s) { return s.speed == ServiceState::maxSpeed; }},
      {R"({"speed":0.1})", [](const ServiceState& s) { return s.speed == 0.1; }},
      {R"({"speed":4})", [](const ServiceState& s) { return s.speed == 4.0; }},
      {R"({"lastSpeakErrorAt":1717171717.5,"lastSpeakError":"boom"})",
       [](const ServiceState& s) { return s.lastSpeakErrorAt == 1717171717.5 && s.lastSpeakError == "boom"; }},
      {R"({"voiceCommandsEnabled":false,"autoSubmitEnabled":true})",
       [](const ServiceState& s) { return !s.voiceCommandsEnabled && s.autoSubmitEnabled; }},
      {R"([1,2])", [](const ServiceState& s) { return s == ServiceState(); }},
      {R"("text")", [](const ServiceState& s) { return s == ServiceState(); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds(ServiceState::from(Json::parse(c.json)))) << c.json;
}

// A speed held within the engines' range or a volume within 0-100, or
// either read as the default, is said once per value found, however often
// the file is read.
TEST_F(ServiceStateUpdate, ASpeedOrVolumeHeldWithinRangeIsSaidOnce) {
  const auto log = murla::Log::shared();
  ASSERT_TRUE(log->fileSink());
  const struct {
    const char* file;
    const char* key;
    double read;
    const char* said;
  } cases[] = {
      {R"({"speed":0})", "speed", ServiceState::minSpeed, "state file speed out of range; held within it"},
      {R"({"speed":1e308})", "speed", ServiceState::maxSpeed, "state file speed out of range; held within it"},
      {R"({"speed":"fast"})", "speed", 1.5, "state file speed is no number; reading the default"},
      {R"({"volume":-5})", "volume", 0, "state file volume out of range; held within it"},
      {R"({"volume":500})", "volume", 100, "state file volume out of range; held within it"},
      {R"({"volume":-1e12})", "volume", 0, "state file volume out of range; held within it"},
      {R"({"volume":"loud"})", "volume", 100, "state file volume is no number; reading the default"},
      {R"({"volume":50.5})", "volume", 51, "state file volume is no whole number; rounded"},
      {R"({"volume":100.2})", "volume", 100, "state file volume is no whole number; rounded"},
      {R"({"volume":-3.5})", "volume", 0, "state file volume out of range; held within it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this flush, lines left over from the previous row could land after `before` and be
    // counted for this one.
    log->fileSink()->flush();
    // Marks where this row's lines begin. Several rows expect the same message, so a search of the
    // whole log would count their entries too.
    const std::size_t before = readFile(log->fileSink()->filePath()).size();
    writeFile(data_, c.file);
    // Three reads of the same value must add one line to the log, not three.
    for (int i = 0; i < 3; ++i) {
      const ServiceState s = ServiceState::readFrom(data_);
      // The two branches have different types, so volume is converted to double before the
      // comparison: 50.5 in the file is read as 51 and compared with 51.0.
      EXPECT_EQ(std::string(c.key) == "speed" ? s.speed : s.volume, c.read);
    }
    log->fileSink()->flush();
    std::vector<murla::Json> said;
    std::istringstream added(readFile(log->fileSink()->filePath()).substr(before));
    for (std::string line; std::getline(added, line);) {
      auto o = murla::json::parseObject(line);
      if (o && o->value("msg", "") == c.said) said.push_back((*o)["input"]);
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["used"], c.read);
    // The log carries the value found as compact JSON text, not as the value itself, so the string
    // "fast" is expected with its quotes. The number actually used stands beside it under `used`.
    EXPECT_EQ(said[0][c.key], murla::json::compact(murla::Json::parse(c.file)[c.key]).value());
  }
  // Values within the ranges are taken as they are, unsaid.
  log->fileSink()->flush();
  const std::size_t before = readFile(log->fileSink()->filePath()).size();
  writeFile(data_, R"({"speed":0.1,"volume":0})");
  EXPECT_EQ(ServiceState::readFrom(data_).volume, 0);
  // 100.0 is written as a fraction but is a whole number, so it must not bring up the rounding
  // message.
  writeFile(data_, R"({"speed":4,"volume":100.0})");
  EXPECT_EQ(ServiceState::readFrom(data_).volume, 100);
  log->fileSink()->flush();
  // All the messages in the table above contain the words "state file", so this one search would
  // find any of them.
  EXPECT_EQ(readFile(log->fileSink()->filePath()).substr(before).find("state file"), std::string::npos);
}

TEST_F(ServiceStateUpdate, BrokenFilesReadAsDefaults) {
  // The third text breaks off inside a value and the fourth wraps the object in an array. Neither
  // may yield its voice: a file is taken as a whole object or not at all.
  for (const char* content : {"", "{ this is not json", "{\"voice\":\"bf_", "[{\"voice\":\"x\"}]", "null"}) {
    writeFile(data_, content);
    EXPECT_EQ(ServiceState::readFrom(data_), ServiceState()) << content;
  }
  EXPECT_EQ(ServiceState::readFrom(dir_ + "/missing.json"), ServiceState());
}

TEST_F(ServiceStateUpdate, KeepsEveryOtherKeyAndWritesSortedPrettyJson) {
  // `futureFlag`, `deeplyNested` and `sessions` are no fields of ServiceState. They survive only
  // if the update changes the object read from the file; converting to a ServiceState and writing
  // that back would drop them.
  writeFile(data_, R"({"voice":"af_bella","futureFlag":true,"deeplyNested":{"x":1,"a":"b/c"},"speed":1.50,)"
              R"("sessions":[{"id":"s1","transcript":"/t/a.jsonl"}]})");
  ASSERT_TRUE(ServiceState::updateAt(data_, [](Json& o) { o["volume"] = 80; }));
  auto obj = Json::parse(readFile(data_));
  EXPECT_EQ(obj["futureFlag"], true);
  EXPECT_EQ(obj["deeplyNested"], Json::parse(R"({"x":1,"a":"b/c"})"));
  EXPECT_EQ(obj["sessions"][0]["transcript"], "/t/a.jsonl");
  EXPECT_EQ(obj["speed"], 1.5);
  EXPECT_EQ(obj["volume"], 80);
  const std::string text = readFile(data_);
  // The writer escapes a slash within a string as `\/`. JSON allows both forms, and the parsed
  // value is still "b/c", as the check on `deeplyNested` above shows.
  EXPECT_NE(text.find("\"a\": \"b\\/c\""), std::string::npos) << text;
  EXPECT_LT(text.find("\"deeplyNested\""), text.find("\"futureFlag\"")) << "keys sorted";
  EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
  // A finished update leaves neither its temporary file nor its lock behind.
  EXPECT_FALSE(pathExists(data_ + ".tmp"));
  EXPECT_FALSE(pathExists(lock_));
}

TEST_F(ServiceStateUpdate, CreatesTheFileAndRewritesEvenWithoutChange) {
  // With no file there, the mutation starts from an empty object. The result therefore holds
  // `muted` alone; defaults of the other fields are not written out.
  ASSERT_TRUE(ServiceState::updateAt(data_, [](Json& o) { o["muted"] = true; }));
  EXPECT_EQ(Json::parse(readFile(data_)), Json::parse(R"({"muted":true})"));
  writeFile(data_, R"({"b":1,"a":2})");
  ASSERT_TRUE(ServiceState::updateAt(data_, [](Json&) {}));
  // Compares the exact text, which fixes the layout: keys sorted, an indent of two spaces and no
  // newline at the end.
  EXPECT_EQ(readFile(data_), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

// A file that is not a JSON object is kept aside before it is replaced, so the
// other program's keys can still be recovered.
TEST_F(ServiceStateUpdate, NonObjectFileIsKeptAsCorruptCopy) {
  // The second text breaks off inside a key, and the last is an empty file, which counts as
  // damaged as well and gets an empty copy.
  for (const std::string content : {"[1,2,3]", "{\"sessions\":[{\"id\":\"s1\"}], \"voi", ""}) {
    writeFile(data_, content);
    ::unlink((data_ + ".corrupt").c_str());
    ASSERT_TRUE(ServiceState::updateAt(data_, [](Json& o) { o["voice"] = "am_adam"; })) << content;
    // Nothing is salvaged from the damaged text: the mutation is given an empty object, so its own
    // key is the only one in the new file.
    EXPECT_EQ(Json::parse(readFile(data_)), Json::parse(R"({"voice":"am_adam"})"));
    EXPECT_EQ(readFile(data_ + ".corrupt"), content);
  }
}

// Each damaged file set aside keeps the ones set aside before it, up to five,
// newest first; the oldest goes.
TEST_F(ServiceStateUpdate, EarlierCorruptCopiesAreKeptUpToFive) {
  const std::string copy = data_ + ".corrupt";
  for (int i = 1; i <= 7; ++i) {
    // The update in the previous round left a valid file, so it has to be damaged again each time.
    // The number in the text tells the copies apart.
    writeFile(data_, "{ damaged " + std::to_string(i));
    ASSERT_TRUE(ServiceState::updateAt(data_, [](Json& o) { o["voice"] = "am_adam"; }));
  }
  EXPECT_EQ(readFile(copy), "{ damaged 7");
  // After seven rounds the unnumbered copy holds 7 and the suffixes run backwards from it: .1
  // holds 7 - 1 = 6 and .4 holds 7 - 4 = 3. Texts 1 and 2 have dropped out.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(readFile(copy + "." + std::to_string(i)), "{ damaged " + std::to_string(7 - i));
  // The unnumbered copy counts as one of the five, so the last suffix is .4.
  EXPECT_FALSE(pathExists(copy + ".5"));
  EXPECT_EQ(Json::parse(readFile(data_)), Json::parse(R"({"voice":"am_adam"})"));
}

// A file nested too deep to be read safely is neither read nor replaced, nor
// copied aside: it stays exactly as its writer left it.
TEST_F(ServiceStateUpdate, TooDeepFileIsLeftAsItIsAndSaidOnce) {
  // The brackets balance, so this is valid JSON and only its depth stands in the way: 100000
  // nested arrays against a limit of 512. That is why it counts as refused and not as damaged,
  // which would have it copied aside and replaced.
  const std::string deep = R"({"voice":"bf_emma","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  writeFile(data_, deep);
  EXPECT_EQ(ServiceState::readFrom(data_), ServiceState());
  bool ran = false;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ServiceState::updateAt(data_, [&](Json& o) {
      ran = true;
      o["voice"] = "am_adam";
    }));
  }
  // The refusal comes before the mutation is called, so a caller's side effects do not happen
  // either.
  EXPECT_FALSE(ran);
  EXPECT_EQ(readFile(data_), deep);
  EXPECT_FALSE(pathExists(data_ + ".corrupt"));
  EXPECT_FALSE(pathExists(lock_));
  // One read and three updates met this file, yet the list must hold a single entry.
  EXPECT_EQ(refusalsSaid(data_), std::vector<std::string>{"nested deeper than 512 levels"});
}

// What stands at the state file's path is whatever another program put
// there. A pipe nobody writes, a link to an endless device and a file larger
// than any state file are refused unread: every reader sees no file, an
// update leaves it exactly as it is, and each is said once with its cause.
TEST_F(ServiceStateUpdate, WhatIsNoStateFileIsRefusedUnread) {
  // The string is left open. truncate() extends the file with zero bytes to one byte over the cap,
  // so the content would be malformed if it were read. A reader that ignored the cap would then
  // set the file aside, which the checks below would notice.
  const std::string bigStart = R"({"voice":"bf_emma","pad":")";
  const struct {
    const char* name;
    // Returns 0 on success, as the system calls do. The `code` below is the errno value that
    // readFileAt() must report.
    std::function<int(const std::string&)> make;
    int code;
    const char* cause;
  } cases[] = {
      {"a pipe nobody writes", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }, EINVAL,
       "not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }, EINVAL,
       "not a regular file"},
      {"a file larger than any state file",
       [&](const std::string& p) {
         writeFile(p, bigStart);
         return ::truncate(p.c_str(), static_cast<off_t>(ServiceState::maxFileBytes) + 1);
       },
       EFBIG, "larger than 16 MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path for each case keeps the log search by path from mixing up the two cases that share a
    // cause.
    const std::string path = dir_ + "/state-" + std::to_string(++n) + ".json";
    ASSERT_EQ(c.make(path), 0) << c.name;
    struct stat was {};
    // lstat() looks at the link itself; stat() would follow it and describe /dev/zero.
    ASSERT_EQ(::lstat(path.c_str(), &was), 0);
    // Opening a pipe for reading normally waits for a writer. The reads run on another thread so
    // that such a wait shows up as a time-out and does not hang the test.
    auto reads = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i) {
        const auto bytes = ServiceState::readFileAt(path);
        EXPECT_EQ(bytes.code(), c.code) << c.name;
        EXPECT_EQ(ServiceState::readFrom(path), ServiceState()) << c.name;
        murla::FileStateStore reader(path);
        EXPECT_FALSE(reader.reading()) << c.name;
        EXPECT_FALSE(reader.holdsNoObject()) << c.name << ": refused, not malformed (never set aside)";
        EXPECT_TRUE(reader.refused()) << c.name;
        bool ran = false;
        EXPECT_FALSE(ServiceState::updateAt(path, [&](Json& o) {
          ran = true;
          o["voice"] = "am_adam";
        })) << c.name;
        EXPECT_FALSE(ran) << c.name;
      }
    });
    const bool answered = reads.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) {
      // Stuck opening the pipe: a writer lets it go, so the test ends.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // A non-blocking open for writing fails when no reader has the pipe open or is waiting to
      // open it; then there is nothing to close.
      if (writer >= 0) ::close(writer);
    }
    // Leaving the test here still destroys `reads`, and the future of std::async waits for its
    // thread when destroyed. The writer opened above is what lets a stuck thread finish.
    ASSERT_TRUE(answered) << c.name << ": a read waited on what stands at the path";
    reads.get();
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0) << c.name;
    // The same inode, type and size show that the entry was not renamed away, replaced or written
    // to.
    EXPECT_EQ(now.st_ino, was.st_ino) << c.name << ": left in place";
    EXPECT_EQ(now.st_mode, was.st_mode) << c.name;
    EXPECT_EQ(now.st_size, was.st_size) << c.name;
    EXPECT_FALSE(pathExists(path + ".corrupt")) << c.name;
    EXPECT_FALSE(pathExists(path + ".lock")) << c.name;

    // Each of the three rounds goes to the path four ways: the raw read, the parsed read, the
    // store and the update. Those twelve attempts must share one log entry.
    EXPECT_EQ(refusalsSaid(path), std::vector<std::string>{c.cause})
        << c.name << ": said once with its cause, however often it was read";
  }
}

// The cap leaves room for any real file: one of exactly that size is read.
TEST_F(ServiceStateUpdate, AFileOfTheCapsSizeIsRead) {
  std::string big = R"({"voice":"bf_emma","pad":")";
  // The 2 leaves room for the closing quote and brace: opening text, padding and ending add up to
  // exactly maxFileBytes.
  big += std::string(ServiceState::maxFileBytes - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), ServiceState::maxFileBytes);
  writeFile(data_, big);
  EXPECT_EQ(ServiceState::readFrom(data_).voice, "bf_emma");
  // The update has to accept a file of this size too, or `pad` could not be removed.
  ASSERT_TRUE(ServiceState::updateAt(data_, [](Json& o) { o.erase("pad"); }));
  EXPECT_EQ(Json::parse(readFile(data_)), Json::parse(R"({"voice":"bf_emma"})"));
}

TEST_F(ServiceStateUpdate, NoCopyNoWrite) {
  writeFile(data_, "[1]");
  fs::create_directory(data_ + ".corrupt");  // the copy cannot be made
  // With an entry inside, a plain remove() of the folder fails as well, so the name cannot be
  // cleared that way for the copy.
  fs::create_directory(data_ + ".corrupt/x");
  // The file holds the only copy of the damaged text. If that cannot be put aside, the update has
  // to give up before writing.
  EXPECT_FALSE(ServiceState::updateAt(data_, [](Json& o) { o["voice"] = "am_adam"; }));
  EXPECT_EQ(readFile(data_), "[1]");
  EXPECT_FALSE(pathExists(lock_));
}

// Failures that used to look like success: each returns false and leaves the
// file as it was.
TEST_F(ServiceStateUpdate, FailuresAreReportedAndTouchNothing) {
  const std::string original = R"({"sessions":[{"id":"s1"}],"voice":"bf_emma"})";

  // The temporary file cannot be written whole (a full disk, here a file
  // size limit smaller than the new content): the write is not reported as
  // done, the file keeps its content and the temporary file is gone.
  writeFile(data_, original);
  // The limit equals the size of the original, so rewriting the same amount would fit but the note
  // of 4096 characters cannot. The body runs in a child process, which keeps the limit away from
  // the other tests, and its result comes back as a number.
  const int childSaw = runWithFileSizeLimit(original.size(), [&] {
    return ServiceState::updateAt(data_, [](Json& o) { o["note"] = std::string(4096, 'x'); }) ? 1 : 0;
  });
  EXPECT_EQ(childSaw, 0) << "1: reported as written; -1: the child failed";
  EXPECT_EQ(readFile(data_), original);
  EXPECT_FALSE(pathExists(lock_));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // rfind() with position 0 can match only at the start of the name, so this finds a temporary
    // file whatever suffix follows the prefix.
    EXPECT_EQ(entry.path().filename().string().rfind("state.json.tmp", 0), std::string::npos) << entry.path();
  }

  struct Case {
    const char* name;
    std::function<void()> arrange;
    ServiceState::Mutation mutation;
    std::function<void()> undo;
  };
  // The first mutation stores NaN, which JSON cannot express. The second throws, and updateAt()
  // must turn that into false without letting it escape. The third leaves an array where the file
  // has to hold an object.
  std::vector<Case> cases = {
      {"value has no JSON form", [] {}, [](Json& o) { o["speed"] = std::nan(""); }, [] {}},
      {"mutation throws", [] {}, [](Json&) { throw std::runtime_error("no"); }, [] {}},
      {"mutation replaces the object", [] {}, [](Json& o) { o = Json::array(); }, [] {}},
  };
  for (auto& c : cases) {
    writeFile(data_, original);
    c.arrange();
    EXPECT_FALSE(ServiceState::updateAt(data_, c.mutation)) << c.name;
    c.undo();
    EXPECT_EQ(readFile(data_), original) << c.name;
    // The lock must be released on the failing paths too, a throwing mutation included; a leftover
    // would hold up the next update.
    EXPECT_FALSE(pathExists(lock_)) << c.name;
  }
}

TEST_F(ServiceStateUpdate, UnreadableFileIsNotReplaced) {
  fs::create_directories(data_ + "/inside");  // exists, cannot be read as a file
  // A path that exists but cannot be read differs from a missing file: taking it for missing would
  // start from an empty object and try to replace what is there.
  EXPECT_FALSE(ServiceState::updateAt(data_, [](Json& o) { o["voice"] = "x"; }));
  EXPECT_TRUE(fs::is_directory(data_ + "/inside"));
}

TEST_F(ServiceStateUpdate, HeldLockSkipsTheWriteWithoutCallingTheMutation) {
  writeFile(data_, R"({"voice":"bf_emma"})");
  // Our own process id names a live process and the file is fresh, so the lock counts as held
  // until the wait of 0.05 s runs out.
  writeFile(lock_, std::to_string(::getpid()));
  bool called = false;
  EXPECT_FALSE(ServiceState::updateAt(data_, [&](Json&) { called = true; }, 0.05));
  EXPECT_FALSE(called);
  EXPECT_EQ(readFile(data_), R"({"voice":"bf_emma"})");
  EXPECT_TRUE(pathExists(lock_)) << "someone else's lock is left alone";
}

TEST_F(ServiceStateUpdate, NestedUpdateFailsAndOuterCompletes) {
  // Starts as true, so the check below passes only if the nested update really ran and returned
  // false.
  bool inner = true;
  EXPECT_TRUE(ServiceState::updateAt(
      data_,
      [&](Json& o) {
        // The outer update holds the lock, so this one times out after 0.1 s. Had it gone through,
        // its key would be lost anyway once the outer update wrote the object it had already read.
        inner = ServiceState::updateAt(data_, [](Json& i) { i["inner"] = true; }, 0.1);
        o["outer"] = true;
      },
      0.1));
  EXPECT_FALSE(inner);
  EXPECT_EQ(Json::parse(readFile(data_)), Json::parse(R"({"outer":true})"));
}

TEST_F(ServiceStateUpdate, ConcurrentThreadsLoseNoUpdate) {
  writeFile(data_, R"({"n":0,"keep":"me"})");
  constexpr int threads = 8, each = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        // The increment is correct only if reading, changing and writing all happen under one hold
        // of the lock; otherwise two threads could start from the same `n`. Failed updates are
        // counted apart, so a skipped write is not mistaken for a lost one.
        if (!ServiceState::updateAt(data_, [](Json& o) { o["n"] = o["n"].get<int>() + 1; })) ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures, 0);
  auto obj = Json::parse(readFile(data_));
  // 8 threads with 40 updates each make 320; a smaller number would mean that one write covered
  // another.
  EXPECT_EQ(obj["n"], threads * each);
  EXPECT_EQ(obj["keep"], "me");
}

TEST(ServiceStatePath, FixedAtFirstUseUnderHome) {
  const std::string home = std::getenv("HOME");
  // path() keeps its first answer for the life of the process, so this expects HOME to be
  // unchanged since the first call, which another test may have made.
  const std::string first = ServiceState::path();
  EXPECT_EQ(first, home + "/.claude/tts/state.json");
  ::setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(ServiceState::path(), first);
  ::setenv("HOME", home.c_str(), 1);
}

TEST(ServiceStateCodable, StrictRoundTrip) {
  ServiceState s;
  s.voice = "am_adam";
  s.volume = 55;
  s.autoSubmitEnabled = true;
  // decode() is all or nothing, unlike from(): one missing key or one value of the wrong kind
  // yields no state at all.
  auto back = ServiceState::decode(s.toJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  Json missing = s.toJson();
  missing.erase("player");
  EXPECT_FALSE(ServiceState::decode(missing).has_value());
  Json wrong = s.toJson();
  // from() reads 1 as true, but decode() insists on a real boolean.
  wrong["muted"] = 1;
  EXPECT_FALSE(ServiceState::decode(wrong).has_value());
}

// Every row of the field table, whatever rows it gains: a value of the row's
// kind goes through the view, the strict decoding and the file unchanged; a
// value of another kind costs that key alone its default when read, and
// fails the strict decoding.
template <typename T>
T otherThan(const T& value) {
  // The branches are chosen at compile time, since `!value` would not compile for a string. With
  // the defaults, speed 1.5 becomes 1.75 and volume 100 becomes 93. Adding to the volume would not
  // do: 107 would be held at 100, the default again.
  if constexpr (std::is_same_v<T, std::string>) return value + "-changed";
  else if constexpr (std::is_same_v<T, bool>) return !value;
  // A speed stays within what the engines take and a volume within 0-100
  // (a value outside is held in).
  else if constexpr (std::is_same_v<T, double>) return value + 0.25;
  else return value - 7;
}

// Gives values that must not be taken for a T. Null, an array and an object are wrong for each
// kind; the branches add the near misses.
template <typename T>
std::vector<Json> ofAnotherKind() {
  std::vector<Json> values{nullptr, Json::array({1}), Json::object({{"k", 1}})};
  if constexpr (std::is_same_v<T, std::string>) {
    values.insert(values.end(), {Json(42), Json(true)});
  } else if constexpr (std::is_same_v<T, bool>) {
    // 0 and 1 are left out because from() accepts them as booleans.
    values.insert(values.end(), {Json(2), Json(0.5), Json("true")});
  } else if constexpr (std::is_same_v<T, int>) {
    // 1e12 is a number, but for the volume from() holds it at 100, which is also the default, so
    // the comparison with the default still works.
    values.insert(values.end(), {Json(1e12), Json("80"), Json(true)});
  } else {
    // Whole numbers are left out, as a double field takes them: speed 2 reads as 2.0.
    values.insert(values.end(), {Json("1.5"), Json(true)});
  }
  return values;
}

TEST_F(ServiceStateUpdate, EveryFieldRoundTripsAndFallsBackToItsOwnDefault) {
  using murla::serviceStateFields;
  const ServiceState defaults;
  ServiceState allChanged;
  for (const auto& field : serviceStateFields) {
    // The table stores its member pointers in a variant. The visit hands over each pointer with
    // its real type, so otherThan() picks the right kind of change.
    std::visit([&](auto member) { allChanged.*member = otherThan(defaults.*member); }, field.member);
  }
  ASSERT_EQ(allChanged.toJson().size(), std::size(serviceStateFields)) << "two rows share a key";
  for (std::size_t i = 0; i < std::size(serviceStateFields); ++i) {
    for (std::size_t j = i + 1; j < std::size(serviceStateFields); ++j) {
      // Variants holding different types compare unequal, so this can only fail for two rows that
      // point at the same member.
      EXPECT_NE(serviceStateFields[i].member, serviceStateFields[j].member)
          << serviceStateFields[i].key << " and " << serviceStateFields[j].key << " share a member";
    }
  }
  EXPECT_EQ(ServiceState::from(allChanged.toJson()), allChanged);
  EXPECT_EQ(ServiceState::decode(allChanged.toJson()), allChanged);

  for (const auto& field : serviceStateFields) {
    SCOPED_TRACE(field.key);
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(defaults.*member)>;
          // Only this key differs from the defaults, on disk as in the view.
          ServiceState one;
          one.*member = allChanged.*member;
          ASSERT_TRUE(ServiceState::updateAt(data_, [&](Json& o) { o[field.key] = one.*member; }));
          EXPECT_EQ(ServiceState::readFrom(data_), one);
          // Removes the key again, so the next row starts from a file holding an empty object and
          // no leftovers of this one.
          ASSERT_TRUE(ServiceState::updateAt(data_, [&](Json& o) { o.erase(field.key); }));

          // The other fields keep their changed values. A wrong value that reset its neighbours as
          // well would therefore show up, which a state full of defaults would hide.
          ServiceState expected = allChanged;
          expected.*member = defaults.*member;
          for (const Json& wrong : ofAnotherKind<T>()) {
            Json obj = allChanged.toJson();
            obj[field.key] = wrong;
            EXPECT_EQ(ServiceState::from(obj), expected) << wrong.dump();
            EXPECT_FALSE(ServiceState::decode(obj).has_value()) << wrong.dump();
          }
          // A missing key has to behave like one of the wrong kind: the default for that field
          // from from(), and no result from decode().
          Json without = allChanged.toJson();
          without.erase(field.key);
          EXPECT_EQ(ServiceState::from(without), expected);
          EXPECT_FALSE(ServiceState::decode(without).has_value());
        },
        field.member);
  }
}
