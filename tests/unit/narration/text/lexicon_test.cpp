// The lexicon beyond its built-in suite: entries stay data, the profile file
// is replaced atomically, failures are reported, unusable files are kept.
#include "core/ids.h"
#include "core/json.h"
#include "narration/text/lexicon.h"
#include "platform/paths.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace murla {
namespace {

namespace fs = std::filesystem;
using Entry = Lexicon::Entry;
using Entries = std::vector<Entry>;
using murla::test_support::readFile;
using murla::test_support::writeFile;

// Gives a path with a new uuid in it, so no two tests share a folder. Nothing is created here:
// save() and writeFile() make missing folders, while a test that calls symlink or mkfifo has to
// create the folder first.
std::string freshDir() { return platform::tempDir() + "lexicon-unit-" + ids::uuid(); }


// Goes through compile() and apply() directly, so these rows touch neither a profile file nor the
// cache.
std::string applied(const Entries& entries, const std::string& text) {
  return Lexicon::apply(text, Lexicon::compile(entries));
}

TEST(Lexicon, SayAndMatchAreLiteral) {
  struct Case {
    Entry entry;
    std::string input;
    std::string expected;
  };
  // Each row would come out differently if match were read as a pattern or say as a template. For
  // example, 1+1 as a pattern matches "11", yet "1+1 11" must give "two 11"; \E would end a quoted
  // section early; $1 and \1 would be taken for groups.
  const std::vector<Case> cases = {
      {{"usd", "$1 and $0 and \\1 and $"}, "5 usd", "5 $1 and $0 and \\1 and $"},
      {{"a\\Eb", "x"}, "see a\\Eb now", "see x now"},
      {{"a\\Qb", "x"}, "a\\Qb", "x"},
      {{"(a|b)", "group"}, "(a|b) a b", "group a b"},
      {{"[ab]", "set"}, "[ab] a", "set a"},
      {{"^x$", "anchors"}, "^x$ x", "anchors x"},
      {{"a.*", "star"}, "a.* abc", "star abc"},
      {{"1+1", "two"}, "1+1 11", "two 11"},
      {{"#tag", "hash"}, "a #tag", "a hash"},
      {{"x y", "gap"}, "x y and x  y", "gap and x  y"},
      {{"{2}", "braces"}, "{2}", "braces"},
  };
  for (const Case& c : cases) {
    // validateEntry() returns a message when it refuses an entry, so false means accepted.
    EXPECT_FALSE(Lexicon::validateEntry(c.entry.match, c.entry.say)) << c.entry.match;
    EXPECT_EQ(applied({c.entry}, c.input), c.expected) << c.entry.match;
  }
}

TEST(Lexicon, TextThatIsNotUtf8NeverFailsAndWordsAroundItStillChange) {
  // Every bad sequence reads as U+FFFD, as the UTF-16 conversions make it;
  // whole-word matching then goes on around it.
  const std::string bad = "\uFFFD";
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  // The number of U+FFFD depends on how far a sequence was plausible. E2 82 is a good start cut
  // short and gives one; in E0 80 AF the second byte can never follow the first, so each of the
  // three bytes gives its own. The replacement counts as a word boundary: k8s next to it still
  // matches, but "k8", a bad byte and "s" are two pieces and stay.
  const std::vector<Case> cases = {
      {"lone continuation byte", "\x80 k8s", bad + " kubernetes"},
      {"continuation bytes between words", "k8s\x80\xBFk8s", "kubernetes" + bad + bad + "kubernetes"},
      {"truncated two-byte sequence at the end", "on k8s \xC3", "on kubernetes " + bad},
      {"truncated three-byte sequence at the end", "k8s\xE2\x82", "kubernetes" + bad},
      {"truncated four-byte sequence at the end", "k8s \xF0\x9F\x98", "kubernetes " + bad},
      {"truncated sequence before a word", "\xE2\x82k8s", bad + "kubernetes"},
      {"overlong slash", "\xC0\xAF k8s", bad + bad + " kubernetes"},
      {"overlong three-byte form", "k8s \xE0\x80\xAF", "kubernetes " + bad + bad + bad},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80 k8s \xED\xBF\xBF", bad + bad + bad + " kubernetes " + bad + bad + bad},
      {"bytes FE and FF", "\xFE\xFF k8s \xFF", bad + bad + " kubernetes " + bad},
      // Offsets that assumed valid text pointed past the end here.
      {"many bad bytes before the last word", "\xFE\xFF\xFE\xFF\xFE\xFF k8s", bad + bad + bad + bad + bad + bad + " kubernetes"},
      {"bad byte inside a word", "k8\xFFs k8s", "k8" + bad + "s kubernetes"},
      {"valid text around", "Grüße k8s \xFF 🚀 K8S", "Grüße kubernetes " + bad + " 🚀 kubernetes"},
      {"only bad bytes", "\xFF\xC0", bad + bad},
  };
  const auto compiled = Lexicon::compile({{"k8s", "kubernetes"}});
  // apply() accepts a null lexicon and then replaces nothing, so a failed compile would otherwise
  // show up as a wrong result in nearly all rows.
  ASSERT_TRUE(compiled);
  for (const Case& c : cases) {
    std::string out;
    EXPECT_NO_THROW(out = Lexicon::apply(c.input, compiled)) << c.what;
    EXPECT_EQ(out, c.expected) << c.what;
  }
  // Without a lexicon the text still comes out as valid UTF-8.
  EXPECT_EQ(Lexicon::apply("a \xFF", nullptr), "a " + bad);
}

TEST(Lexicon, LengthsCountUtf16Units) {
  // 32 emoji are 64 UTF-16 units (and 128 bytes): valid; one more unit is not.
  std::string emoji;
  for (int i = 0; i < 32; ++i) emoji += "\U0001F600";
  EXPECT_FALSE(Lexicon::validateEntry(emoji, "x"));
  EXPECT_TRUE(Lexicon::validateEntry(emoji + "a", "x"));
  // A non-breaking space and a line break only: whitespace.
  EXPECT_EQ(Lexicon::validateEntry("\u00a0\n", "x"), "match must not be whitespace-only");
  // Empty input gets the length message, not the whitespace one. The messages are compared whole
  // here, so a change of wording breaks these checks.
  EXPECT_EQ(Lexicon::validateEntry("", "x"), "match must be 1..64 characters");
  EXPECT_EQ(Lexicon::validateEntry(std::string(65, 'a'), "x"), "match too long (max 64 characters)");
  EXPECT_EQ(Lexicon::validateEntry("a", std::string(257, 'b')), "say too long (max 256 characters)");
}

TEST(Lexicon, FileFormatAndAtomicReplace) {
  const std::string dir = freshDir() + "/nested/tts";
  // Unknown keys, "extra" at the top and "note" in an entry, must not stop the file from loading.
  writeFile(Lexicon::profilePath(dir), R"({"version":1,"extra":true,"lexicon":[{"match":"a/b","say":"x","note":1}]})");
  ASSERT_EQ(Lexicon::load(dir), (Entries{{"a/b", "x"}}));

  // save() returns the list it really kept: the entry with an empty match is dropped and the
  // others are still written, in their order.
  const Entries saved = Lexicon::save(dir, {{"a/b", "x"}, {"", "dropped"}, {"k8s", "kubernetes"}});
  EXPECT_EQ(saved, (Entries{{"a/b", "x"}, {"k8s", "kubernetes"}}));
  const std::string bytes = readFile(Lexicon::profilePath(dir));
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');
  // Together with the line before: the file ends in exactly one line feed.
  EXPECT_NE(bytes[bytes.size() - 2], '\n');
  EXPECT_NE(bytes.find('\n'), bytes.size() - 1) << "pretty-printed, one key per line";
  auto root = json::parseObject(bytes);
  ASSERT_TRUE(root);
  // The file is written from the entries alone, so "extra" and "note" from the earlier file are
  // gone after a save.
  EXPECT_EQ(*root, Json::parse(R"({"lexicon":[{"match":"a/b","say":"x"},{"match":"k8s","say":"kubernetes"}],"version":1})"));
  // Key order is checked on the raw bytes, since comparing parsed objects need not show it.
  EXPECT_LT(bytes.find("\"lexicon\""), bytes.find("\"version\""));
  // No temporary file is left behind.
  for (const auto& item : fs::directory_iterator(dir)) EXPECT_EQ(item.path().filename(), "profile.json");
}

TEST(Lexicon, FailedSaveIsReportedAndKeepsTheOldFile) {
  const std::string dir = freshDir();
  Lexicon::save(dir, {{"nginx", "engine x"}});
  const std::string before = readFile(Lexicon::profilePath(dir));

  // A folder where the profile should be: the rename cannot replace it.
  const std::string blocked = freshDir();
  // The child folder keeps the blocking folder from being empty. A rename cannot put a file over a
  // folder in any case.
  fs::create_directories(Lexicon::profilePath(blocked) + "/occupied");
  std::string error;
  Lexicon::save(blocked, {{"k8s", "kubernetes"}}, &error);
  EXPECT_FALSE(error.empty());
  // A failed save must also clear away its temporary file; anything but the blocking folder itself
  // would show up here.
  for (const auto& item : fs::directory_iterator(blocked)) EXPECT_EQ(item.path().filename(), "profile.json");

  // A plain file where the folder should be: nothing can be written.
  const std::string fileAsDir = freshDir();
  writeFile(fileAsDir, "not a folder");
  Lexicon::save(fileAsDir + "/tts", {{"k8s", "kubernetes"}}, &error);
  EXPECT_FALSE(error.empty());
  // addEntry() saves through the same path and must pass the failure on in its own message instead
  // of reporting success.
  auto message = Lexicon::addEntry("k8s", "kubernetes", fileAsDir + "/tts");
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find("could not save the lexicon"), std::string::npos);

