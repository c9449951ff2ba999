// The application shell: line framing (also on random and cut-up input), the
// control socket's checks and normalisation, the peer check against a real
// process of another user, the two command tables, the launch modes, and the
// companion tool's command line.
#include "app/launch_mode.h"
#include "core/activation_policy.h"
#include "core/companion_calls.h"
#include "core/ipc_server.h"
#include "core/json.h"
#include "core/line_framer.h"
#include "core/unix_socket.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "ports/commands.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace murla {
namespace {

// ------------------------------------------------------------ line framing

struct Framed {
  // Copies of the lines in the order they were handed over. The framer passes views, so a copy is
  // what can still be compared once append() has returned.
  std::vector<std::string> lines;
  // Result of the last append() made. It stays ok when there were no reads.
  LineFramer::Result result;
};

// Feeds the reads in turn to a framer owned by the caller, who can then still ask it for
// pendingBytes(). The handler accepts whatever line it gets, so the outcome is ok or overCap, not
// stopped.
Framed feedAll(LineFramer& f, const std::vector<std::string>& reads) {
  Framed out{{}, LineFramer::Result::ok};
  for (const auto& r : reads) {
    out.result = f.append(r, [&](std::string_view line) {
      out.lines.emplace_back(line);
      return true;
    });
    // Without this break a later, smaller read could be accepted and hide the refusal behind an
    // ok.
    if (out.result != LineFramer::Result::ok) break;
  }
  return out;
}

// The cap is held against the pending bytes plus the whole new read, line feeds included, before
// any line is cut. So "abcd\n" counts five bytes and fails a cap of 4, although its line is
// complete. With a cap of 6, "ab\nc" passes and leaves "c" pending; the next six bytes would make
// seven, and the read is refused.
TEST(LineFramer, CasesOfCuttingAndTheCap) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    LineFramer::Result result;
    // Bytes held after the last line feed once the reads are done, such as 1 for the "d" in
    // "c\nd". After overCap it is 0, because the buffer is dropped.
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"one line", 100, {"abc\n"}, {"abc"}, LineFramer::Result::ok, 0},
      {"split over three reads", 100, {"a", "b", "c\nd"}, {"abc"}, LineFramer::Result::ok, 1},
      {"two in one read", 100, {"x\ny\n"}, {"x", "y"}, LineFramer::Result::ok, 0},
      {"empty lines are lines", 100, {"\n\n"}, {"", ""}, LineFramer::Result::ok, 0},
      {"carriage return kept", 100, {"a\r\n"}, {"a\r"}, LineFramer::Result::ok, 0},
      {"exactly the cap is allowed", 4, {"abc\n"}, {"abc"}, LineFramer::Result::ok, 0},
      {"one over the cap refuses even a finished line", 4, {"abcd\n"}, {}, LineFramer::Result::overCap, 0},
      {"pending plus read over the cap", 6, {"abcd", "ef\n"}, {}, LineFramer::Result::overCap, 0},
      {"lines before the cap was reached were handed over", 6, {"ab\nc", "defghi"}, {"ab"},
       LineFramer::Result::overCap, 0},
  };
  for (const auto& c : cases) {
    LineFramer f(c.cap);
    const Framed got = feedAll(f, c.reads);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(f.pendingBytes(), c.pending) << c.name;
  }
}

// A handler returning false ends the cutting at once. The line it refused has already been handed
// over, so "b" is seen and "c" is not.
TEST(LineFramer, StopsWhenTheHandlerAsks) {
  LineFramer f(100);
  std::vector<std::string> seen;
  const auto r = f.append("a\nb\nc\n", [&](std::string_view l) {
    seen.emplace_back(l);
    return l != "b";
  });
  EXPECT_EQ(r, LineFramer::Result::stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Random lines cut at random places come out whole and in order.
TEST(LineFramer, RandomLinesSurviveRandomCuts) {
  // The fixed seed gives the same rounds on every run, so the round number in a failure message is
  // enough to reproduce it.
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines;
    std::string stream;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string line(rng() % 300, '\0');
      for (auto& ch : line) {
        ch = static_cast<char>(rng() % 256);
        // A line feed inside the line would split it and make the expected list wrong; every other
        // byte value, zero included, may stay.
        if (ch == '\n') ch = 'n';
      }
      lines.push_back(line);
      stream += line + "\n";
    }
    // An unfinished last line. It must not reach the handler, and its length is what
    // pendingBytes() has to report at the end.
    const std::string tail(rng() % 50, 't');
    stream += tail;
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < stream.size();) {
      // At least one byte, so that the loop advances. The last piece may ask for more than is
      // left, and substr() then shortens it.
      const std::size_t len = 1 + rng() % 700;
      reads.push_back(stream.substr(at, len));
      at += len;
    }
    // Far above what a round can produce: 39 lines of at most 300 bytes with their line feeds,
    // plus a tail of 49, make 11749 bytes. An overflow here would therefore be a counting error.
    LineFramer f(1 << 20);
    const Framed got = feedAll(f, reads);
    ASSERT_EQ(got.lines, lines) << "round " << round;
    ASSERT_EQ(f.pendingBytes(), tail.size()) << "round " << round;
  }
}

