// The name Murla's sound streams carry: set in the environment the sound
// server's client library reads, unless the user set one, and never handed
// to the programs Murla starts (a browser it opens must not play as Murla).
#include "platform/sound_server.h"

#include "platform/captured_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
}  // namespace murla::platform
