// The one-shot run: a child that hangs past its time limit, and the last line
// of its output.
#include "speech/one_shot_run.h"
#include "tests/unit/speech/engine_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace murla::speech {
namespace {

using namespace std::chrono_literals;
using namespace engine_test;

TEST(OneShotRun, TimeLimitEndsAHungChildAndCleansUp) {
  EXPECT_EQ(oneshot::timeLimitFor(""), 120s);
  EXPECT_EQ(oneshot::timeLimitFor("h\xC3\xA9llo"), 120s + 5 * 250ms);

  Fixture f;
  oneshot::Request request;
  const std::string folder = oneshot::newRunFolder("murla-kokoro-");
  request.textFile = folder + "/text";
  request.text = "x";
  request.outPath = f.path("out.wav");
  request.spawnFailed = "spawn failed: ";
  request.timeLimit = 300ms;
  request.plan.executablePath = "/bin/sh";
  request.plan.arguments = {"-c", "sleep 30 & wait"};
  CurrentChild current;
  const auto start = std::chrono::steady_clock::now();
  auto error = failureOf([&] { oneshot::run(request, current); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload(), "timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(exists(folder));
  EXPECT_EQ(current.get(), nullptr);
}

TEST(OneShotRun, LastLine) {
  struct Case {
    std::string output;
    std::string tail;
  };
  const Case cases[] = {
      {"", ""},
      {"\n\n\r\n", ""},
      {"one\ntwo", "two"},
      {"one\ntwo\n\n", "two"},
      {"a\rb\r\n", "b"},
      {"a\vb\fc\f", "c"},
      {"a\xC2\x85" "b\xC2\x85", "b"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "b"},
      {"  spaced  \n", "  spaced  "},
      {"ok\n\xFF\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(oneshot::lastLine(c.output), c.tail) << c.output;
}

}  // namespace
}  // namespace murla::speech