// Arbitrary bytes, truncated anywhere, against a small cap: no line holds a
// line feed, nothing is lost or invented before the cap, the pending bytes
// never pass the cap.
TEST(LineFramer, ArbitraryBytesKeepTheInvariants) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Caps from 1 to 200 against reads of up to 119 bytes make both accepted and refused reads
    // common.
    const std::size_t cap = 1 + rng() % 200;
    LineFramer f(cap);
    // Running totals since the start or the last overflow: bytes accepted, and bytes handed over
    // with their line feeds.
    std::size_t fed = 0, out = 0;
    for (int r = 0; r < 30; ++r) {
      std::string read(rng() % 120, '\0');
      // About one byte in eight is a line feed, which keeps lines short enough for many of them to
      // end before the cap is reached.
      for (auto& ch : read) ch = (rng() % 8 == 0) ? '\n' : static_cast<char>(rng() % 256);
      // Taken before the call, because append() changes the pending count and the overflow check
      // needs the old one.
      const std::size_t before = f.pendingBytes();
      std::size_t handed = 0;
      const auto result = f.append(read, [&](std::string_view l) {
        EXPECT_EQ(l.find('\n'), std::string_view::npos);
        // The view leaves out the line feed, so it is added back to make the byte totals balance.
        handed += l.size() + 1;
        return true;
      });
      if (result == LineFramer::Result::overCap) {
        ASSERT_GT(before + read.size(), cap);
        // A refused read is refused whole: even lines completed by its first bytes are not handed
        // over.
        ASSERT_EQ(handed, 0u);
        ASSERT_EQ(f.pendingBytes(), 0u);
        // The overflow emptied the buffer. Both totals restart with it, or the balance below would
        // be off by the dropped bytes in the following reads.
        fed = out = 0;
        continue;
      }
      fed += read.size();
      out += handed;
      ASSERT_LE(f.pendingBytes(), cap);
      // Conservation of bytes: whatever was accepted has either been handed over or is still
      // pending.
      ASSERT_EQ(fed, out + f.pendingBytes());
    }
  }
}

// ------------------------------------------------------------ control socket

struct ServerFixture : ::testing::Test {
  // The process id and the test name keep parallel runs and neighbouring tests from sharing a
  // socket path. GoogleTest builds a new fixture for each test while that test is current, so its
  // name is available here.
  std::string dir = platform::tempDir() + "ipc-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Commands that reached onCommand, in order of arrival. The fixture does not empty it between
  // the cases of one test.
  std::vector<Json> got;
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up cannot turn a passed
    // test into a failed one.
    std::filesystem::remove_all(dir, ignored);
  }
  // The callback keeps a pointer to the fixture. The servers are locals of the test bodies and are
  // destroyed before it.
  void capture(IPCServer& s) {
    s.onCommand = [this](const Json& c) { got.push_back(c); };
  }
  // Registers one end of a socket pair as a client and closes the other end, so no bytes can
  // arrive through it. The tests pass their input straight to the server and use the descriptor as
  // the client's identity.
  int fake(IPCServer& s) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    s._selftestRegisterFakeClient(fds[0]);
    return fds[0];
  }
};

