// The agent table against the listings made from it: a row added with a
// clashing position, a reader under the wrong id or a pager flag that
// disagrees with the history pager shows up here.
#include "transcripts/agents.h"
#include "transcripts/harness_theme.h"
#include "transcripts/reader_registry.h"
#include "transcripts/session_history.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace murla::transcripts {
namespace {

std::vector<std::string> idsOf(const std::vector<const AgentDescriptor*>& rows) {
  std::vector<std::string> ids;
  for (const auto* row : rows) ids.emplace_back(row->id);
  return ids;
}

TEST(AgentTable, OneRowPerSourceWithDistinctIdsAndPositions) {
  const auto& table = agentTable();
  ASSERT_EQ(table.size(), allHistorySources().size());
  std::set<std::string_view> ids;
  std::set<int> themePlaces, readerPlaces;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    EXPECT_EQ(row.source, allHistorySources()[i]) << row.id;
    EXPECT_EQ(&agentDescriptor(row.source), &row) << row.id;
    EXPECT_EQ(findAgent(row.id), &row) << row.id;
    EXPECT_FALSE(row.displayName.empty()) << row.id;
    EXPECT_FALSE(row.chipLabel.empty()) << row.id;
    ids.insert(row.id);
    themePlaces.insert(row.themePosition);
    readerPlaces.insert(row.readerPosition);
  }
  const int n = static_cast<int>(table.size());
  EXPECT_EQ(ids.size(), table.size());
  // Each position column is a permutation of 0..n-1.
  EXPECT_EQ(themePlaces.size(), table.size());
  EXPECT_EQ(readerPlaces.size(), table.size());
  EXPECT_EQ(*themePlaces.begin(), 0);
  EXPECT_EQ(*themePlaces.rbegin(), n - 1);
  EXPECT_EQ(*readerPlaces.begin(), 0);
  EXPECT_EQ(*readerPlaces.rbegin(), n - 1);
  for (const char* bad : {"Claude-Code", "codex ", "", "claude_code"}) EXPECT_EQ(findAgent(bad), nullptr) << bad;
}

TEST(AgentTable, ListingsFollowTheirOwnOrders) {
  EXPECT_EQ(idsOf(agentsOrderedBy(&AgentDescriptor::themePosition)),
            (std::vector<std::string>{"claude-code", "codex", "gemini", "aider", "cline", "opencode", "pi"}));
  EXPECT_EQ(idsOf(agentsOrderedBy(&AgentDescriptor::readerPosition)),
            (std::vector<std::string>{"claude-code", "codex", "aider", "gemini", "cline", "opencode", "pi"}));

  // The registry lists exactly the rows that have a reader, in reader order,
  // each under its row's id and with a parser of the same id.
  std::vector<std::string> withReader;
  for (const auto* row : agentsOrderedBy(&AgentDescriptor::readerPosition)) {
    if (!row->liveTailReader) continue;
    withReader.emplace_back(row->id);
    EXPECT_EQ(row->liveTailReader->id(), row->id);
    EXPECT_EQ(row->liveTailReader->parser().id(), row->id);
    EXPECT_EQ(LiveTailReaderRegistry::reader(row->id), row->liveTailReader);
  }
  std::vector<std::string> registered;
  for (const auto& reader : LiveTailReaderRegistry::all()) registered.emplace_back(reader->id());
  EXPECT_EQ(registered, withReader);
  EXPECT_FALSE(registered.empty());
}

TEST(AgentTable, ThemesCarryTheRowsNamesAndColours) {
  const auto& themes = HarnessTheme::all();
  ASSERT_EQ(themes.size(), agentTable().size());
  for (const auto& theme : themes) {
    const AgentDescriptor* row = findAgent(theme.id);
    ASSERT_NE(row, nullptr) << theme.id;
    EXPECT_EQ(theme.displayName(), row->displayName);
    EXPECT_EQ(theme.chipLabel(), row->chipLabel);
    EXPECT_EQ(theme.isExperimental(), row->experimental);
    EXPECT_EQ(theme.accentStart, row->colors.accentStart);
    EXPECT_EQ(theme.inkOnAccent, row->colors.inkOnAccent);
  }
}

TEST(AgentTable, BackwardPagerColumnDecidesPaging) {
  // A non-empty line transcript: every source the table lets page line by
  // line reports it can page; the others cannot.
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/agents-pager-" + std::to_string(::getpid()) + ".jsonl";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "{}\n";
  for (const auto& row : agentTable()) {
    const SessionHistory history(path, row.source);
    EXPECT_EQ(hasBackwardReader(row.source), row.backwardPager != BackwardPager::None) << row.id;
    EXPECT_EQ(history.canPageHistory(), row.backwardPager != BackwardPager::None) << row.id;
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace murla::transcripts
