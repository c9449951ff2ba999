// The pairing files: our code file (its exact bytes, its mode from the
// start, its folder) and the daemon's two files read strictly.
#include "core/file_sink.h"
#include "core/log.h"
#include "integrations/model/bridge_pairing.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murla::integrations {
namespace {

using Clock = BridgePairing::Clock;
using State = BridgePairing::TokensRead::State;

// The mask drops the file-type bits and keeps the permission bits with setuid, setgid and sticky,
// so a regular file of mode 0100600 gives 0600. A failed stat gives 0, which matches no mode
// expected below, so a missing file fails the check.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The implicit duration conversion compiles only when the clock ticks at least as finely as a
// microsecond, so no digits are lost before mintCode sees the time.
Clock::time_point at(std::int64_t micros) { return Clock::time_point(std::chrono::microseconds(micros)); }

// None of the folders home, .claude and tts exists yet, so mintCode has to create them. The time
// and the random number are passed in, which makes the file's bytes predictable.
TEST(BridgePairing, MintWritesTheExactFileCreatedPrivate) {
  const std::string root = test_support::freshFolder("pairing-mint");
  const BridgePairing pairing(root + "/home/.claude/tts");
  EXPECT_EQ(pairing.activeCodePath(), root + "/home/.claude/tts/active-pair-code.json");
  EXPECT_EQ(pairing.tokensPath(), root + "/home/.claude/tts/bridge-tokens.json");
  EXPECT_EQ(pairing.pidPath(), root + "/home/.claude/tts/daemon.pid");

  struct Case {
    int random;
    const char* code;
  };
  // Both ends of the range and a number that needs zeros in front: 42 must become six digits. The
  // cases share one path, so the second and third also replace an existing file.
  for (const Case c : {Case{42, "000042"}, Case{0, "000000"}, Case{999999, "999999"}}) {
    // 1,700,000,000.123456 s: the file keeps whole milliseconds, truncated.
    const Result<BridgePairing::ActiveCode> minted = pairing.mintCode(at(1700000000123456), [&] { return c.random; });
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(minted.ok()) << minted.message();
    EXPECT_EQ(minted->code, c.code);
    // The returned expiry keeps its microseconds; the truncation to milliseconds concerns the file
    // alone.
    EXPECT_EQ(minted->expiresAt - at(1700000000123456), std::chrono::seconds(300));
    // 1700000000123456 µs plus 300 s is 1700000300123456 µs, which truncates to 1700000300123 ms.
    // The whole text is compared, so key order, missing spaces and the missing final newline are
    // fixed too.
    EXPECT_EQ(test_support::readFile(pairing.activeCodePath()),
              std::string("{\"code\":\"") + c.code + "\",\"expiresAt\":1700000300123}");
    EXPECT_EQ(modeOf(pairing.activeCodePath()), 0600u);
  }
  // New folders are private; their parents too.
  EXPECT_EQ(modeOf(root + "/home/.claude/tts"), 0700u);
  EXPECT_EQ(modeOf(root + "/home/.claude"), 0700u);
}

TEST(BridgePairing, MintReplacesAWiderFileAndKeepsTheFolderMode) {
  const std::string dir = test_support::freshFolder("pairing-wider");
  ::chmod(dir.c_str(), 0755);
  const BridgePairing pairing(dir);
  // An older file with a wider mode stands in the way. Writing into it in place would keep its
  // 0644, so the 0600 below shows that the mode does not come from the old file.
  test_support::writeFile(pairing.activeCodePath(), "{\"code\":\"111111\"}");
  ::chmod(pairing.activeCodePath().c_str(), 0644);
  ASSERT_TRUE(pairing.mintCode(Clock::now(), [] { return 7; }).ok());
  EXPECT_EQ(modeOf(pairing.activeCodePath()), 0600u);
  EXPECT_EQ(modeOf(dir), 0755u) << "an existing folder keeps its mode";

  // A failure leaves the old file as it was.
  const std::string before = test_support::readFile(pairing.activeCodePath());
  // 1000000 is one past 999999, the largest six-digit code. The refusal must come before the file
  // is touched, as the next line compares its bytes.
  EXPECT_FALSE(pairing.mintCode(Clock::now(), [] { return 1000000; }).ok());
  EXPECT_EQ(test_support::readFile(pairing.activeCodePath()), before);
  // A regular file is used as a folder here, so creating anything below it fails whoever runs the
  // test; a permission bit would not stop root.
  const BridgePairing blocked(pairing.activeCodePath() + "/sub");
  const auto refused = blocked.mintCode(Clock::now(), [] { return 1; });
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.message().empty());
  // The secure default stays in range.
  for (int i = 0; i < 1000; ++i) {
    const int drawn = BridgePairing::secureRandomCode();
    ASSERT_GE(drawn, 0);
    ASSERT_LE(drawn, 999999);
  }
}

