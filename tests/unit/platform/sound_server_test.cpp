// The sound server's questions, and the name Murla's sound streams carry: set in the environment the sound
// server's client library reads, unless the user set one, and never handed
// to the programs Murla starts (a browser it opens must not play as Murla).
#include "platform/sound_server.h"

#include "platform/captured_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace murla::platform {
namespace {

std::string childEnvironment() { return runCapturingOutput("/usr/bin/env", {}).output; }

TEST(SoundStreamName, SetForThisProcessOnlyAndAUsersOwnIsKept) {
  // The user's own properties win, and children see them as before.
  ::setenv("PULSE_PROP_OVERRIDE", "application.name='Mine'", 1);
  nameSoundStreams("Murla", "murla");
  EXPECT_STREQ(std::getenv("PULSE_PROP_OVERRIDE"), "application.name='Mine'");
  EXPECT_NE(childEnvironment().find("PULSE_PROP_OVERRIDE=application.name='Mine'"), std::string::npos);

  ::unsetenv("PULSE_PROP_OVERRIDE");
  nameSoundStreams("Murla", "murla");
  EXPECT_STREQ(std::getenv("PULSE_PROP_OVERRIDE"), "application.name='Murla' application.icon_name='murla'");
  const std::string env = childEnvironment();
  EXPECT_EQ(env.find("PULSE_PROP_OVERRIDE"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME="), std::string::npos) << "the rest is inherited";
  ::unsetenv("PULSE_PROP_OVERRIDE");
}

// A question that throws is over all the same: whoever waited on it hears
// that no answer comes, and the next caller asks again and is answered.
struct SoundServerQuestion : ::testing::Test {
  void TearDown() override { SoundServer::_test_setQuestion(nullptr); }
};

TEST_F(SoundServerQuestion, OneThatThrowsIsAskedAgain) {
  std::atomic<int> asked{0};
  SoundServer::_test_setQuestion([&]() -> SoundServerAnswer {
    if (++asked == 1) throw std::runtime_error("the client library failed");
    return {true, 2, "unix:/run/user/test/pulse/native", {}};
  });
  EXPECT_FALSE(SoundServer::await(std::chrono::seconds(20)));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(SoundServer::known());
  const auto answer = SoundServer::await(std::chrono::seconds(20));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->playable());
  EXPECT_EQ(answer->server, "unix:/run/user/test/pulse/native");
  EXPECT_EQ(asked.load(), 2);
  // Kept as before: the answer stands and is not asked for again at once.
  SoundServer::ask();
  EXPECT_EQ(SoundServer::await(std::chrono::seconds(20))->outputs, 2);
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace murla::platform
