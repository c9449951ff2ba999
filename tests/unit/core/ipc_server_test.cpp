// The control socket's line checks and normalisation, its private socket, the
// peer check against a real process of another user, the hand-off, and
// random and cut-up lines through the whole line handler.
#include "app/launch_mode.h"
#include "core/ipc_server.h"
#include "core/json.h"
#include "core/unix_socket.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace murla {
namespace {

// ------------------------------------------------------------ control socket

struct ServerFixture : ::testing::Test {
  std::string dir = platform::tempDir() + "ipc-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<Json> got;
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void capture(IPCServer& s) {
    s.onCommand = [this](const Json& c) { got.push_back(c); };
  }
  int fake(IPCServer& s) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    s._selftestRegisterFakeClient(fds[0]);
    return fds[0];
  }
};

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
    got.clear();
    s.appendAndCheckCap(fd, std::string(c.line) + "\n");
    EXPECT_EQ(got.size(), c.dispatched ? 1u : 0u) << c.line;
    EXPECT_TRUE(s._selftestHasClient(fd)) << c.line;
  }
}

// A line nested far deeper than any command is refused before it is parsed:
// nothing walks it, the client stays, the next line goes through.
TEST_F(ServerFixture, ADeepLineIsRefusedAndTheClientKept) {
  IPCServer s(dir + "/unused.sock");
  capture(s);
  const int fd = fake(s);
  for (const bool objects : {false, true}) {
    std::string deep = R"({"proto":1,"cmd":"skip","args":)";
    for (int i = 0; i < 100000; ++i) deep += objects ? R"({"a":)" : "[";
    deep += "1";
    for (int i = 0; i < 100000; ++i) deep += objects ? "}" : "]";
    deep += "}";
    ASSERT_LT(deep.size(), IPC_MAX_CLIENT_BYTES);
    got.clear();
    EXPECT_TRUE(s.appendAndCheckCap(fd, deep + "\n"));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(s._selftestHasClient(fd));
    EXPECT_TRUE(s.appendAndCheckCap(fd, R"({"proto":1,"cmd":"skip","requestId":"after"})" "\n"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value("requestId", ""), "after");
  }
}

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
  EXPECT_FALSE(onFile.listen());
  EXPECT_EQ(test_support::readFile(file), "data");
}

// A real process of another user connects and writes: it is refused before
// anything it sent is read.
TEST_F(ServerFixture, ForeignUserIsRefusedUnread) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to take another user id";
  const std::string open = "/tmp/murla-foreign-" + std::to_string(::getpid());
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0755);
  const std::string path = open + "/s.sock";
  IPCServer s(path);
  capture(s);
  ASSERT_TRUE(s.listen());
  ::chmod(path.c_str(), 0666);  // only the peer check stands in the way
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = connectUnixSocket(path);
    if (fd < 0) ::_exit(4);
    // The server may already have closed its end (the write then fails);
    // otherwise the read sees the end of the stream.
    if (!sendAll(fd, "{\"cmd\":\"intruder\",\"proto\":1}\n")) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    char b;
    const ssize_t n = ::read(fd, &b, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 6);
  }
  int status = -1;
  platform::runMainLoopFor(60, [&] { return ::waitpid(child, &status, WNOHANG) == child; });
  platform::runMainLoopFor(0.2);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stranger could not connect, or was not cut off";
  EXPECT_TRUE(got.empty());
  // The same socket still serves this user.
  const int mine = connectUnixSocket(path);
  sendAll(mine, "{\"cmd\":\"mine\",\"proto\":1}\n");
  platform::runMainLoopFor(60, [&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::getString(got[0], "cmd"), "mine");
  ::close(mine);
  std::error_code ignored;
  std::filesystem::remove_all(open, ignored);
}

}  // namespace

// How a failed check names an outcome.
void PrintTo(HandOff::Outcome outcome, std::ostream* out) {
  switch (outcome) {
    case HandOff::Outcome::taken: *out << "taken"; return;
    case HandOff::Outcome::noService: *out << "noService"; return;
    case HandOff::Outcome::unanswered: *out << "unanswered"; return;
  }
}

