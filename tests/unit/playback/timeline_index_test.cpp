/*
 * Checks that a timeline index filled from a newest-first page stores it oldest first, holds one
 * entry per id, and takes the origin into account when references are compared.
 */
#include "playback/timeline_index.h"

#include <gtest/gtest.h>

#include <chrono>

namespace murla {
namespace {

using namespace std::chrono_literals;

TEST(HistoryTimeline, ARepeatedIdKeepsItsOldestPlaceAndOriginsDecideEquality) {
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  const MessageRef newer{"x", "s", MessageRef::Origin::history(t1 + 5s)};
  const MessageRef y{"y", "s", MessageRef::Origin::history(t1 + 3s)};
  const MessageRef older{"x", "s", MessageRef::Origin::history(t1)};
  TimelineIndex index;
  // Oldest first, the ids read x (t1), y (t1 + 3s), x (t1 + 5s), so the last x is the duplicate
  // that goes.
  index.prependOlder({newer, y, older});  // newest first
  ASSERT_EQ(index.refs.size(), 2u);
  EXPECT_EQ(index.refs[0], older);
  EXPECT_EQ(index.refs[1], y);
  EXPECT_FALSE(index.totalKnown);

  EXPECT_EQ(older, (MessageRef{"x", "s", MessageRef::Origin::history(t1)}));
  EXPECT_NE(older, newer);
  EXPECT_NE(older, (MessageRef{"x", "s", MessageRef::Origin::liveTail()}));
  EXPECT_NE(MessageRef::Origin::liveTail(), MessageRef::Origin::history({}));
  // Out-of-range positions give an empty result, on a filled index and on an empty one.
  EXPECT_FALSE(index.ref(-1));
  EXPECT_FALSE(TimelineIndex().ref(0));
}

}  // namespace
}  // namespace murla