  // A successful save clears the error; the first folder kept its file.
  Lexicon::save(dir, {{"nginx", "engine x"}}, &error);
  // The string still held the message of the failed save, so a caller may reuse one string for
  // several saves and trust that empty means success.
  EXPECT_TRUE(error.empty());
  // Saving equal entries gives the same bytes: nothing that varies from save to save goes into the
  // file.
  EXPECT_EQ(readFile(Lexicon::profilePath(dir)), before);
}

TEST(Lexicon, UnreadableProfileIsNeverOverwrittenByAnAdd) {
  const std::string dir = freshDir();
  fs::create_directories(Lexicon::profilePath(dir) + "/inside");  // reading a folder fails
  auto loaded = Lexicon::loadDetailed(dir);
  EXPECT_EQ(loaded.status, Lexicon::FileStatus::Unreadable);
  // An add reads the list, changes it and writes it whole. With a list that could not be read,
  // that write would lose the entries already there, so the add refuses.
  auto message = Lexicon::addEntry("nginx", "engine x", dir);
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find("nothing was changed"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(Lexicon::profilePath(dir) + "/inside"));
  EXPECT_EQ(Lexicon::applyToSynthText("nginx", dir), "nginx");
}

TEST(Lexicon, MalformedProfileIsKeptAsideBeforeAnAdd) {
  const std::string dir = freshDir();
  // Broken twice: a comma before the closing bracket, and no closing brace for the object.
  const std::string handWritten = "{ \"lexicon\": [ {\"match\": \"nginx\", \"say\": \"engine x\"}, ]";
  writeFile(Lexicon::profilePath(dir), handWritten);
  EXPECT_EQ(Lexicon::loadDetailed(dir).status, Lexicon::FileStatus::Malformed);
  EXPECT_EQ(Lexicon::applyToSynthText("nginx", dir), "nginx");  // built-in behaviour

  // Unlike an unreadable file, a malformed one does not block the add. It is set aside and the new
  // list starts empty, so nginx is not carried over.
  ASSERT_FALSE(Lexicon::addEntry("k8s", "kubernetes", dir));
  EXPECT_EQ(Lexicon::load(dir), (Entries{{"k8s", "kubernetes"}}));
  int copies = 0;
  for (const auto& item : fs::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    // rfind with position 0 tests for a prefix; what follows it in the name is left open.
    if (name.rfind("profile.json.invalid-", 0) == 0) {
      ++copies;
      EXPECT_EQ(readFile(item.path().string()), handWritten);
    }
  }
  // Without this count the loop would pass even if no copy had been made.
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(Lexicon::applyToSynthText("k8s", dir), "kubernetes");
}