namespace {

// A hand-off waits for its listener, so it runs off the main queue while the
// main queue serves: its result once it ended (a minute at the most).
template <typename Send>
std::optional<HandOff> handOffWhileServing(Send send) {
  auto sent = std::async(std::launch::async, send);
  if (!platform::runMainLoopFor(60, [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
    return std::nullopt;
  return sent.get();
}

TEST_F(ServerFixture, HandOffSendsOnlyToAListenerOfOurs) {
  const std::string path = dir + "/s.sock";
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
  EXPECT_EQ(sendControlCommand(path, {{"cmd", "search"}, {"proto", 1}}, soon()).outcome, HandOff::Outcome::noService);
  IPCServer s(path);
  capture(s);
  ASSERT_TRUE(s.listen());
  const auto sent = handOffWhileServing(
      [&] { return app::tryNotifyExistingService(path, "open", "tts://session/abc/message/m1", soon()); });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->outcome, HandOff::Outcome::taken);
  EXPECT_EQ(sent->pid, ::getpid());
  // Taken means read: the command is there when the hand-off returns.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json::parse(R"({"cmd":"open","proto":1,"url":"tts://session/abc/message/m1"})"));
}

// A listener that does not answer (a stopped or hung service) holds a
// hand-off only until its deadline, at each step: the connect (its backlog
// full), the write, and the wait for it to read the line. A listener that
// drops the line unread is no service.
TEST_F(ServerFixture, HandOffToAListenerThatDoesNotAnswerEndsAtItsDeadline) {
  enum class Listener { neverAccepts, backlogFull, acceptsAndHolds, dropsUnread };
  struct Case {
    const char* name;
    Listener listener;
    HandOff::Outcome outcome;
    bool pidKnown;
  };
  const Case cases[] = {
      {"never accepts, room in the backlog", Listener::neverAccepts, HandOff::Outcome::unanswered, true},
      {"never accepts, backlog full", Listener::backlogFull, HandOff::Outcome::unanswered, false},
      {"accepts, reads, never closes", Listener::acceptsAndHolds, HandOff::Outcome::unanswered, true},
      {"accepts and closes unread", Listener::dropsUnread, HandOff::Outcome::noService, true},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/quiet.sock";
    const int listener = bindUnixSocket(path);
    ASSERT_GE(listener, 0) << c.name;
    std::vector<int> held;
    if (c.listener == Listener::backlogFull) {
      for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_TRUE(packSunPath(address, path));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ::close(fd);
          break;
        }
        held.push_back(fd);
      }
      ASSERT_LT(held.size(), 64u) << "the backlog never filled";
    }
    // The listener's side, on a thread of its own.
    std::thread serving;
    if (c.listener == Listener::acceptsAndHolds || c.listener == Listener::dropsUnread) {
      serving = std::thread([&, listener, mode = c.listener] {
        const int client = acceptUnixClient(listener);
        if (client < 0) return;
        if (mode == Listener::acceptsAndHolds) {
          char buffer[256];
          while (::read(client, buffer, sizeof buffer) > 0) {
          }
          // Read to its end, and still open: held until the sender has
          // closed its side entirely (given up).
          pollfd p{client, 0, 0};
          (void)::poll(&p, 1, 60000);
        } else {
          // Until the line has arrived, so that it is dropped unread.
          pollfd p{client, POLLIN, 0};
          (void)::poll(&p, 1, 60000);
        }
        ::close(client);
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    auto sent = std::async(std::launch::async,
                           [&] { return sendControlCommand(path, {{"cmd", "quit"}, {"proto", 1}}, deadline); });
    const bool ended = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.name << ": the hand-off outlived its deadline by a minute";
    if (ended) {
      const HandOff result = sent.get();
      EXPECT_EQ(result.outcome, c.outcome) << c.name;
      EXPECT_EQ(result.pid.has_value(), c.pidKnown) << c.name;
      EXPECT_EQ(result.pid.value_or(::getpid()), ::getpid()) << c.name;
      if (result.outcome == HandOff::Outcome::unanswered) {
        EXPECT_GE(std::chrono::steady_clock::now(), deadline) << c.name << ": given up before its deadline";
      }
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    if (serving.joinable()) serving.join();
    if (!ended) sent.wait();
    for (int fd : held) ::close(fd);
    ::unlink(path.c_str());
  }
}

// ------------------------------------------------------------ commands
// Random and cut-up command lines through the whole line handler: nothing
// crashes, and whatever is dispatched is an object with an accepted proto.
TEST(ControlSocketLines, RandomAndTruncatedLinesNeverBreakTheHandler) {
  IPCServer server(platform::tempDir() + "fuzz.sock");
  int dispatched = 0;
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
  const std::vector<std::string> seeds = {
      R"({"proto":2,"kind":"command","cmd":"play","args":{"wav":"/a.wav","text":"h\u00e9 \ud83d\ude00"},"target":{"messageId":"m"}})",
      R"({"cmd":"scrub","proto":1,"index":-1.5e308})",
      R"({"cmd":"inject","proto":1,"text":"a\nb","submit":true,"requestId":"r"})",
  };
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    std::string line = seeds[rng() % seeds.size()];
    line.resize(rng() % (line.size() + 1));
    const int flips = static_cast<int>(rng() % 4);
    for (int f = 0; f < flips && !line.empty(); ++f) line[rng() % line.size()] = static_cast<char>(rng() % 256);
    std::erase(line, '\n');
    server.handleLine(line, fds[0]);
  }
  EXPECT_GT(dispatched, 0);
  EXPECT_TRUE(server._selftestHasClient(fds[0]));
}

}  // namespace
}  // namespace murla
