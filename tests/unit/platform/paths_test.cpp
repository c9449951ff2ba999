/*
 * Checks how the folder functions turn environment variables into paths, by setting a variable for
 * the length of a block and calling the function again. A value kept from an earlier call would
 * fail here, since the variables change between calls in one process. The last test looks at the
 * resource folder and the running program's own path.
 */
#include "platform/paths.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace murla::platform;

using murla::test_support::ScopedEnv;

TEST(Paths, HomeComesFromTheVariableEvenWhenEmpty) {
  {
    ScopedEnv home("HOME", "/h/user");
    EXPECT_EQ(homeDir(), "/h/user");
    EXPECT_EQ(claudeTtsDir(), "/h/user/.claude/tts");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(homeDir(), "");
  }
  {
    // A null pointer means the variable is unset. Only then does the system's own home count; the
    // empty string above is taken as it is.
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(homeDir(), osHomeDir());
    EXPECT_FALSE(osHomeDir().empty());
  }
}

TEST(Paths, XdgFoldersUseAbsoluteVariablesElseDefaultsUnderHome) {
  ScopedEnv home("HOME", "/h/u");
  struct Case { const char* var; std::optional<std::string> (*base)(); std::optional<std::string> (*murla)(); const char* def; };
  const Case cases[] = {
      {"XDG_STATE_HOME", xdgStateHome, logsDir, "/h/u/.local/state"},
      {"XDG_CACHE_HOME", xdgCacheHome, cachesDir, "/h/u/.cache"},
      {"XDG_DATA_HOME", xdgDataHome, appSupportDir, "/h/u/.local/share"},
      {"XDG_CONFIG_HOME", xdgConfigHome, configDir, "/h/u/.config"},
  };
  for (const auto& c : cases) {
    {
      ScopedEnv v(c.var, "/x/y");
      EXPECT_EQ(c.base(), "/x/y") << c.var;
      EXPECT_EQ(c.murla(), "/x/y/Murla") << c.var;
    }
    {
      // A relative value is treated as if the variable were unset.
      ScopedEnv v(c.var, "relative/ignored");
      EXPECT_EQ(c.base(), c.def) << c.var;
    }
    ScopedEnv v(c.var, nullptr);
    EXPECT_EQ(c.murla(), std::string(c.def) + "/Murla") << c.var;
  }
}

TEST(Paths, TempDirEndsWithASlash) {
  {
    // Repeated slashes at the end shrink to one.
    ScopedEnv t("TMPDIR", "/var/tmp//");
    EXPECT_EQ(tempDir(), "/var/tmp/");
  }
  ScopedEnv t("TMPDIR", nullptr);
  EXPECT_EQ(tempDir(), "/tmp/");
}

TEST(Paths, ResourcesFromTheSourceTreeHoldTheCompanionFolder) {
  auto dir = resourcesDir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, std::string(MURLA_SOURCE_DIR) + "/companion");
  EXPECT_EQ(executablePath().substr(executablePath().rfind('/') + 1), "murla_unit_tests");
}
