// The index cache document: its encoding, strict decoding, and saves that
// race each other.
#include "core/json.h"
#include "search/session_meta.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace murla::search {
namespace {

namespace fs = std::filesystem;

// Builds records in memory, passes them through encoding, decoding and disk saves, and checks that
// equal records come back. The first test works on text and JSON values alone. The second has four
// threads save through one shared store and reads the file only after all of them have joined.
TEST(SearchIndexFile, EncodingAndStrictDecoding) {
  IndexFile file;
  file.sessions = {SessionRecord{"id", "/a/b.jsonl", "/w/x", "x", 1700000000.123456789, 5, 2, "p", "s", "claude-code", ""}};
  const auto text = file.encode();
  ASSERT_TRUE(text);
  // Searching back from position 0 can match only at the very start, so this pins the sorted key
  // order and the escaped slashes.
  EXPECT_EQ(text->rfind(R"({"sessions":[{"cwd":"\/w\/x","firstUserPrompt":"p","gitBranch":"",)", 0), 0u) << *text;
  EXPECT_EQ(text->substr(text->size() - 6), R"("v":4})");
  const auto back = IndexFile::decode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessions, file.sessions);  // the modification time survives exactly

  // Keys beyond the eleven are ignored; a wrong type or a missing key is not.
  Json extra = file.sessions[0].toJson();
  extra["unknown"] = 1;
  EXPECT_TRUE(SessionRecord::fromJson(extra));
  for (const char* key : {"id", "mtime", "size", "msgCount", "gitBranch", "source"}) {
    Json missing = file.sessions[0].toJson();
    missing.erase(key);
    EXPECT_FALSE(SessionRecord::fromJson(missing)) << key;
    // An array is the wrong type for all six keys, which hold strings or numbers.
    Json wrong = file.sessions[0].toJson();
    wrong[key] = Json::array();
    EXPECT_FALSE(SessionRecord::fromJson(wrong)) << key;
  }
  EXPECT_FALSE(IndexFile::decode(""));
  EXPECT_FALSE(IndexFile::decode(R"({"sessions":[]})"));
}

TEST(SearchIndexStore, ConcurrentSavesLeaveOneWholeDocument) {
  const std::string dir = test_support::scratchDir("store");
  SessionIndexStore store(dir + "/nested/cache");
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&store, t] {
      IndexFile file;
      // The four documents hold 300, 350, 400 and 450 sessions, so whichever save lands last
      // leaves a multiple of 50, while a mixture of, say, 317 would fail the check below.
      for (int i = 0; i < 300 + t * 50; ++i) {
        file.sessions.push_back(SessionRecord{"s" + std::to_string(i), "/p/" + std::to_string(i), "/w", "w",
                                              static_cast<double>(i), i, i, "prompt", "snippet", "claude-code", ""});
      }
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(store.save(file).ok());
    });
  }
  for (auto& s : savers) s.join();
  const auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sessions.size() % 50, 0u);
  std::size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(dir + "/nested/cache")) temporaries += e.path().filename() != "sessions.json";
  EXPECT_EQ(temporaries, 0u);
}

}  // namespace
}  // namespace murla::search
