// With a temporary folder the service cannot write in, a one-shot run fails
// with that cause (the folder it could not make), not with the missing text
// file that follows from it.
#include "speech/one_shot_run.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace murla::speech {
namespace {

int runInUnwritableFolder(const std::string& dir) {
  // Root writes anywhere: drop to an account that cannot.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 9;
  oneshot::Request request;
  request.plan.executablePath = "/bin/true";
  request.textFile = dir + "/murla-kokoro-run/text";
  request.text = "hello";
  request.outPath = dir + "/out.wav";
  request.spawnFailed = "spawn failed: ";
  CurrentChild current;
  try {
    oneshot::run(request, current);
  } catch (const SynthError& e) {
    const std::string what = e.what();
    std::fprintf(stderr, "%s\n", what.c_str());
    if (what.find("couldn't make a folder for the speech text") == std::string::npos) return 1;
    if (what.find("Permission denied") == std::string::npos) return 2;
    if (what.find("No such file") != std::string::npos) return 3;
    return 0;
  }
  return 4;
}

TEST(OneShotRunTempFolder, AnUnwritableTemporaryFolderIsTheCauseReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = test_support::sharedWithDeathTestChild(
      "MURLA_READONLY_TMP", test_support::freshFolder("one-shot-readonly") + "/ro");
  ::mkdir(dir.c_str(), 0555);
  ::chmod(dir.c_str(), 0555);
  EXPECT_EXIT(
      {
        // This test process leaves by _exit and as another account, which
        // could not remove its scratch folder then: it goes first (the
        // run works in the parent's folder alone).
        test_support::scratchRemoval()();
        ::_exit(runInUnwritableFolder(dir));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murla::speech
