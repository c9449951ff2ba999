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

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  // The voice script's unfinished files carry the chunk's name.
  for (const std::string& file :
       {"murla-narr-" + gone + "-s-0-aaaa.wav", "murla-narr-" + mine + "-s-1-bbbb.wav", std::string("murla-narr-x-2.wav"),
        std::string("notes.txt"), ".tts-murla-narr-" + gone + "-s-3-ffff-k2j4.wav",
        ".tts-murla-narr-" + mine + "-s-4-gggg-x9q1.wav", std::string(".tts-elsewhere-q8r7.wav")})
    test_support::writeFile(dir + "/" + file, "RIFF");
  for (const std::string& folder : {kokoro + gone + "-1-cccc", gemini + gone + "-2-dddd", kokoro + mine + "-3-eeee"})
    test_support::writeFile(dir + "/" + folder + "/text", "words");

  EXPECT_EQ(NativeNarration::removeLeftoversOfEarlierRuns(dir), 4u);
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"murla-narr-" + mine + "-s-1-bbbb.wav", "murla-narr-x-2.wav",
                                                 "notes.txt", ".tts-murla-narr-" + mine + "-s-4-gggg-x9q1.wav",
                                                 ".tts-elsewhere-q8r7.wav", kokoro + mine + "-3-eeee"}));
}

// Speak-selection's recordings are named by their process too: the caller
// names their prefix, and only those of ended processes go.
TEST(NarrationLeftovers, OtherPartsFilesGoByTheirPrefixWhileTheirProcessIsGone) {
  const std::string dir = test_support::freshFolder("leftovers-prefixed");
  const std::string gone = std::to_string(endedPid());
  const std::string mine = std::to_string(::getpid());
  for (const std::string& file : {"tts-speak-" + gone + "-17.wav", "tts-speak-" + mine + "-18.wav",
                                  std::string("tts-speak-x.wav"), "other-" + gone + "-1.wav"})
    test_support::writeFile(dir + "/" + file, "RIFF");
  EXPECT_EQ(NativeNarration::removeLeftoversOfEarlierRuns(dir, {"tts-speak-"}), 1u);
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"tts-speak-" + mine + "-18.wav", "tts-speak-x.wav",
                                                 "other-" + gone + "-1.wav"}));
}

// A temporary folder shared with other users, cleaned by root or without
// the sticky bit, where this user could remove what is not its own: another
// user's chunks and run folders of ended processes stay, however they are
// named; this user's go.
TEST(NarrationLeftovers, AnotherUsersChunksAndRunFoldersStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user (uid 65534)";
  const std::string dir = test_support::freshFolder("leftovers-other-user");
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // no sticky bit
  const std::string gone = std::to_string(endedPid());
  const std::string kokoro = speech::KokoroProcessEngine::runFolderPrefix;
  const std::string gemini = speech::GeminiEngine::runFolderPrefix;
  const std::set<std::string> theirs = {"murla-narr-" + gone + "-s-0-aaaa.wav",
                                        ".tts-murla-narr-" + gone + "-s-3-ffff-k2j4.wav",
                                        "tts-speak-" + gone + "-17.wav", kokoro + gone + "-1-cccc",
                                        gemini + gone + "-2-dddd"};
  const std::string mine = "murla-narr-" + gone + "-s-9-zzzz.wav";
  for (const std::string& name : theirs) {
    const bool folder = name.starts_with(kokoro) || name.starts_with(gemini);
    const std::string path = dir + "/" + name;
    test_support::writeFile(folder ? path + "/text" : path, "theirs");
    if (folder) {
      ASSERT_EQ(::lchown((path + "/text").c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
  }
  test_support::writeFile(dir + "/" + mine, "RIFF");

  EXPECT_EQ(NativeNarration::removeLeftoversOfEarlierRuns(dir, {"tts-speak-"}), 1u);
  EXPECT_EQ(namesIn(dir), theirs);
  EXPECT_EQ(test_support::readFile(dir + "/" + kokoro + gone + "-1-cccc/text"), "theirs");
}

TEST(NarrationLeftovers, ThisRunsChunksGoAsItExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir =
      test_support::sharedWithDeathTestChild("MURLA_LEFTOVER_DIR", test_support::freshFolder("leftovers-exit"));
  EXPECT_EXIT(
      {
        platform::registerExitFlush(test_support::scratchRemoval());
        ::setenv("TMPDIR", dir.c_str(), 1);
        const std::string chunk = NativeNarration::chunkWavPath("exitcheck", 0);
        test_support::writeFile(chunk, "RIFF");
        test_support::writeFile(dir + "/kept-marker", "ran");
        test_support::writeFile(dir + "/.tts-someone-else-a1b2.wav", "");
        NativeNarration::removeChunksAtExit();
        // Registered later, as the child layer's ending of the children is:
        // what a voice script leaves as it is ended still goes.
        const std::string unfinished =
            dir + "/.tts-" + std::filesystem::path(chunk).stem().string() + "-z9y8.wav";
        platform::registerExitFlush([unfinished] { test_support::writeFile(unfinished, ""); });
        platform::exitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"kept-marker", ".tts-someone-else-a1b2.wav"}));
}

}  // namespace
}  // namespace murla