// A line is dispatched when it is a JSON object whose proto is the integer 1 or 2; cmd is not
// required at this stage. Strings, booleans and 1.0 are refused. The two huge values guard against
// wrapping: cut to 64 bits, -18446744073709551615 would read as 1. A refused line does not cost
// the client its connection.
TEST_F(ServerFixture, WhichLinesAreDispatched) {
  struct Case {
    const char* line;
    bool dispatched;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"skip","proto":1,"requestId":"test-req"})", true},
      {R"({"proto":2,"kind":"command","cmd":"skip"})", true},
      {R"({"proto":1})", true},
      {R"( {"cmd":"x","proto":1} )", true},
      {R"({"cmd":"skip","proto":999})", false},
      {R"({"cmd":"skip"})", false},
      {R"({"cmd":"skip","proto":"1"})", false},
      {R"({"cmd":"skip","proto":1.0})", false},
      {R"({"cmd":"skip","proto":true})", false},
      {R"({"cmd":"skip","proto":18446744073709551615})", false},
      {R"({"cmd":"skip","proto":-18446744073709551615})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {"", false},
      {"\xff\xfe{}", false},
      {R"({"cmd":"x","proto":1)", false},
  };
  IPCServer s(dir + "/unused.sock");
  capture(s);
  const int fd = fake(s);
  for (const auto& c : cases) {
    // One server and one client serve all the cases, so what the previous line left must go first.
    got.clear();
    // The line feed is needed because unfinished input would just stay pending and no case would
    // be dispatched.
    s.appendAndCheckCap(fd, std::string(c.line) + "\n");
    EXPECT_EQ(got.size(), c.dispatched ? 1u : 0u) << c.line;
    EXPECT_TRUE(s._selftestHasClient(fd)) << c.line;
  }
}

