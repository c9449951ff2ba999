// The one table of places where a user's tools live, as the child search
// path and the node lookup read it.
#include "core/ctl_locator.h"
#include "core/tool_places.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace murla {
namespace {

// The fixed folders in table order, joined as a search path would hold them. Expected values below
// are built from this string, so adding or moving a fixed folder means editing it and the literal
// "listed once" case.
const char* const kFixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/snap/bin:/home/linuxbrew/.linuxbrew/bin";

// The folders that depend on the home, in table order after the fixed ones. nvm's folder is left
// out because it joins the table only once a default version resolves.
std::string homeFolders(const std::string& home) {
  return home + "/.local/bin:" + home + "/.npm-global/bin:" + home + "/.volta/bin:" + home + "/.claude/local";
}

TEST(ToolPlaces, ChildSearchPathKeepsTheUsersOrderAndDropsWhatMeansTheWorkingFolder) {
  const std::string home = "/home/u";
  const std::string table = std::string(kFixed) + ":" + homeFolders(home);
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string expected;
  };
  // An empty entry in a Unix search path means the working folder, as "." does, so both are
  // dropped. "/a::/b:" loses its middle and trailing empties and becomes "/a:/b:" plus the table.
  // For a repeated folder the first position wins: the user's /usr/bin stays in front and the
  // table's own is skipped.
  const Case cases[] = {
      {"unset", std::nullopt, table},
      {"empty", "", table},
      {"two folders first", "/a:/b", "/a:/b:" + table},
      {"empty entries", "/a::/b:", "/a:/b:" + table},
      {"a leading colon", ":/a", "/a:" + table},
      {"relative entries", ".:bin:/a:./x", "/a:" + table},
      {"listed once", "/usr/bin:/x:/usr/bin:/home/u/.local/bin",
       "/usr/bin:/x:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/snap/bin:"
       "/home/linuxbrew/.linuxbrew/bin:/home/u/.npm-global/bin:/home/u/.volta/bin:/home/u/.claude/local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = childSearchPath(c.path, home);
    EXPECT_EQ(path, c.expected);
    EXPECT_EQ(path.find("::"), std::string::npos);
    EXPECT_NE(path.front(), ':');
    EXPECT_NE(path.back(), ':');
  }
}

TEST(ToolPlaces, NvmDefaultComesLastAndOnlyWhenInstalled) {
  const std::string home = test_support::freshFolder("tool-places-home");
  EXPECT_EQ(nvmDefaultBinDir(home), std::nullopt);
  EXPECT_EQ(toolFolders(home).back(), home + "/.claude/local");

  const std::string bin = home + "/.nvm/versions/node/v22.3.0/bin";
  test_support::writeFile(bin + "/node", "#!/bin/sh\n");
  ::chmod((bin + "/node").c_str(), 0755);
  // The alias is followed in two steps: default holds "lts/jod", which names the file
  // alias/lts/jod, whose "22.3.0" selects the folder v22.3.0. The trailing newline and the absent
  // "v" must both be tolerated.
  test_support::writeFile(home + "/.nvm/alias/default", "lts/jod\n");
  EXPECT_EQ(nvmDefaultBinDir(home), std::nullopt) << "the lts alias names nothing yet";
  test_support::writeFile(home + "/.nvm/alias/lts/jod", "22.3.0");
  ASSERT_EQ(nvmDefaultBinDir(home), bin);
  EXPECT_EQ(toolFolders(home).back(), bin);
  EXPECT_EQ(childSearchPath("/x", home), "/x:" + std::string(kFixed) + ":" + homeFolders(home) + ":" + bin);

  // The node lookup reads the same table: its places are the table's
  // folders in order, nvm's through the fallback.
  const std::vector<std::string> nodes = CtlLocator::nodeCandidates(home);
  std::vector<std::string> folders = toolFolders(home);
  // Drops nvm's folder, which nodeCandidates leaves to nvmDefaultNodeBinary.
  folders.pop_back();
  ASSERT_EQ(nodes.size(), folders.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i], folders[i] + "/node");
  EXPECT_EQ(CtlLocator::nvmDefaultNodeBinary(home), bin + "/node");
}

TEST(ToolPlaces, FixedFoldersNeedNoHome) {
  const std::vector<std::string> fixed = fixedToolFolders();
  // Stops here if the list is short, since the lines below index up to 3.
  ASSERT_GE(fixed.size(), 4u);
  EXPECT_EQ(fixed[0], "/opt/homebrew/bin");
  EXPECT_EQ(fixed[1], "/usr/local/bin");
  EXPECT_EQ(fixed[2], "/usr/bin");
  EXPECT_EQ(fixed[3], "/bin");
  EXPECT_EQ(toolFolders(""), fixed) << "without a home only the fixed folders";
}

}  // namespace
}  // namespace murla