TEST(Lexicon, FullListAndRemoval) {
  const std::string dir = freshDir();
  Entries many;
  for (int i = 0; i < 500; ++i) many.push_back({"w" + std::to_string(i), "s"});
  ASSERT_EQ(Lexicon::save(dir, many).size(), 500u);
  const std::string before = readFile(Lexicon::profilePath(dir));

  EXPECT_EQ(Lexicon::addEntry("new", "x", dir), "lexicon is full (max 500 entries)");
  EXPECT_EQ(readFile(Lexicon::profilePath(dir)), before);
  // Matches are compared without regard to case, so W7 replaces w7 in its place at index 7. The
  // count stays at 500, and the limit applies to new entries only.
  EXPECT_FALSE(Lexicon::addEntry("W7", "seven", dir));  // replacing still works
  auto loaded = Lexicon::load(dir);
  ASSERT_EQ(loaded.size(), 500u);
  EXPECT_EQ(loaded[7], (Entry{"W7", "seven"}));

  // Removing an absent match does not touch the file.
  struct stat st1 {}, st2 {};
  ASSERT_EQ(::stat(Lexicon::profilePath(dir).c_str(), &st1), 0);
  EXPECT_FALSE(Lexicon::removeEntry("absent", dir));
  ASSERT_EQ(::stat(Lexicon::profilePath(dir).c_str(), &st2), 0);
  // A save puts a new file in place by rename, which would change the inode number. The same
  // number shows that no save took place.
  EXPECT_EQ(st1.st_ino, st2.st_ino);

  // Every spelling goes.
  Lexicon::save(dir, {{"Abc", "1"}, {"x", "2"}, {"aBC", "3"}});
  // Both Abc and aBC match ABC when case is ignored, so a removal must not stop at the first hit.
  EXPECT_TRUE(Lexicon::removeEntry("ABC", dir));
  EXPECT_EQ(Lexicon::load(dir), (Entries{{"x", "2"}}));
}