// Members of args and target are copied to the top level, while the two objects themselves stay in
// place. A key already at the top wins, then args, then target: with a=1 in args and a=2, b=3 in
// target the result has a=1 and b=3. An args or target that is not an object is left alone.
TEST_F(ServerFixture, NormalisationOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {R"({"proto":1,"cmd":"skip"})", R"({"proto":1,"cmd":"skip"})"},
      {R"({"cmd":"play","wav":"/flat.wav","args":{"wav":"/nested.wav","text":"n"}})",
       R"({"cmd":"play","wav":"/flat.wav","text":"n","args":{"wav":"/nested.wav","text":"n"}})"},
      {R"({"args":{"a":1},"target":{"a":2,"b":3}})", R"({"a":1,"b":3,"args":{"a":1},"target":{"a":2,"b":3}})"},
      {R"({"args":"not an object","target":[1]})", R"({"args":"not an object","target":[1]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPCServer::normalize(Json::parse(c.in)), Json::parse(c.out)) << c.in;
}

TEST_F(ServerFixture, SocketIsPrivateAndARegularFileIsNeverReplaced) {
  // The default folder is made private; a custom one is used as it is.
  const std::string folder = platform::claudeTtsDir();
  // Created here and opened to 0755 first, so that the 0700 found later can only come from
  // listen().
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  {
    IPCServer s(folder + "/service.sock");
    ASSERT_TRUE(s.listen());
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/service.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A leftover socket is replaced.
  {
    IPCServer again(folder + "/service.sock");
    EXPECT_TRUE(again.listen());
  }
  const std::string file = dir + "/plain";
  test_support::writeFile(file, "data");
  IPCServer onFile(file);
  // The path holds an ordinary file, so listen() has to fail and leave the content as it was;
  // replacing it the way a leftover socket is replaced would destroy user data.
  EXPECT_FALSE(onFile.listen());
  EXPECT_EQ(test_support::readFile(file), "data");
}

// A real process of another user connects and writes: it is refused before
// anything it sent is read.
TEST_F(ServerFixture, ForeignUserIsRefusedUnread) {
  // Giving up one's user id takes root, so an ordinary run skips this test and does not exercise
  // the peer check.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to take another user id";
  // The folder must be open to the other user. In a private one the file permissions would stop
  // the child before the peer check had anything to decide.
  const std::string open = "/tmp/murla-foreign-" + std::to_string(::getpid());
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0755);
  const std::string path = open + "/s.sock";
  IPCServer s(path);
  capture(s);
  // The mode is widened after this call and not before, since listen() itself leaves the socket at
  // 0600.
  ASSERT_TRUE(s.listen());
  ::chmod(path.c_str(), 0666);  // only the peer check stands in the way
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  // The child leaves through _exit() on each path, so it does not run the test framework's or the
  // parent's exit handlers. Its code tells the step that failed: 3 changing the user, 4
  // connecting, 5 sending, 6 not being cut off.
  if (child == 0) {
    // Groups and group id go first, because after setuid() the process no longer has the right to
    // change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = connectUnixSocket(path);
    if (fd < 0) ::_exit(4);
    // The server may already have closed its end (the write then fails);
    // otherwise the read sees the end of the stream.
    if (!sendAll(fd, "{\"cmd\":\"intruder\",\"proto\":1}\n")) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    char b;
    // Blocks until the server acts. End of stream and a reset both count as being cut off, while a
    // received byte or another error gives 6.
    const ssize_t n = ::read(fd, &b, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 6);
  }
  // -1 does not decode as a normal exit, so a child still running after the wait fails the
  // WIFEXITED check.
  int status = -1;
  // WNOHANG lets the main loop keep turning while the child runs. A blocking waitpid() would hold
  // up this thread while the child waits for the server to close the connection.
  platform::runMainLoopFor(5.0, [&] { return ::waitpid(child, &status, WNOHANG) == child; });
  // A little longer after the child has gone, so that anything still queued would show up before
  // the checks that nothing arrived.
  platform::runMainLoopFor(0.2);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stranger could not connect, or was not cut off";
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(s._selftestClientCount(), 0u);
  // The same socket still serves this user.
  const int mine = connectUnixSocket(path);
  sendAll(mine, "{\"cmd\":\"mine\",\"proto\":1}\n");
  platform::runMainLoopFor(2.0, [&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::getString(got[0], "cmd"), "mine");
  ::close(mine);
  std::error_code ignored;
  std::filesystem::remove_all(open, ignored);
}

TEST_F(ServerFixture, HandOffSendsOnlyToAListenerOfOurs) {
  const std::string path = dir + "/s.sock";
  // Nothing listens on the path yet, so the send has to report failure; a launch relies on that
  // answer to know that it must become the service itself.
  EXPECT_FALSE(sendControlCommand(path, {{"cmd", "search"}, {"proto", 1}}));
  IPCServer s(path);
  capture(s);
  ASSERT_TRUE(s.listen());
  EXPECT_TRUE(app::tryNotifyExistingService(path, "open", "tts://session/abc/message/m1"));
  platform::runMainLoopFor(2.0, [&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  // Comparing the whole object shows that the hand-off sends cmd, proto and url and no further
  // members.
  EXPECT_EQ(got[0], Json::parse(R"({"cmd":"open","proto":1,"url":"tts://session/abc/message/m1"})"));
}

// ------------------------------------------------------------ commands

// Writes down each call as one line.
template <class Targets>
struct Recording : Targets {
  std::vector<std::string> calls;
  void setCaptionText(const std::string& t) override { calls.push_back("set " + t); }
  // std::to_string prints six decimals, which is why 0.5 is expected as "highlight 0.500000".
  void highlightCaption(double p) override { calls.push_back("highlight " + std::to_string(p)); }
  void showCaptions() override { calls.push_back("show"); }
  void hideCaptions() override { calls.push_back("hide"); }
  void quit() override { calls.push_back("quit"); }
};

// Exactly the one call `call`, or none when it is empty.
void expectOneCallOrNone(const std::vector<std::string>& calls, const std::string& call, const char* json) {
  if (call.empty()) {
    EXPECT_TRUE(calls.empty()) << json << " -> " << (calls.empty() ? "" : calls[0]);
  } else {
    // The assertion returns from this helper alone, before calls[0] could read an empty list. The
    // loop in the calling test goes on with its next case.
    ASSERT_EQ(calls.size(), 1u) << json;
    EXPECT_EQ(calls[0], call) << json;
  }
}

// Adds the calls that the full command table can make to the caption calls shared with the legacy
// table.
struct Recorder : Recording<ports::CommandTargets> {
  void play(const AudioChunk& c) override {
    // The separators keep empty fields visible. "play /tmp/a.wav||Claude|TTS||||kept" has no text,
    // the default title and artist, and an empty album line, session and message.
    calls.push_back("play " + c.url + "|" + c.text + "|" + c.title + "|" + c.artist + "|" + c.albumLine + "|" +
                    c.sessionId + "|" + c.messageId + "|" + (c.ephemeral ? "ephemeral" : "kept"));
  }
  void clearPlayback() override { calls.push_back("clear"); }
  void openSearch() override { calls.push_back("search"); }
  void openSettings() override { calls.push_back("settings"); }
  void inject(const std::string& t, bool s) override { calls.push_back("inject " + t + (s ? " +submit" : "")); }
  void scrub(std::int64_t i) override { calls.push_back("scrub " + std::to_string(i)); }
  void speakText(const std::string& t) override { calls.push_back("speak text " + t); }
  void speakFile(const std::string& p) override { calls.push_back("speak file " + p); }
  void speakSelection() override { calls.push_back("speak selection"); }
  void openUrl(const std::string& u) override { calls.push_back("open " + u); }
};

// Values of the wrong type count as missing: the command is dropped if it needs the value, as play
// needs wav, and otherwise takes a default. Command names are case-sensitive. For play, the album
// line is the snippet if there is one and the text if not, so "hi" appears twice in the second
// case and "s" takes its place in the third.
TEST(ControlCommands, TableOfCommands) {
  // Needed for the relative wav: "rel/b.wav" is expected as an absolute path below the current
  // folder.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* json;
    std::string call;  // empty: nothing happens
  };
  // Scrub indexes are cut toward zero and limited to a million either way: 2.9 gives 2, -2.9 gives
  // -2 and 1e300 gives 1000000. A missing or textual index gives 0.
  const std::vector<Case> cases = {
      {R"({"proto":1,"cmd":"play","wav":"/tmp/a.wav"})", "play /tmp/a.wav||Claude|TTS||||kept"},
      {R"({"cmd":"play","wav":"/a.wav","text":"hi"})", "play /a.wav|hi|Claude|TTS|hi|||kept"},
      {R"({"cmd":"play","wav":"/a.wav","text":"hi","snippet":"s","title":"T","artist":"A","sessionId":"s1","messageId":"m"})",
       "play /a.wav|hi|T|A|s|s1|m|kept"},
      {R"({"cmd":"play","wav":"rel/b.wav"})", "play " + cwd + "/rel/b.wav||Claude|TTS||||kept"},
      {R"({"cmd":"play"})", ""},
      {R"({"cmd":"play","wav":5})", ""},
      {R"({"cmd":"set","text":"Hello"})", "set Hello"},
      {R"({"cmd":"set"})", ""},
      {R"({"cmd":"highlight","progress":0.5})", "highlight 0.500000"},
      {R"({"cmd":"highlight","progress":"0.5"})", ""},
      {R"({"cmd":"show"})", "show"},
      {R"({"cmd":"hide"})", "hide"},
      {R"({"cmd":"clear"})", "clear"},
      {R"({"cmd":"quit"})", "quit"},
      {R"({"cmd":"search"})", "search"},
      {R"({"cmd":"settings"})", "settings"},
      {R"({"cmd":"inject","text":"hello","submit":true})", "inject hello +submit"},
      {R"({"cmd":"inject","text":""})", ""},
      {R"({"cmd":"inject","text":"x","submit":"yes"})", "inject x"},
      {R"({"cmd":"scrub"})", "scrub 0"},
      {R"({"cmd":"scrub","index":2.9})", "scrub 2"},
      {R"({"cmd":"scrub","index":-2.9})", "scrub -2"},
      {R"({"cmd":"scrub","index":1e300})", "scrub 1000000"},
      {R"({"cmd":"scrub","index":-1e300})", "scrub -1000000"},
      {R"({"cmd":"scrub","index":18446744073709551615})", "scrub 1000000"},
      {R"({"cmd":"scrub","index":-9223372036854775808})", "scrub -1000000"},
      {R"({"cmd":"scrub","index":"3"})", "scrub 0"},
      {R"({"cmd":"speak","value":"hello"})", "speak text hello"},
      {R"({"cmd":"speak","shape":"file","value":"/f.txt"})", "speak file /f.txt"},
      {R"({"cmd":"speak","shape":"file"})", ""},
      {R"({"cmd":"speak","shape":"image","value":"x"})", ""},
      {R"({"cmd":"speak","shape":"clipboard"})", "speak selection"},
      {R"({"cmd":"open","url":"tts://session/a"})", "open tts://session/a"},
      {R"({"cmd":"open"})", ""},
      {R"({"cmd":"skip"})", ""},
      {R"({"cmd":"pause"})", ""},
      {R"({"cmd":"PLAY","wav":"/a.wav"})", ""},
      {R"({"cmd":7})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    Recorder r;
    // Called without the line handler, whose proto check would refuse most of these lines.
    // Normalising first matches what the dispatcher expects of nested commands.
    ports::dispatchControlCommand(IPCServer::normalize(Json::parse(c.json)), r);
    expectOneCallOrNone(r.calls, c.call, c.json);
  }
  // The version-2 form plays exactly like the flat one.
  Recorder flat, nested;
  ports::dispatchControlCommand(
      IPCServer::normalize(Json::parse(R"({"proto":1,"cmd":"play","wav":"/a.wav","text":"hi","sessionId":"s1","messageId":"m9"})")),
      flat);
  ports::dispatchControlCommand(
      IPCServer::normalize(Json::parse(
          R"({"proto":2,"kind":"command","cmd":"play","args":{"wav":"/a.wav","text":"hi","sessionId":"s1"},"target":{"messageId":"m9"}})")),
      nested);
  // The nested form has messageId in target and the other values in args, so equal records prove
  // that both are lifted before dispatch.
  EXPECT_EQ(flat.calls, nested.calls);
}

// The legacy caption server's lines: its own table of the same row type,
// where missing values read as empty and only caption commands exist.
TEST(ControlCommands, CaptionTableOfTheLegacyServer) {
  struct Case {
    const char* json;
    const char* call;  // empty: nothing happens
  };
  // A wrong type reads like a missing value, so a text of 5 sets an empty caption and a quoted
  // progress gives 0. There is no separate clearing call here: clear arrives as setting an empty
  // text.
  const Case cases[] = {
      {R"({"cmd":"set","text":"Hello"})", "set Hello"},
      {R"({"cmd":"set"})", "set "},
      {R"({"cmd":"set","text":5})", "set "},
      {R"({"cmd":"highlight","progress":0.25})", "highlight 0.250000"},
      {R"({"cmd":"highlight","progress":"0.25"})", "highlight 0.000000"},
      {R"({"cmd":"show"})", "show"},
      {R"({"cmd":"hide"})", "hide"},
      {R"({"cmd":"clear"})", "set "},
      {R"({"cmd":"quit"})", "quit"},
      {R"({"cmd":"play","wav":"/a.wav"})", ""},
      {R"({"cmd":"search"})", ""},
      {R"({"cmd":"SET","text":"x"})", ""},
      {R"({"text":"x"})", ""},
      {R"(["set"])", ""},
  };
  for (const auto& c : cases) {
    Recording<ports::CaptionTargets> r;
    // The parsed line goes in without normalize(), so this table sees flat commands; an array such
    // as ["set"] has no cmd and does nothing.
    ports::dispatchCommand(ports::captionCommandTable(), Json::parse(c.json), r);
    expectOneCallOrNone(r.calls, c.call, c.json);
  }
}

// NaN and the infinities have no index and give nullopt; a finite value is limited and then cut
// toward zero.
TEST(ControlCommands, ScrubIndexNeverOverflows) {
  EXPECT_EQ(ports::scrubIndexFrom(std::nan("")), std::nullopt);
  EXPECT_EQ(ports::scrubIndexFrom(INFINITY), std::nullopt);
  EXPECT_EQ(ports::scrubIndexFrom(-INFINITY), std::nullopt);
  // This is 2^63, one more than the largest int64_t. Converting it directly would be undefined
  // behaviour, so the limit has to apply before the cast.
  EXPECT_EQ(ports::scrubIndexFrom(9.2233720368547758e18), 1000000);
  EXPECT_EQ(ports::scrubIndexFrom(-0.5), 0);
}

// ------------------------------------------------------------ launch modes

std::vector<std::pair<std::string, std::string>> notified;
// The answer fakeNotifier gives: true plays a running service that took the command, false plays
// none.
bool serviceRuns = false;
// Stands in for the real hand-off and opens no socket. It notes the attempt even when it answers
// false.
bool fakeNotifier(const std::string&, const std::string& cmd, const std::string& url) {
  notified.emplace_back(cmd, url);
  return serviceRuns;
}

// A bare launch or a link is offered to a running service first. If that succeeds the process
// exits with 0; otherwise it becomes the service on the default socket and keeps the link to open.
// Explicit service modes need a non-empty --socket and exit with 2 without one.
TEST(LaunchMode, TableOfCommandLines) {
  using app::CaptionsServeMode;
  using app::ExitNow;
  using app::PlayerArgs;
  using app::ServiceMode;
  const std::string home = std::getenv("HOME");
  const std::string def = home + "/.claude/tts/service.sock";
  // Builds the expected player mode from the defaults plus the changes a case names, so an empty
  // function means that parsing must leave every option at its default.
  auto player = [](std::function<void(PlayerArgs&)> f) {
    PlayerArgs p;
    p.wav = "a.wav";
    f(p);
    return app::Mode(p);
  };
  struct Case {
    std::vector<std::string> argv;
    bool running;
    app::Mode mode;
  };
  // Volume is a percentage limited to 0 to 100, so 150 gives 1.0 and +7 gives 0.07; unreadable or
  // overflowing text keeps the default. An option takes the next word whatever it looks like, so
  // "--title --captions" sets a title and no captions. The last --socket wins, --service beats
  // --captions-serve, and a first word of "--volume" is taken as the file.
  const std::vector<Case> cases = {
      {{"murla"}, true, ExitNow{0, ""}},
      {{"murla"}, false, ServiceMode{def, {}}},
      {{"murla", "tts://session/s1/message/m2"}, true, ExitNow{0, ""}},
      {{"murla", "tts://session/s1"}, false, ServiceMode{def, {"tts://session/s1"}}},
      {{"murla", "--service", "--socket"}, false, ExitNow{2, "--service requires --socket <path>"}},
      {{"murla", "--service"}, false, ExitNow{2, "--service requires --socket <path>"}},
      {{"murla", "--service", "--socket", ""}, false, ExitNow{2, "--service requires --socket <path>"}},
      {{"murla", "--captions-serve"}, false, ExitNow{2, "--captions-serve requires --socket <path>"}},
      {{"murla", "--service", "--socket", "/a", "--socket", "/b"}, false, ServiceMode{"/b", {}}},
      {{"murla", "--captions-serve", "--service", "--socket", "/s"}, false, ServiceMode{"/s", {}}},
      {{"murla", "--captions-serve", "--socket", "/c"}, false, CaptionsServeMode{"/c"}},
      {{"murla", "a.wav"}, false, player([](PlayerArgs&) {})},
      {{"murla", "a.wav", "--volume", "150"}, false, player([](PlayerArgs& p) { p.volume = 1.0f; })},
      {{"murla", "a.wav", "--volume", "-5"}, false, player([](PlayerArgs& p) { p.volume = 0.0f; })},
      {{"murla", "a.wav", "--volume", "50"}, false, player([](PlayerArgs& p) { p.volume = 0.5f; })},
      {{"murla", "a.wav", "--volume", "+7"}, false, player([](PlayerArgs& p) { p.volume = 0.07f; })},
      {{"murla", "a.wav", "--volume", "abc"}, false, player([](PlayerArgs&) {})},
      {{"murla", "a.wav", "--volume", "99999999999999999999"}, false, player([](PlayerArgs&) {})},
      {{"murla", "a.wav", "--title", "--captions"}, false, player([](PlayerArgs& p) { p.title = "--captions"; })},
      {{"murla", "a.wav", "--captions"}, false, player([](PlayerArgs& p) { p.captions = true; })},
      {{"murla", "a.wav", "--title"}, false, player([](PlayerArgs&) {})},
      {{"murla", "a.wav", "--captions-sock", "/c.sock", "--artist", "", "--snippet", "s"}, false,
       player([](PlayerArgs& p) {
         p.captionsSock = "/c.sock";
         // An empty value given on the command line is kept and replaces the default artist "TTS".
         p.artist = "";
         p.snippet = "s";
       })},
      {{"murla", "--volume"}, false, app::Mode(PlayerArgs{"--volume", 1.0f, "Claude narration", "TTS", "", false, {}})},
  };
  for (const auto& c : cases) {
    // Set before parsing, because parseMode() calls the notifier while it decides.
    serviceRuns = c.running;
    notified.clear();
    const app::Mode got = app::parseMode(c.argv, &fakeNotifier);
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    EXPECT_TRUE(got == c.mode) << joined;
  }
  // The hand-off line of a bare launch is a search; a link is an open.
  serviceRuns = true;
  notified.clear();
  app::parseMode({"murla"}, &fakeNotifier);
  app::parseMode({"murla", "tts://session/x"}, &fakeNotifier);
  // An explicit --service does not ask the running service, so the expected list has no third
  // entry.
  app::parseMode({"murla", "--service", "--socket", "/s"}, &fakeNotifier);
  EXPECT_EQ(notified, (std::vector<std::pair<std::string, std::string>>{{"search", ""}, {"open", "tts://session/x"}}));
}

// ------------------------------------------------------------ companion tool

TEST(CompanionCalls, SpawnSwitch) {
  struct Case {
    const char* name;
    const char* value;
    bool disabled;
  };
  // TTS_DISABLE_CTL has to be exactly "1". A name that starts with TTS_, ends in _SELFTEST and has
  // something between disables spawning even with the value "0". The last three names each miss
  // one part of that pattern.
  const std::vector<Case> cases = {
      {"TTS_DISABLE_CTL", "1", true},      {"TTS_DISABLE_CTL", "true", false}, {"TTS_FOO_SELFTEST", "0", true},
      {"TTS_SELFTEST", "1", false},        {"XTTS_FOO_SELFTEST", "1", false},  {"TTS_FOO_SELFTESTS", "1", false},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(CompanionCalls::ctlSpawnDisabled(), c.disabled) << c.name << "=" << c.value;
    ::unsetenv(c.name);
  }
  // Holds once the variables are unset, which also shows that the environment is read anew on each
  // call and not remembered.
  EXPECT_FALSE(CompanionCalls::ctlSpawnDisabled());
}

// Every argument reaches the tool as one word, whatever it holds: nothing is
// pasted into a shell line.
TEST(CompanionCalls, ArgumentsAreNeverShellWords) {
  const std::string dir = platform::tempDir() + "ctl-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string out = dir + "/args.txt";
  const std::string marker = dir + "/pwned";
  const std::string node = dir + "/fake-node";
  test_support::writeFile(node, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".tmp'\nmv '" +
                                    out + ".tmp' '" + out + "'\n");
  ::chmod(node.c_str(), 0755);
  ::setenv("TTS_CTL_CMD", (node + " " + dir + "/ctl.js").c_str(), 1);
  // Separator, command substitution, quotes and a wildcard: read by a shell, this would create the
  // marker file.
  const std::string evil = "ab; touch " + marker + " $(touch " + marker + ") 'q\" *";
  // The variable is unset on the next line, so the command has to be taken from it before this
  // call returns.
  CompanionCalls::runCtl({"unpair", evil});
  ::unsetenv("TTS_CTL_CMD");
  platform::runMainLoopFor(5.0, [&] { return std::filesystem::exists(out); });
  // The command splits at its space into program and first argument, so the script path comes
  // first. The hostile word holds no line feed and must fill exactly one line.
  EXPECT_EQ(test_support::readFile(out), dir + "/ctl.js\nunpair\n" + evil + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace murla

namespace murla {
namespace {

// Sequences of acquires (+) and releases (-) against the count, the policy
// and how often the application was brought forward.
TEST(ActivationPolicy, CountedSequences) {
  struct Case {
    const char* steps;
    std::int64_t count;
    ActivationPolicyCoordinator::Policy policy;
    std::int64_t activations;
  };
  using P = ActivationPolicyCoordinator::Policy;
  // The count stops at zero, so surplus releases are not owed later: "--+" ends at 1. Bringing the
  // application forward happens on the step from 0 to 1, hence once for "++-" and twice for "+-+".
  const std::vector<Case> cases = {
      {"", 0, P::accessory, 0},        {"+", 1, P::regular, 1},   {"++-", 1, P::regular, 1},
      {"++--", 0, P::accessory, 1},    {"-", 0, P::accessory, 0}, {"--+", 1, P::regular, 1},
      {"+-+", 1, P::regular, 2},       {"+---+", 1, P::regular, 2},
  };
  for (const auto& c : cases) {
    ActivationPolicyCoordinator a;
    for (const char* s = c.steps; *s; ++s) *s == '+' ? a.acquireRegular() : a.releaseRegular();
    EXPECT_EQ(a.currentRefCount(), c.count) << c.steps;
    EXPECT_EQ(a.policy(), c.policy) << c.steps;
    EXPECT_EQ(a.activations(), c.activations) << c.steps;
  }
}

// Random and cut-up command lines through the whole line handler: nothing
// crashes, and whatever is dispatched is an object with an accepted proto.
TEST(ControlSocketLines, RandomAndTruncatedLinesNeverBreakTheHandler) {
  IPCServer server(platform::tempDir() + "fuzz.sock");
  int dispatched = 0;
  // A failed assertion returns from this callback alone and skips the count; the loop goes on and
  // the test is still marked as failed.
  server.onCommand = [&](const Json& c) {
    ASSERT_TRUE(c.is_object());
    const auto proto = json::getInteger(c, "proto");
    ASSERT_TRUE(proto && (*proto == 1 || *proto == 2));
    ++dispatched;
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  server._selftestRegisterFakeClient(fds[0]);
  // Valid lines to damage. The escapes can be cut in the middle of a surrogate pair, and the
  // exponent is close to the limit of a double, so a changed digit can push it over.
  const std::vector<std::string> seeds = {
      R"({"proto":2,"kind":"command","cmd":"play","args":{"wav":"/a.wav","text":"h\u00e9 \ud83d\ude00"},"target":{"messageId":"m"}})",
      R"({"cmd":"scrub","proto":1,"index":-1.5e308})",
      R"({"cmd":"inject","proto":1,"text":"a\nb","submit":true,"requestId":"r"})",
  };
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    std::string line = seeds[rng() % seeds.size()];
    // Any length from nothing to the whole line, so some lines stay complete.
    line.resize(rng() % (line.size() + 1));
    const int flips = static_cast<int>(rng() % 4);
    // The check for an empty line also prevents a remainder by zero.
    for (int f = 0; f < flips && !line.empty(); ++f) line[rng() % line.size()] = static_cast<char>(rng() % 256);
    // Lines reach handleLine() already cut at line feeds, so one brought in by a random byte is
    // removed.
    std::erase(line, '\n');
    server.handleLine(line, fds[0]);
  }
  // Without this the test would also pass if every line were refused and the checks in the
  // callback never ran.
  EXPECT_GT(dispatched, 0);
  EXPECT_TRUE(server._selftestHasClient(fds[0]));
}

}  // namespace
}  // namespace murla
