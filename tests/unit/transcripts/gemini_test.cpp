#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/gemini.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace murla::transcripts
