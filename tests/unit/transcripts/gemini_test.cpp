#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/gemini.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace murla::transcripts {
namespace {

using namespace reader_test;

TEST(GeminiReaderTest, CurrentLineSessionsAndThoughtParts) {
  const std::string path = fixture("gemini/transcript.jsonl");
  const GeminiReader reader;
  const auto forward = selftest::parsedMessages(reader, path);
  // Header, "$set" and "$rewindTo" lines, user, info and error messages and a
  // message holding only tool calls give nothing; thoughts are left out.
  std::vector<std::string> texts;
  for (const auto& p : forward) texts.push_back(p.second);
  EXPECT_EQ(texts, (std::vector<std::string>{"I'll list the source folder first.",
                                             "There are three modules:\ncli.ts, core.ts and util.ts.",
                                             "core.ts holds the parser you asked about.",
                                             "I'll list the source folder first.",
                                             "Done: the parser now accepts comments."}));
  EXPECT_EQ(forward[0].first, forward[3].first);  // one message written twice keeps its id
  EXPECT_EQ(forward, selftest::pagerMessagesOldestFirst(path, HistorySource::Gemini));
  EXPECT_TRUE(GeminiReader::isDocumentPath("/x/session-1.JSON"));
  EXPECT_FALSE(GeminiReader::isDocumentPath("/x/session-1.jsonl"));
  EXPECT_FALSE(GeminiReader::isDocumentPath("/x/.json"));
}

// What a session document decodes to, as a full parse reads it (a repeated
// key keeps its last value): a document whose messages are no array of
// objects, hand-edited or damaged, does not decode (it is read again when it
// changes) and never throws.
TEST(GeminiReaderTest, ADocumentDecodesAsAFullParseReadsIt) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::int64_t> count;  // nothing: does not decode
  };
  const Case cases[] = {
      {"two messages", R"({"messages":[{"id":"a"},{"id":"b"}]})", 2},
      {"none saved yet", R"({"sessionId":"s"})", 0},
      {"repeated, the last no array", R"({"messages":[{"id":"a"}],"messages":{"damaged":true}})", std::nullopt},
      {"repeated, the last a number", R"({"messages":[{"id":"a"}],"sessionId":"s","messages":3})", std::nullopt},
      {"repeated, the last an array", R"({"messages":5,"messages":[{"id":"a"},{"id":"b"},{"id":"c"}]})", 3},
      {"an element no object", R"({"messages":[{"id":"a"},"b"]})", std::nullopt},
      {"no object at all", R"([{"id":"a"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t first : {std::size_t{0}, std::size_t{1}, kNoElements}) {
      std::optional<DocumentElements> decoded;
      ASSERT_NO_THROW(decoded = GeminiReader::decodeMessages(c.text, first));
      ASSERT_EQ(decoded.has_value(), c.count.has_value());
      if (!decoded) continue;
      EXPECT_EQ(decoded->count, *c.count);
      if (first != kNoElements) {
        EXPECT_EQ(decoded->from.size(), static_cast<std::size_t>(std::max<std::int64_t>(*c.count - first, 0)));
      }
    }
  }
}

}  // namespace
}  // namespace murla::transcripts