TEST(Lexicon, CacheSeesEverySaveEvenWithSameSize) {
  const std::string dir = freshDir();
  // Same size, saved within the file system's time granularity: the cache
  // must still notice.
  for (char c = 'a'; c <= 'f'; ++c) {
    // Each say is one character long, so the six files have equal size and perhaps equal times;
    // neither is enough to tell them apart.
    Lexicon::save(dir, {{"word", std::string(1, c)}});
    EXPECT_EQ(Lexicon::applyToSynthText("word", dir), std::string(1, c));
  }
  fs::remove(Lexicon::profilePath(dir));
  // The file was removed without going through Lexicon, and the cached entries must still be
  // dropped.
  EXPECT_EQ(Lexicon::applyToSynthText("word", dir), "word");
}

TEST(Lexicon, ConcurrentApplyDuringSaves) {
  const std::string dir = freshDir();
  Lexicon::save(dir, {{"nginx", "old"}});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string out = Lexicon::applyToSynthText("nginx", dir);
        // A reader that met a missing or half-written file would get "nginx" back unchanged, which
        // counts as bad. Only the replacement from before or after a save is allowed.
        if (out != "old" && out != "new") ++bad;
      }
    });
  }
  for (int i = 0; i < 50; ++i) Lexicon::save(dir, {{"nginx", i % 2 ? "old" : "new"}});
  // The readers loop until this is set, so it must come before the joins; the count is read once
  // they have all ended.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Lexicon, DefaultDirectoryFollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the pointer getenv returned.
  const std::string original = saved ? saved : "";
  const std::string home = freshDir();
  ::setenv("HOME", home.c_str(), 1);
  // The directory follows HOME as it is at the time of the call, not as it was when the process
  // started.
  EXPECT_EQ(Lexicon::defaultDirectory(), home + "/.claude/tts");
  EXPECT_FALSE(Lexicon::addEntry("k8s", "kubernetes"));
  EXPECT_TRUE(fs::exists(home + "/.claude/tts/profile.json"));
  EXPECT_EQ(Lexicon::applyToSynthText("on k8s"), "on kubernetes");
  ::setenv("HOME", original.c_str(), 1);
}

}  // namespace
}  // namespace murla

