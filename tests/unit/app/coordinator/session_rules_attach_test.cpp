// The attach check (session_rules.cpp) on requests that pass it: whatever
// the id and folder hold, the transcript named lies in the projects folder.
#include "tests/unit/app/coordinator/coordinator_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <variant>

namespace murla::app {
namespace {

namespace fs = std::filesystem;

using namespace coordinator_harness;

// Whatever the id and folder hold, a request that passes the checks names a
// file inside the projects folder.
TEST(CoordinatorAttach, AcceptedRequestsStayInsideTheProjectsFolder) {
  const std::string root = fs::weakly_canonical(SessionRules::projectsRoot(home())).string();
  const std::pair<std::string, std::string> inputs[] = {
      {"plain", "/a/b"},        {"-", "/"},          {"...", "/x/y"},     {".hidden", "/.config"},
      {"a.b.c", "/a/./b"},      {"id", "//double"},  {"\u00e9t\u00e9", "/\u00fc/\u00f8"},
      {"x y", "/with space"},   {"dots..mid", "/p"}, {"id", "/a/b/"},
  };
  for (const auto& [id, cwd] : inputs) {
    SCOPED_TRACE(id + " @ " + cwd);
    const std::string path = claudeTranscript(cwd, id);
    writeFile(path, "{}\n");
    auto checked = SessionRules::checkAttach({id, cwd, "", "claude-code", "", ""}, home());
    ASSERT_TRUE(std::holds_alternative<AttachPlan>(checked));
    const std::string resolved = fs::weakly_canonical(std::get<AttachPlan>(checked).transcript).string();
    EXPECT_EQ(resolved.rfind(root + "/", 0), 0u) << resolved;
    EXPECT_EQ(fs::path(resolved).parent_path().parent_path().string(), root);
  }
}

}  // namespace
}  // namespace murla::app
