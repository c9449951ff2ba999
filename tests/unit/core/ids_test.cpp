/*
 * Checks ids by their text alone: UUIDs for form and repeats, request ids for a ten-character time
 * prefix that sorts.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(Ids, UuidIsVersion4UpperCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = murla::ids::uuid();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // The variant digit: its top bits are 10, leaving 8 to B.
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos);
    EXPECT_EQ(u.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, RequestIdsSortByTimeAndShareThePrefixWithinAMillisecond) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string a = murla::ids::requestIdForMillis(1767225600000);
  std::string b = murla::ids::requestIdForMillis(1767225600000);
  std::string c = murla::ids::requestIdForMillis(1767225600001);
  for (const auto& id : {a, b, c}) {
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos);
  }
  EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
  // The alphabet ascends in ASCII, so comparing equally long prefixes as text compares their
  // times.
  EXPECT_LT(a.substr(0, 10), c.substr(0, 10));
  EXPECT_EQ(murla::ids::requestIdForMillis(0).substr(0, 10), "0000000000");
  // 31 is the largest value one base-32 digit holds: Z, with no carry.
  EXPECT_EQ(murla::ids::requestIdForMillis(31).substr(0, 10), "000000000Z");
}
