/*
 * Drives a defaults store against a JSON file and checks both what its readers return and what
 * reaches the disk. A setter changes the visible value at once and leaves a pending change, which
 * flush() or the store's own later write merges into the file. Tests reopen the path with a second
 * store, or parse the file, so that a value held only in memory cannot pass as saved. writeFile
 * plays the part of another program editing the same file between calls.
 */
#include "core/json.h"
#include "core/user_defaults.h"
#include "platform/dispatch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace murla;
using murla::test_support::readFile;
using murla::test_support::writeFile;
namespace fs = std::filesystem;

namespace {

// A fresh folder per test under the scratch temporary folder.
std::string freshDir(const std::string& name) {
  // TMPDIR must be set, as a null pointer cannot become a string. The folder's name is fixed by
  // the argument, so a second call with the same name wipes what the first left.
  const std::string dir = std::string(std::getenv("TMPDIR")) + "/defaults-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> keptAside(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename();
    // Matches at position 0 only, so defaults.json itself and names that merely contain the text
    // are passed over.
    if (n.rfind("defaults.json.malformed-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

}  // namespace

TEST(UserDefaults, NumbersStringsAndBooleansStayDistinct) {
  const std::string path = freshDir("types") + "/defaults.json";
  {
    // The inner scope ends this store before the next one opens, so the kinds checked below come
    // from the file.
    UserDefaults d(path);
    d.setNumber("size", 22.5);
    d.setString("origin", "{310, 100}");
    d.setBoolean("shown", true);
    d.setString("numeric text", "22");
    ASSERT_TRUE(d.flush().ok());
  }
  UserDefaults d(path);
  struct Case { const char* key; bool number, string, boolean; };
  const Case cases[] = {
      {"size", true, false, false},
      {"origin", false, true, false},
      {"shown", false, false, true},
      {"numeric text", false, true, false},
      {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.number(c.key).has_value(), c.number) << c.key;
    EXPECT_EQ(d.string(c.key).has_value(), c.string) << c.key;
    EXPECT_EQ(d.boolean(c.key).has_value(), c.boolean) << c.key;
  }
  EXPECT_EQ(d.number("size"), 22.5);
  EXPECT_EQ(d.string("numeric text"), "22");
  EXPECT_EQ(d.boolean("shown"), true);
  // On disk: a JSON object with sorted keys and true as a Boolean.
  auto object = json::parseObject(readFile(path));
  ASSERT_TRUE(object);
  EXPECT_TRUE((*object)["shown"].is_boolean());
  EXPECT_TRUE((*object)["numeric text"].is_string());
  const std::string text = readFile(path);
  // "origin" was set before "numeric text", so finding it later in the file shows sorting by key
  // and not by insertion.
  EXPECT_LT(text.find("\"numeric text\""), text.find("\"origin\""));
}

TEST(UserDefaults, ReadsWhatAnotherProgramWrote) {
  const std::string path = freshDir("external") + "/defaults.json";
  UserDefaults d(path);
  EXPECT_FALSE(d.number("TTSCaptionsFontSize"));
  // The store was opened, and read once, while no file existed. It must notice the new file at the
  // next read and not keep its first answer.
  writeFile(path, R"({"TTSCaptionsFontSize": 50, "flag": 1})");
  EXPECT_EQ(d.number("TTSCaptionsFontSize"), 50);
  EXPECT_FALSE(d.boolean("flag")) << "1 is a number, not true";
  writeFile(path, R"({"TTSCaptionsFontSize": "big"})");
  EXPECT_FALSE(d.number("TTSCaptionsFontSize"));
  EXPECT_EQ(d.string("TTSCaptionsFontSize"), "big");
}

TEST(UserDefaults, AWriteMergesIntoWhatIsOnDisk) {
  const std::string path = freshDir("merge") + "/defaults.json";
  UserDefaults d(path);
  d.setNumber("mine", 1);
  // Another program adds a key before our write reaches the disk.
  writeFile(path, R"({"theirs": "kept", "mine": 0})");
  // The merge is by key: "theirs" exists only on disk and survives, while the pending 1 wins over
  // the 0 on disk for "mine".
  ASSERT_TRUE(d.flush().ok());
  auto object = json::parseObject(readFile(path));
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["theirs"], "kept");
  EXPECT_EQ((*object)["mine"], 1);
  // A removal is a pending change too. Without it the merge would bring the key back from the
  // disk.
  d.remove("mine");
  ASSERT_TRUE(d.flush().ok());
  object = json::parseObject(readFile(path));
  EXPECT_FALSE(object->contains("mine"));
  EXPECT_TRUE(object->contains("theirs"));
}

TEST(UserDefaults, ChangesOnTheMainThreadAreCoalescedIntoOneLaterWrite) {
  const std::string path = freshDir("coalesce") + "/defaults.json";
  UserDefaults d(path);
  // Fifty changes on the main thread must end before the delayed write fires. Only the last, "{49,
  // 0}", needs to reach the disk.
  for (int i = 0; i < 50; ++i) d.setString("TTSCaptionsWindowOrigin", "{" + std::to_string(i) + ", 0}");
  EXPECT_FALSE(fs::exists(path)) << "nothing is written during the burst";
  EXPECT_EQ(d.string("TTSCaptionsWindowOrigin"), "{49, 0}") << "readers see the change at once";
  // The write runs on the store's queue: the file appears a moment before
  // the store counts the change as written.
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !d.hasPendingChanges(); }));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(UserDefaults(path).string("TTSCaptionsWindowOrigin"), "{49, 0}");
}