TEST(BridgePairing, TheDevicesFileIsReadStrictly) {
  const std::string dir = test_support::freshFolder("pairing-tokens");
  const BridgePairing pairing(dir);
  EXPECT_EQ(pairing.readTokens().state, State::missing);
  struct Case {
    const char* name;
    const char* text;
    State state;
    // How many devices survive the read, 0 for an unreadable file.
    std::size_t count;
  };
  // A wrong entry has two outcomes. An element that is no object, such as 3, makes the whole file
  // unreadable; an object with a missing or mistyped field is skipped. In the last case the first
  // device has no token and the second has a string as createdAt, while 2.5 is a valid number, so
  // one of three remains.
  const Case cases[] = {
      {"empty file (being written)", "", State::unreadable, 0},
      {"cut short", R"({"tokens":[{"label":"a","createdAt":1,"token":"abc")", State::unreadable, 0},
      {"not JSON", "tokens", State::unreadable, 0},
      {"a top-level array", "[]", State::unreadable, 0},
      {"tokens not a list", R"({"tokens":{}})", State::unreadable, 0},
      {"a number among devices", R"({"tokens":[{"label":"a","createdAt":1,"token":"t"},3]})", State::unreadable, 0},
      {"no tokens key", R"({"version":2})", State::listed, 0},
      {"no devices", R"({"tokens":[]})", State::listed, 0},
      {"bad devices skipped",
       R"({"tokens":[{"label":"a","createdAt":1},{"label":"b","createdAt":"1","token":"t"},{"label":"c","createdAt":2.5,"token":"t"}]})",
       State::listed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::writeFile(pairing.tokensPath(), c.text);
    const BridgePairing::TokensRead read = pairing.readTokens();
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.tokens.size(), c.count);
    // The reason and the state go together: a problem is given exactly when the file is
    // unreadable.
    EXPECT_EQ(read.state == State::unreadable, !read.problem.empty());
    EXPECT_EQ(pairing.allTokens().size(), c.count) << "the plain list reads anything else as empty";
  }

  // Optional and unknown parts do not cost a device its place: "soon" is no number, so lastSeenAt
  // becomes empty, and the keys "extra" and "ignored" are passed over.
  test_support::writeFile(pairing.tokensPath(), R"({"extra":1,"tokens":[
    {"label":"Ann's iPhone","createdAt":1700000000000,"token":"abc","lastSeenAt":1700000005000.5},
    {"label":"Ben","createdAt":2,"token":"0123456789abcdef0123456789abcdef01234567","lastSeenAt":"soon","ignored":true},
    {"label":"Ben","createdAt":2,"token":"0123456789abcdef0123456789abcdef01234567"}]})");
  const std::vector<BridgePairing::Token> tokens = pairing.allTokens();
  ASSERT_EQ(tokens.size(), 3u) << "file order, duplicates kept";
  EXPECT_EQ(tokens[0], (BridgePairing::Token{"Ann's iPhone", 1700000000000, 1700000005000.5, "abc"}));
  // Of the 40 characters in the file the reader hands out the first eight, which also serve as the
  // id. The shorter "abc" above stays whole.
  EXPECT_EQ(tokens[1], (BridgePairing::Token{"Ben", 2, std::nullopt, "01234567"}));
  EXPECT_EQ(tokens[1].id(), "01234567");
  EXPECT_EQ(tokens[2], tokens[1]);

  // A pipe at the path never blocks the reader.
  ::unlink(pairing.tokensPath().c_str());
  // A plain blocking open of a pipe for reading waits for a writer, and none comes here, so a
  // reader that blocks would hang the test.
  ASSERT_EQ(::mkfifo(pairing.tokensPath().c_str(), 0600), 0);
  EXPECT_EQ(pairing.readTokens().state, State::unreadable);
}

// The Devices pane's list: the daemon's rows in its order, none while no
// file is there, and no answer at all for a file caught half-written.
TEST(BridgePairing, ThePaneListsTheDevicesFileOrKeepsItsRows) {
  const std::string dir = test_support::freshFolder("pairing-devices");
  const BridgePairing pairing(dir);
  PairedDeviceFile devices(pairing);
  // No file means an empty list, which is a real answer; nullopt is kept for a file that cannot be
  // read, so the caller can tell the two apart.
  EXPECT_EQ(devices.list(), std::optional<std::vector<ports::PairedDevice>>(std::vector<ports::PairedDevice>{}));
  test_support::writeFile(pairing.tokensPath(), R"({"tokens":[
    {"label":"Ann's iPhone","createdAt":1700000000000,"token":"abcdefghijk","lastSeenAt":1700000005000.5},
    {"label":"Ben","createdAt":2,"token":"0123456789abcdef"}]})");
  const std::vector<ports::PairedDevice> listed = {{"Ann's iPhone", 1700000000000, 1700000005000.5, "abcdefgh"},
                                                   {"Ben", 2, std::nullopt, "01234567"}};
  EXPECT_EQ(devices.list(), std::optional<std::vector<ports::PairedDevice>>(listed));
  test_support::writeFile(pairing.tokensPath(), R"({"tokens":[{"label":"a")");
  EXPECT_EQ(devices.list(), std::nullopt);
}

