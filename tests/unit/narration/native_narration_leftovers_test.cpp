// Chunk files and one-shot folders left in the temporary folder: those of
// processes that no longer run are removed when the service starts, this
// process's own chunks as it exits; nothing of a running process or of
// anyone else is touched.
#include "narration/native_narration.h"
#include "platform/process_exit.h"
#include "speech/gemini_engine.h"
#include "speech/kokoro_process_engine.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace murla {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
pid_t endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(NarrationLeftovers, EarlierRunsChunksAndRunFoldersGoWhileTheirProcessIsGone) {
  const std::string dir = test_support::freshFolder("leftovers");
  const std::string gone = std::to_string(endedPid());
  const std::string mine = std::to_string(::getpid());
  const std::string kokoro = speech::KokoroProcessEngine::runFolderPrefix;
  const std::string gemini = speech::GeminiEngine::runFolderPrefix;
  for (const std::string& file : {"murla-narr-" + gone + "-s-0-aaaa.wav", "murla-narr-" + mine + "-s-1-bbbb.wav",
                                  std::string("murla-narr-x-2.wav"), std::string("notes.txt")})
    test_support::writeFile(dir + "/" + file, "RIFF");
  for (const std::string& folder : {kokoro + gone + "-1-cccc", gemini + gone + "-2-dddd", kokoro + mine + "-3-eeee"})
    test_support::writeFile(dir + "/" + folder + "/text", "words");

  EXPECT_EQ(NativeNarration::removeLeftoversOfEarlierRuns(dir), 3u);
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"murla-narr-" + mine + "-s-1-bbbb.wav", "murla-narr-x-2.wav",
                                                 "notes.txt", kokoro + mine + "-3-eeee"}));
}

TEST(NarrationLeftovers, ThisRunsChunksGoAsItExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir =
      test_support::sharedWithDeathTestChild("MURLA_LEFTOVER_DIR", test_support::freshFolder("leftovers-exit"));
  EXPECT_EXIT(
      {
        platform::registerExitFlush(test_support::scratchRemoval());
        ::setenv("TMPDIR", dir.c_str(), 1);
        test_support::writeFile(NativeNarration::chunkWavPath("exitcheck", 0), "RIFF");
        test_support::writeFile(dir + "/kept-marker", "ran");
        NativeNarration::removeChunksAtExit();
        platform::exitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"kept-marker"});
}

}  // namespace
}  // namespace murla
