/*
 * Checks where a script is looked up: the install's resource folder, then the user's folder under
 * home, then beside the executable. The first existing file wins, and a miss throws an error
 * listing the paths tried.
 */
#include "core/script_resolver.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using murla::ScriptResolver;
using murla::ScriptResolverError;

namespace {

class ScriptLookup : public murla::test_support::ScratchFolder {};

TEST_F(ScriptLookup, ScriptLookupOrderAndError) {
  ScriptResolver::Install install{dir_ + "/share/murla", dir_ + "/bin/murla"};
  const std::string home = dir_ + "/home";
  try {
    ScriptResolver::resolve("tts.js", install, home);
    FAIL() << "found a script that does not exist";
  } catch (const ScriptResolverError& e) {
    EXPECT_EQ(std::string(e.what()), "Couldn't find tts.js. Looked in:\n  " + dir_ + "/share/murla/scripts/tts.js\n  " +
                                         home + "/.claude/tts/tts.js\n  " + dir_ + "/bin/tts.js");
    EXPECT_EQ(e.attempted().size(), 3u);
  }
  // Files are planted from the last place looked in to the first, so each new one must win over
  // those already there.
  const std::string beside = file("bin/tts.js");
  EXPECT_EQ(ScriptResolver::resolve("tts.js", install, home), beside);
  const std::string user = file("home/.claude/tts/tts.js");
  EXPECT_EQ(ScriptResolver::resolve("tts.js", install, home), user);
  const std::string shipped = file("share/murla/scripts/tts.js");
  EXPECT_EQ(ScriptResolver::resolve("tts.js", install, home), shipped);
  fs::remove(shipped);
  EXPECT_EQ(ScriptResolver::resolve("tts.js", install, home), user) << "no cache";

  // With neither install path known, two of the three places drop out and the error lists the home
  // path alone.
  ScriptResolver::Install bare{std::nullopt, std::nullopt};
  try {
    ScriptResolver::resolve("tts_kokoro.py", bare, home);
    FAIL();
  } catch (const ScriptResolverError& e) {
    ASSERT_EQ(e.attempted().size(), 1u);
    EXPECT_EQ(e.attempted()[0], home + "/.claude/tts/tts_kokoro.py");
  }
}

TEST_F(ScriptLookup, BundledUvMustBeAnExecutableFile) {
  ScriptResolver::Install install{dir_ + "/res", std::nullopt};
  EXPECT_EQ(ScriptResolver::bundledUv(install), std::nullopt);
  // The file exists but is not yet executable; only the chmod below turns the same path into a
  // hit.
  const std::string uv = file("res/bin/uv", false);
  EXPECT_EQ(ScriptResolver::bundledUv(install), std::nullopt);
  ::chmod(uv.c_str(), 0755);
  EXPECT_EQ(ScriptResolver::bundledUv(install), uv);
  EXPECT_EQ(ScriptResolver::bundledUv({std::nullopt, std::nullopt}), std::nullopt);
}

}  // namespace
