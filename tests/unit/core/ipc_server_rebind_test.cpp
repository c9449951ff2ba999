// The control socket's file removed under a running service: the tick's look
// notices it and binds again (the clients' commands arrive once more), never
// removing a file another program put at the path.
#include "core/ipc_server.h"
#include "core/json.h"
#include "platform/dispatch.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace murla {
namespace {

TEST(IPCServerRebind, ARemovedSocketFileIsBoundAgainOnTheNextLook) {
  const std::string path = test_support::freshFolder("ipc-rebind") + "/service.sock";
  IPCServer server(path);
  std::vector<std::string> received;
  server.onCommand = [&](const Json& command) { received.push_back(json::getString(command, "text").value_or("")); };
  ASSERT_TRUE(server.listen());
  // Sent off the main queue, which serves meanwhile: whether the service
  // took the line.
  auto send = [&](const std::string& text) {
    auto sent = std::async(std::launch::async, [&] {
      return sendControlCommand(path, Json{{"cmd", "set"}, {"text", text}, {"proto", 1}},
                                std::chrono::steady_clock::now() + std::chrono::seconds(60));
    });
    platform::runMainLoopFor(60, [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return sent.get().outcome == HandOff::Outcome::taken;
  };
  ASSERT_TRUE(send("one"));
  ASSERT_TRUE(platform::runMainLoopFor(5.0, [&] { return received.size() == 1; }));

  server.keepListening();  // nothing lost: nothing done
  ASSERT_TRUE(send("two"));
  ASSERT_TRUE(platform::runMainLoopFor(5.0, [&] { return received.size() == 2; }));

  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(send("lost"));
  server.keepListening();
  ASSERT_TRUE(send("three"));
  ASSERT_TRUE(platform::runMainLoopFor(5.0, [&] { return received.size() == 3; }));

  // Another program's file at the path is left as it is; once it is gone
  // the socket is bound again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  test_support::writeFile(path, "someone else's");
  server.keepListening();
  server.keepListening();
  EXPECT_EQ(test_support::readFile(path), "someone else's");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  server.keepListening();
  ASSERT_TRUE(send("four"));
  ASSERT_TRUE(platform::runMainLoopFor(5.0, [&] { return received.size() == 4; }));
  EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three", "four"}));
}

}  // namespace
}  // namespace murla