namespace murla {
namespace {

// What stands at the profile's path is read only when it is a regular file
// of sane size: a pipe or an endless device never holds up the text on its
// way to the voice, and each refusal says why. Adding an entry then changes
// nothing.
TEST(Lexicon, OnlyARegularProfileOfSaneSizeIsRead) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros used in it need that; a failed one leaves only this
    // function, not the test.
    std::function<void(const std::string& path)> arrange;
    Lexicon::FileStatus status;
    const char* problem;
  };
  const Case cases[] = {
      {"a link to an endless device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       Lexicon::FileStatus::Unreadable, "not a regular file"},
      {"a pipe nobody writes", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Lexicon::FileStatus::Unreadable, "not a regular file"},
      {"over the cap",
       [](const std::string& p) {
         // Trailing spaces keep the JSON valid, so size alone is the reason for the refusal.
         writeFile(p, R"({"version":1,"lexicon":[{"match":"nginx","say":"engine x"}]})" +
                          std::string(Lexicon::maxFileBytes, ' '));
       },
       Lexicon::FileStatus::Unreadable, "larger than 4 MiB"},
      {"nested too deep",
       [](const std::string& p) {
         // The depth sits under an unknown key, after a good entry. The whole file is refused all
         // the same, and the good entry is not kept.
         writeFile(p, R"({"version":1,"lexicon":[{"match":"nginx","say":"engine x"}],"x":)" + std::string(100000, '[') +
                          std::string(100000, ']') + "}");
       },
       Lexicon::FileStatus::Malformed, "nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = freshDir();
    fs::create_directories(dir);
    const std::string path = Lexicon::profilePath(dir);
    c.arrange(path);
    const auto loaded = Lexicon::loadDetailed(dir);
    EXPECT_EQ(loaded.status, c.status);
    EXPECT_EQ(loaded.problem, c.problem);
    EXPECT_TRUE(loaded.entries.empty());
    // Opening a pipe for reading normally waits for a writer, so the pipe row gets this far only
    // if the read is never begun that way.
    EXPECT_EQ(Lexicon::applyToSynthText("nginx", dir), "nginx");
  }
}

// Under a umask of 000 the folders a save makes and the file it writes are
// this user's alone.
TEST(Lexicon, SavedProfileAndItsFoldersArePrivateWhateverTheUmask) {
  const std::string root = freshDir();
  const std::string dir = root + "/made/tts";
  // The umask belongs to the whole process, so it is put back straight after the save. At 0 it
  // removes no bits, and the modes below are exactly those the save asked for.
  const mode_t old = ::umask(0);
  std::string error;
  Lexicon::save(dir, {{"k8s", "kubernetes"}}, &error);
  ::umask(old);
  EXPECT_TRUE(error.empty()) << error;
  struct stat st {};
  // None of the three existed before, so each was made by the save, the outermost included.
  for (const std::string& folder : {root, root + "/made", dir}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be off too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  ASSERT_EQ(::stat(Lexicon::profilePath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace murla
