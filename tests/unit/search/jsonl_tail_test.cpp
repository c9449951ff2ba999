#include "search/jsonl_tail.h"
#include "tests/unit/transcripts/reader_test_support.h"

#include <gtest/gtest.h>

namespace murla::search {
namespace {

using namespace transcripts::reader_test;

TEST(JsonlTailTest, ReadsOnlyTheLastBytes) {
  using search::JsonlTail;
  const std::string path = scratch("readtail");
  put(path, "");
  EXPECT_FALSE(JsonlTail::readTail(path, JsonlTail::tailBytes).has_value());
  EXPECT_FALSE(JsonlTail::readTail(path + ".missing", JsonlTail::tailBytes).has_value());
  put(path, "0123456789");
  EXPECT_EQ(JsonlTail::readTail(path, JsonlTail::tailBytes), std::optional<std::string>("0123456789"));
  EXPECT_EQ(JsonlTail::readTail(path, 3), std::optional<std::string>("789"));
  EXPECT_FALSE(JsonlTail::readTail(path, 0).has_value());
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace murla::search