// Whatever stands at the devices file, the reader holds no more than a
// device list can take and says why it read nothing.
TEST(BridgePairing, TheDevicesFileIsReadWithinItsCap) {
  const std::string dir = test_support::freshFolder("pairing-cap");
  const BridgePairing pairing(dir);
  const std::string path = pairing.tokensPath();
  // Well-formed JSON of 200,011 bytes, nested 100,000 lists deep. The expected reason is the
  // depth, so it must fit under the size cap; a recursive parser without a depth limit could run
  // out of stack on it.
  const std::string deep = R"({"tokens":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* problem;  // part of the reason given
  };
  const Case cases[] = {
      {"a link to an endless device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "not a regular file"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"one byte over the cap",
       [&] { test_support::writeFile(path, R"({"tokens":[]})" + std::string(BridgePairing::kMaxFileBytes, ' ')); },
       "larger than a device list can be"},
      {"nested too deep", [&] { test_support::writeFile(path, deep); }, "nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    // Needs the path cleared first, since symlink and mkfifo fail on an existing name. The unlink
    // above removes the link itself, not the device it points to.
    c.arrange();
    const BridgePairing::TokensRead read = pairing.readTokens();
    EXPECT_EQ(read.state, State::unreadable);
    EXPECT_NE(read.problem.find(c.problem), std::string::npos) << read.problem;
    EXPECT_TRUE(pairing.allTokens().empty());
    // Said in the log once, however often the list is read.
    Log::shared()->fileSink()->flush();
    int said = 0;
    for (const auto& line : test_support::readLines(Log::shared()->fileSink()->filePath())) {
      const auto o = json::parseObject(line);
      // Matching the cause as well as the message keeps the lines of the other cases out of the
      // count. This case has read the file twice by now, through readTokens and allTokens.
      if (o && o->value("msg", "") == "device list refused" && o->value("cause", "") == read.problem) ++said;
    }
    EXPECT_EQ(said, 1);
  }

  // A gigabyte that takes no disk space is refused within a memory limit
  // that reading it whole would break.
  ::unlink(path.c_str());
  {
    auto big = files::open(path, O_WRONLY | O_CREAT);
    ASSERT_TRUE(big);
    // Extends the empty file to 1,073,741,824 bytes without writing data. The inner scope closes
    // the descriptor before the file is read.
    ASSERT_EQ(::ftruncate(big->get(), off_t{1} << 30), 0);
  }
  // 256 << 20 is 268,435,456 bytes, a quarter of the file's size. The body answers with a number,
  // so a refusal (0), a wrong answer (1) and exhausted memory (99) stay distinct.
  const int status = test_support::runWithMemoryLimit(256 << 20, [&] {
    const BridgePairing::TokensRead read = pairing.readTokens();
    return read.state == State::unreadable && read.problem.find("larger than") != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "1: read but not refused; 99: ran out of memory";
}

TEST(BridgePairing, ThePidFileNamesALiveProcessOrNot) {
  const std::string dir = test_support::freshFolder("pairing-pid");
  const BridgePairing pairing(dir);
  using D = BridgePairing::Daemon;
  EXPECT_EQ(pairing.readDaemon(), D::notRunning);
  // This process is certain to be alive during the test. The length of its number also serves to
  // pad a file to exactly kMaxPidFileBytes, or one byte more.
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string text;
    D daemon;
  };
  // 2147483648 is one past the largest signed 32-bit number, and 4294967296 would wrap to 0 in 32
  // bits. For kill, 0 and negative numbers mean process groups, so they must not pass as a
  // process. An empty or blank file is unreadable, while space around a number and a leading plus
  // are accepted.
  const Case cases[] = {
      {"0", D::notRunning},          {"-12", D::notRunning},       {"12abc", D::notRunning},
      {"4294967296", D::notRunning}, {"2147483648", D::notRunning}, {"", D::unreadable},
      {" \n\t", D::unreadable},      {" " + self + "\n", D::alive}, {"+" + self, D::alive},
      {"\xff\xfe", D::notRunning},   {"1 2", D::notRunning},
      // The size of a pid file at most, and one byte over: read no further.
      {self + std::string(BridgePairing::kMaxPidFileBytes - self.size(), '\n'), D::alive},
      {self + std::string(BridgePairing::kMaxPidFileBytes + 1 - self.size(), '\n'), D::notRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test_support::writeFile(pairing.pidPath(), c.text);
    EXPECT_EQ(pairing.readDaemon(), c.daemon);
    EXPECT_EQ(pairing.daemonAlive(), c.daemon == D::alive);
  }
  // A process that has ended.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  // The parent then reaps the child with waitpid; until that happens, an ended process still holds
  // its id and can look alive.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  test_support::writeFile(pairing.pidPath(), std::to_string(child));
  EXPECT_EQ(pairing.readDaemon(), D::notRunning);
}

}  // namespace
}  // namespace murla::integrations
