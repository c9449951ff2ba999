/*
 * Pins the value rules that reading and resuming transcripts lean on: how offsets advance, which
 * source ids are accepted, how ids are digested and when two messages are equal.
 */
#include "core/digest.h"
#include "transcripts/model.h"
#include "transcripts/session_history.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

namespace murla::transcripts {
namespace {

TEST(TranscriptModel, OffsetsMergeAndCompare) {
  // Times only move forward, so 5000 advanced by 3000 stays 5000. Message indexes and byte
  // positions take the new value even when it is lower, as 120 to 0 does below.
  EXPECT_EQ(TailOffset::unixMs(3000).advanced(TailOffset::unixMs(5000)), TailOffset::unixMs(5000));
  EXPECT_EQ(TailOffset::unixMs(5000).advanced(TailOffset::unixMs(3000)), TailOffset::unixMs(5000));
  EXPECT_EQ(TailOffset::messageIndex(4).advanced(TailOffset::messageIndex(3)), TailOffset::messageIndex(3));
  EXPECT_EQ(TailOffset::byte(120).advanced(TailOffset::byte(0)), TailOffset::byte(0));
  // Mixed kinds: the reader's cursor wins as given.
  EXPECT_EQ(TailOffset::unixMs(9000).advanced(TailOffset::byte(3)), TailOffset::byte(3));
  EXPECT_NE(TailOffset::byte(5), TailOffset::messageIndex(5));
  EXPECT_EQ(TailOffset::unixMs(7).description(), "unixMs(7)");
}

TEST(TranscriptModel, HistorySourceIdsAreExact) {
  ASSERT_EQ(allHistorySources().size(), 7u);
  for (HistorySource s : allHistorySources()) EXPECT_EQ(historySourceFromId(historySourceId(s)), s);
  // Ids match byte for byte: case, surrounding blanks and underscore for hyphen all count, and a
  // miss gives no value instead of a default source.
  for (const char* bad : {"Claude-Code", " pi", "pi ", "", "PI", "claude_code"}) {
    EXPECT_FALSE(historySourceFromId(bad).has_value()) << bad;
  }
  EXPECT_FALSE(hasBackwardReader(HistorySource::OpenCode));
  EXPECT_FALSE(hasBackwardReader(HistorySource::Cline));
  EXPECT_TRUE(hasBackwardReader(HistorySource::Aider));
}

TEST(TranscriptModel, Md5PrefixMatchesRfcVector) {
  // The prefix is the first 16 of the digest's 32 lowercase hex digits, that is 8 bytes.
  EXPECT_EQ(md5Prefix16("abc"), "900150983cd24fb0");
  EXPECT_EQ(md5Prefix16(""), "d41d8cd98f00b204");
}

TEST(TranscriptModel, MessagesDifferByTimestamp) {
  HistoryMessage a{"id", "text", clock::TimePoint(std::chrono::milliseconds(1))};
  HistoryMessage b{"id", "text", clock::TimePoint(std::chrono::milliseconds(2))};
  EXPECT_NE(a, b);
  // Equal messages must hash alike, or a hashed container could miss a copy of one it holds.
  EXPECT_EQ(std::hash<HistoryMessage>()(a), std::hash<HistoryMessage>()(HistoryMessage(a)));
}

}  // namespace
}  // namespace murla::transcripts
