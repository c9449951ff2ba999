#include "selftest/switch_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace murla::selftest;

TEST(SwitchTable, FiringRules) {
  SwitchRow flag{"X", "", Fires::OnOne, AppKind::Core, nullptr};
  SwitchRow value{"Y", "", Fires::WhenPresent, AppKind::Core, nullptr};
  for (const char* v : {"1"}) EXPECT_TRUE(switchFires(flag, v));
  for (const char* v : {"", "0", "01", "1 ", "true", "yes"}) EXPECT_FALSE(switchFires(flag, v)) << v;
  EXPECT_FALSE(switchFires(flag, nullptr));
  EXPECT_TRUE(switchFires(value, ""));
  EXPECT_TRUE(switchFires(value, "anything"));
  EXPECT_FALSE(switchFires(value, nullptr));
}

TEST(SwitchTable, RowsAreUniqueAndTheLogHookComesFirst) {
  const auto& rows = switchTable();
  ASSERT_FALSE(rows.empty());
  EXPECT_STREQ(rows.front().variable, "TTS_LOG_SELFTEST");
  std::set<std::string> names;
  for (const auto& r : rows) {
    EXPECT_TRUE(names.insert(r.variable).second) << r.variable;
    EXPECT_NE(r.run, nullptr);
  }
}

TEST(SwitchTable, FirstFiringSwitchFollowsChainOrder) {
  const auto& rows = switchTable();
  if (rows.size() < 2) GTEST_SKIP() << "needs two rows";
  ::setenv(rows[1].variable, "1", 1);
  ::setenv(rows[0].variable, "1", 1);
  EXPECT_EQ(firstFiringSwitch(), &rows[0]);
  ::unsetenv(rows[0].variable);
  EXPECT_EQ(firstFiringSwitch(), &rows[1]);
  ::unsetenv(rows[1].variable);
}
