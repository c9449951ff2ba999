// The line sockets' transport when descriptors are scarce: clients over the
// cap close the idlest one, and accepting without a free descriptor pauses
// instead of waking the main queue over and over, and picks up the waiting
// client once descriptors are back.
#include "core/line_socket_server.h"
#include "core/unix_socket.h"
#include "platform/dispatch.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace murla {
namespace {

constexpr double kWait = 20.0;  // for what normally takes milliseconds

struct Served {
  std::vector<std::string> lines;
  std::vector<std::size_t> evictionCaps;
  std::vector<int> pauseErrors;
  LineSocketServer server;

  explicit Served(std::size_t maxClients)
      : server(LineSocketServer::Options{8192, 1 << 20, true, maxClients},
               LineSocketServer::Events{[this](int, std::string_view line) { lines.emplace_back(line); },
                                        {},
                                        {},
                                        {},
                                        [this](int, std::size_t cap) { evictionCaps.push_back(cap); },
                                        [this](int error, std::chrono::milliseconds) { pauseErrors.push_back(error); }}) {}
};

// Whether the server closed its end: a read on the client sees the end of
// the stream (or a reset), not "nothing yet".
bool closedByServer(int client) {
  char byte;
  const ssize_t n = ::recv(client, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void sendText(int client, const std::string& text) {
  ASSERT_EQ(::send(client, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST(LineSocketServerLimits, ANewcomerOverTheCapClosesTheIdlestClient) {
  const std::string path = test_support::freshFolder("line-socket-cap") + "/s.sock";
  Served s(3);
  ASSERT_TRUE(s.server.listen(path));
  std::vector<int> clients;
  auto connectOne = [&] {
    clients.push_back(connectUnixSocket(path));
    ASSERT_GE(clients.back(), 0);
    const std::size_t want = std::min<std::size_t>(clients.size(), 3);
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return s.server.clientCount() == want; }));
  };
  for (int i = 0; i < 3; ++i) connectOne();
  // Client 0 is half-way through a line (busy), client 1 sent a whole line
  // last (idle, but active later than client 2, idle since it connected).
  sendText(clients[0], "zero\nhalf a li");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return s.lines.size() == 1; }));
  sendText(clients[1], "one line\n");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return s.lines.size() == 2; }));

  connectOne();  // client 3
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return closedByServer(clients[2]); }));
  EXPECT_FALSE(closedByServer(clients[0]));
  EXPECT_FALSE(closedByServer(clients[1]));
  EXPECT_EQ(s.server.clientCount(), 3u);

  connectOne();  // client 4: the idle ones go first, oldest activity first
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return closedByServer(clients[1]); }));
  EXPECT_FALSE(closedByServer(clients[0])) << "a client half-way through a line is closed last";
  EXPECT_FALSE(closedByServer(clients[3]));
  EXPECT_EQ(s.server.clientCount(), 3u);

  // The busy client still finishes its line.
  sendText(clients[0], "ne\n");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return s.lines.size() == 3; }));
  EXPECT_EQ(s.lines, (std::vector<std::string>{"zero", "one line", "half a line"}));
  EXPECT_EQ(s.evictionCaps, std::vector<std::size_t>{3}) << "said once for the run, with the cap";
  for (int fd : clients) ::close(fd);
}

TEST(LineSocketServerLimits, AcceptingWithoutAFreeDescriptorPausesAndResumes) {
  const std::string path = test_support::freshFolder("line-socket-emfile") + "/s.sock";
  Served s(0);
  ASSERT_TRUE(s.server.listen(path));
  // The client's own socket is made while descriptors remain.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::uint64_t attemptsWhileShort = 0;
  // Closes still queued (an earlier server's clients) would free descriptors
  // under the limit: they run first.
  platform::runMainLoopFor(0.1, [] { return false; });
  {
    test_support::NoFreeDescriptors shortage;
    ASSERT_TRUE(shortage.ok());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_TRUE(packSunPath(address, path));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const std::uint64_t before = s.server.acceptAttempts();
    // Long enough for thousands of wake-ups were the waiting connection left
    // to wake the main queue; a paused server makes a few attempts.
    platform::runMainLoopFor(0.6, [] { return false; });
    attemptsWhileShort = s.server.acceptAttempts() - before;
    EXPECT_EQ(s.server.clientCount(), 0u);
  }
  EXPECT_GE(attemptsWhileShort, 1u);
  EXPECT_LE(attemptsWhileShort, 20u) << "accepting without a descriptor must not spin";
  EXPECT_EQ(s.pauseErrors, std::vector<int>{EMFILE}) << "said once, with its cause";

  // Descriptors are back: the waiting client is taken and served.
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return s.server.clientCount() == 1; }));
  EXPECT_FALSE(s.server.acceptPaused());
  sendText(client, "after the shortage\n");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return s.lines.size() == 1; }));
  EXPECT_EQ(s.lines[0], "after the shortage");
  ::close(client);
}

}  // namespace
}  // namespace murla
