// Speak-selection as composed: each synthesis gets an output file of the
// expected name that no other request shares, made for this user alone, and
// the bus method refuses empty text with its message.
#include "app/composition/speak_selection.h"

#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace murla::app {
namespace {

TEST(SpeakSelectionOutput, EveryRequestGetsAFileOfItsOwn) {
  const std::string prefix = platform::tempDir() + "tts-speak-" + std::to_string(::getpid()) + "-";
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const auto path = KokoroSpeakPlayback::reserveOutputFile();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->rfind(prefix, 0), 0u) << *path;
    EXPECT_EQ(path->substr(path->size() - 4), ".wav");
    const std::string ms = path->substr(prefix.size(), path->size() - prefix.size() - 4);
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(names.insert(*path).second) << "shared: " << *path;
  }
  for (const auto& n : names) std::filesystem::remove(n);
}

TEST(SpeakSelectionBus, EmptyTextIsRefusedWithItsMessage) {
  SpeakSelection speak(platform::claudeTtsDir() + "/service.sock");
  EXPECT_EQ(speak.speakFromBus(""), std::optional<std::string>("No text in clipboard."));
}

}  // namespace
}  // namespace murla::app
