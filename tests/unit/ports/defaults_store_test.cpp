// The defaults store as the windows reach it: values through the contract
// reach the user-defaults file once flush() returns and keep their kinds.
// (The program's store over the standard file is the composition root's.)
#include "core/user_defaults.h"
#include "platform/paths.h"
#include "ports/defaults_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace murla::ports {
namespace {

namespace fs = std::filesystem;

std::string freshFile(const std::string& name) {
  const std::string dir = platform::tempDir() + "defaults-store-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir + "/defaults.json";
}

TEST(DefaultsStore, WhatIsSetThroughTheContractIsOnDiskOnceFlushReturns) {
  const std::string path = freshFile("flush");
  UserDefaults defaults(path);
  UserDefaultsStore adapter(defaults);
  DefaultsStore& store = adapter;

  store.setNumber("TTSCaptionsFontSize", 18);
  store.setString("murla.settings.lastPane", "dictation");
  store.setBoolean("murla.firstRun.welcomeShown.v1", true);
  store.setString("gone", "soon");
  store.remove("gone");
  EXPECT_EQ(store.number("TTSCaptionsFontSize"), 18);
  ASSERT_TRUE(store.flush().ok());

  // Another reader of the same file sees every change, kinds kept apart.
  UserDefaults other(path);
  EXPECT_EQ(other.number("TTSCaptionsFontSize"), 18);
  EXPECT_EQ(other.string("murla.settings.lastPane"), "dictation");
  EXPECT_EQ(other.boolean("murla.firstRun.welcomeShown.v1"), true);
  EXPECT_EQ(other.string("TTSCaptionsFontSize"), std::nullopt);
  EXPECT_EQ(other.number("murla.firstRun.welcomeShown.v1"), std::nullopt);
  EXPECT_FALSE(other.contains("gone"));
  EXPECT_TRUE(store.contains("murla.settings.lastPane"));
  EXPECT_FALSE(store.contains("gone"));
}

TEST(DefaultsStore, AFailedFlushSaysWhyAndKeepsTheChange) {
  const std::string path = freshFile("failed");
  UserDefaults defaults(path);
  UserDefaultsStore store(defaults);
  // A folder where the file goes: the write cannot land.
  fs::create_directories(path);
  store.setBoolean("flag", true);
  const Status flushed = store.flush();
  EXPECT_FALSE(flushed.ok());
  EXPECT_FALSE(flushed.message().empty());
  EXPECT_EQ(store.boolean("flag"), true);
  fs::remove_all(path);
  EXPECT_TRUE(store.flush().ok());
  EXPECT_EQ(UserDefaults(path).boolean("flag"), true);
}

}  // namespace
}  // namespace murla::ports
