// The name Murla's sound streams carry: set in the environment the sound
// server's client library reads, unless the user set one, and never handed
// to the programs Murla starts (a browser it opens must not play as Murla).
// The question to the server: its client library is asked only where it
// would find somewhere to try, and one that throws is asked again.
#include "platform/sound_server.h"

#include "platform/captured_run.h"
#include "tests/unit/test_support.h"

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

// Each test leaves the real question in place.
struct SoundServerQuestion : ::testing::Test {
  void TearDown() override { SoundServer::_test_setQuestion(nullptr); }
};

// With nothing that names a server (no address, no display, no socket where
// clients look, no configuration naming one or letting clients try this
// machine) the answer is known without loading the client library; every
// way the configuration can let clients try makes it ask the library. Told
// apart by the answer's cause: only the first says nothing listens.
TEST_F(SoundServerQuestion, TheClientLibraryIsAskedOnlyWhereItWouldTrySomewhere) {
  const std::string nowhere = "no sound server is running (nothing listens where its clients look)";
  const std::string folder = test_support::freshFolder("sound-server-question");
  const std::string config = folder + "/client.conf";
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
  test_support::ScopedEnv address("PULSE_SERVER", nullptr);
  test_support::ScopedEnv runtimePath("PULSE_RUNTIME_PATH", nullptr);
  test_support::ScopedEnv display("DISPLAY", nullptr);
  test_support::ScopedEnv pinned("PULSE_CLIENTCONFIG", config.c_str());
  const struct {
    const char* text;
    bool asksTheLibrary;
  } cases[] = {
      {"; auto-connect-localhost = yes\n# default-server = unix:/x\n", false},
      {"auto-connect-localhost = no\n", false},
      {"auto-connect-localhost = yes\n", true},
      {"auto-connect-localhost = true\n", true},
      {"  auto-connect-localhost=on\n", true},
      {"auto-connect-localhost = 1\n", true},
      {"default-server = unix:/nonexistent/pulse/native\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test_support::writeFile(config, c.text);
    SoundServer::_test_setQuestion(nullptr);  // the real question, asked afresh
    const auto answer = SoundServer::await(std::chrono::seconds(20));
    ASSERT_TRUE(answer);
    if (c.asksTheLibrary) {
      EXPECT_NE(answer->cause, nowhere) << "answered without asking the client library";
    } else {
      EXPECT_FALSE(answer->reachable);
      EXPECT_EQ(answer->cause, nowhere);
    }
  }
  SoundServer::_test_setQuestion(nullptr);
}

// A question that throws is over all the same: whoever waited on it hears
// that no answer comes, and the next caller asks again and is answered.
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
