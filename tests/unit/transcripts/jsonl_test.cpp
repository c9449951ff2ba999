// Top-level values of a JSON line, read by stepping over every other value:
// the same answer decoding would give, or no answer where it cannot tell.
#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "transcripts/jsonl.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace murla::transcripts {
namespace {

using Values = std::vector<std::optional<std::string_view>>;

struct Case {
  const char* name;
  std::string line;
  std::optional<Values> expected;  // the values of "type" and "n"
};

TEST(JsonlTopLevelValues, ReadsKeysOfTheOuterObjectOnly) {
  const std::string big(1 << 20, 'x');
  const Case cases[] = {
      {"both", R"({"type":"user","n":3})", Values{R"("user")", "3"}},
      {"blanks around everything", " { \"n\" : -1.5e3 ,\t\"type\" : \"a\" } \r", Values{R"("a")", "-1.5e3"}},
      {"missing key", R"({"type":"user"})", Values{R"("user")", std::nullopt}},
      {"empty object", "{}", Values{std::nullopt, std::nullopt}},
      {"nested keys are not top-level",
       R"({"message":{"type":"assistant","n":1},"list":[{"type":"x"}],"type":"user"})",
       Values{R"("user")", std::nullopt}},
      {"brackets and quotes inside strings",
       R"({"s":"a } ] { [ \" \\","o":{"t":"}\"{"},"type":"user"})", Values{R"("user")", std::nullopt}},
      {"a value ending in an escaped backslash", R"({"s":"ends \\","type":"t"})", Values{R"("t")", std::nullopt}},
      {"the last of a repeated key, as decoding keeps", R"({"type":"assistant","type":"user"})",
       Values{R"("user")", std::nullopt}},
      {"an escape in a value is kept as written", R"({"type":"\u0061ssistant"})",
       Values{R"("\u0061ssistant")", std::nullopt}},
      {"literals", R"({"type":null,"n":true})", Values{"null", "true"}},
      {"a megabyte string stepped over", R"({"content":")" + big + R"(","type":"user"})",
       Values{R"("user")", std::nullopt}},
      {"an escape in a key", R"({"typ\u0065":"assistant"})", std::nullopt},
      {"not an object", R"(["type","user"])", std::nullopt},
      {"cut short", R"({"type":"user","message":{"content":"abc)", std::nullopt},
      {"unbalanced brackets", R"({"type":"user","m":{"a":[1,2}})", std::nullopt},
      {"something after the object", R"({"type":"user"} {"type":"assistant"})", std::nullopt},
      {"no colon", R"({"type" "user"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = topLevelValues(c.line, {"type", "n"});
    EXPECT_EQ(got, c.expected) << c.name;
    // Where it answers, decoding agrees.
    if (got && (*got)[0]) {
      const auto decoded = json::parseObject(c.line);
      ASSERT_TRUE(decoded) << c.name;
      EXPECT_EQ(json::compact((*decoded)["type"]).value_or(""), json::compact(*json::parse(std::string(*(*got)[0]))).value_or("?"))
          << c.name;
    }
  }
}

}  // namespace

// Every reader decodes through one door: a record too deep to decode safely
// is refused unparsed and the log says why; broken text, which a later write
// may complete, is refused quietly.
TEST(TranscriptDecode, TooDeepTextIsRefusedAndSaid) {
  const std::string deep = R"({"type":"assistant","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(decodeObject(deep));
  EXPECT_FALSE(decodeJson(deep));
  EXPECT_FALSE(decodeObject(R"({"type":"assist)"));
  EXPECT_FALSE(decodeObject("[1]"));
  EXPECT_TRUE(decodeObject(R"({"type":"assistant","x":[[1]]})"));
  EXPECT_TRUE(decodeJson("[1]"));

  auto log = Log::shared();
  ASSERT_TRUE(log->fileSink());
  log->fileSink()->flush();
  int said = 0;
  for (const auto& l : test_support::readLines(log->fileSink()->filePath())) {
    auto o = json::parseObject(l);
    if (!o || o->value("msg", "") != "transcript record refused; skipped") continue;
    EXPECT_EQ((*o)["cause"], "nested deeper than 512 levels");
    if ((*o)["input"].value("bytes", 0u) == deep.size()) ++said;
  }
  EXPECT_EQ(said, 2) << "one line for each refusal, none for the broken text";
}

// A line is found again by its mark alone, so the tailer need not keep a
// line of megabytes to resume after it.
TEST(JsonlFindLineEnd, FindsTheLastLineItsMarkMatches) {
  const std::string dir = test_support::scratchDir("jsonl-mark-");
  const std::string big = R"({"type":"assistant","text":")" + std::string(3 << 20, 'x') + R"("})";
  const std::string sameLength = R"({"type":"assistant","text":")" + std::string(3 << 20, 'y') + R"("})";
  const std::string path = dir + "/t.jsonl";
  const std::string head = "{\"a\":1}\n" + big + "\n{\"a\":2}\n" + big + "\n";
  test_support::writeFile(path, head + sameLength + "\n{\"a\":3}");
  EXPECT_EQ(findLineEnd(path, LineMark::of(big)), static_cast<std::int64_t>(head.size()))
      << "the last of two equal lines";
  EXPECT_EQ(findLineEnd(path, LineMark::of("{\"a\":1}")), 8);
  EXPECT_FALSE(findLineEnd(path, LineMark::of("{\"a\":3}"))) << "a line without its line feed is not complete";
  EXPECT_FALSE(findLineEnd(path, LineMark::of(std::string(big.size(), 'z')))) << "the length alone never matches";
  EXPECT_FALSE(findLineEnd(dir + "/missing.jsonl", LineMark::of(big)));
}

}  // namespace murla::transcripts