TEST(UserDefaults, AChangeOffTheMainThreadIsWrittenAtOnce) {
  const std::string path = freshDir("worker") + "/defaults.json";
  UserDefaults d(path);
  // The wait returns once the worker's job is done. Nothing calls flush(), so the second store
  // below finds the value only if the setter wrote it itself.
  platform::wait(platform::WorkerQueue::shared().submit([&] { d.setBoolean("flag", true); }), "test");
  EXPECT_EQ(UserDefaults(path).boolean("flag"), true);
}

TEST(UserDefaults, SettingTheStoredValueWritesNothing) {
  const std::string path = freshDir("same") + "/defaults.json";
  writeFile(path, R"({"a": 2.5, "b": "x"})");
  UserDefaults d(path);
  // Setters compare kind and value with what is stored and leave nothing pending on a match, which
  // spares the disk a pointless write.
  d.setNumber("a", 2.5);
  d.setString("b", "x");
  EXPECT_FALSE(d.hasPendingChanges());
  d.setString("a", "2.5");  // same text, other kind: a change
  EXPECT_TRUE(d.hasPendingChanges());
}

TEST(UserDefaults, AMalformedFileIsKeptAsideNeverOverwritten) {
  // The first text is not JSON at all. The other two are valid JSON but not objects, and must be
  // treated the same way because no key can be merged into them.
  for (const std::string bad : {"{ this is not json", "[1, 2, 3]", "\"just a string\""}) {
    // Wipes the folder on each round, so the count of files set aside stays at one.
    const std::string dir = freshDir("malformed");
    const std::string path = dir + "/defaults.json";
    writeFile(path, bad);
    UserDefaults d(path);
    EXPECT_FALSE(d.string("x")) << bad;
    EXPECT_EQ(readFile(path), bad) << "reading leaves the file alone";
    d.setString("x", "y");
    // The flush moves the bad file to a name of its own before writing, then starts from an empty
    // object holding just "x".
    ASSERT_TRUE(d.flush().ok()) << bad;
    const auto aside = keptAside(dir);
    ASSERT_EQ(aside.size(), 1u) << bad;
    EXPECT_EQ(readFile(aside[0]), bad);
    auto object = json::parseObject(readFile(path));
    ASSERT_TRUE(object) << bad;
    EXPECT_EQ((*object)["x"], "y");
  }
}

TEST(UserDefaults, AFailedWriteKeepsTheChangeAndNeverReplacesWhatItCouldNotRead) {
  const std::string dir = freshDir("unwritable");
  // The store's path is a folder: it cannot be read as a file nor replaced.
  const std::string path = dir + "/defaults.json";
  fs::create_directories(path);
  UserDefaults d(path);
  d.setNumber("n", 3);
  const Status s = d.flush();
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(d.hasPendingChanges());
  EXPECT_EQ(d.number("n"), 3) << "the value stays visible for the next attempt";
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove_all(path);
  // No setter runs again: this flush succeeds only because the failed one kept the change pending.
  EXPECT_TRUE(d.flush().ok());
  EXPECT_EQ(UserDefaults(path).number("n"), 3);
}

TEST(UserDefaults, RefusesWhatJsonCannotHold) {
  const std::string path = freshDir("refuse") + "/defaults.json";
  UserDefaults d(path);
  d.setNumber("n", 1);
  // JSON has no form for NaN or infinity, so both calls are ignored and the earlier 1 stays.
  d.setNumber("n", std::nan(""));
  d.setNumber("n", INFINITY);
  EXPECT_EQ(d.number("n"), 1);
  // The byte 0xFF never occurs in UTF-8. It is replaced with U+FFFD, whose UTF-8 form is the three
  // bytes EF BF BD expected below.
  d.setString("s", std::string("ok\xff"));
  ASSERT_TRUE(d.flush().ok()) << "a stray byte must not block every later write";
  EXPECT_EQ(UserDefaults(path).string("s"), "ok\xEF\xBF\xBD");
}

TEST(UserDefaults, StandardStoreLivesUnderTheConfigFolder) {
  const auto path = UserDefaults::standardPath();
  ASSERT_TRUE(path);
  // XDG_CONFIG_HOME must be set in the environment, since its value is used here without a check.
  EXPECT_EQ(*path, std::string(std::getenv("XDG_CONFIG_HOME")) + "/Murla/defaults.json");
  EXPECT_EQ(UserDefaults::standard().path(), *path);
}
