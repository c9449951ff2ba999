// Each case of the coordinator's tests starts in empty scratch folders, as
// it does when CTest runs it alone: what a case leaves there (the state file
// naming the sessions it attached, transcripts, stored offsets, settings)
// would be read by the next one run in the same process, and a case would
// pass or fail by what ran before it. The log stays: cases count what is
// said from their own start on.
//
// Only folders tests/scratch-env made are emptied; elsewhere (a user's own
// home) the program runs no case at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The scratch folder tests/scratch-env made, holding HOME; empty when HOME
// is not one of its.
fs::path scratchRoot() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  const fs::path path = fs::path(home).lexically_normal();
  const fs::path root = path.parent_path();
  if (path.filename() != "home" || root.filename().string().rfind("murla-test.", 0) != 0) return {};
  return root;
}

class EmptyFoldersPerCase : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    if (!scratchRoot().empty()) return;
    std::fprintf(stderr,
                 "These cases write the state file and transcripts under HOME: run them inside tests/scratch-env "
                 "(as CTest does), which gives them a scratch home.\n");
    std::fflush(stderr);
    std::_Exit(2);
  }

  void OnTestStart(const ::testing::TestInfo&) override {
    const fs::path root = scratchRoot();
    const fs::path logs = root / "state" / "Murla";
    for (const fs::path& folder : {root / "home", root / "config", root / "data", root / "cache", root / "tmp",
                                   root / "state", logs}) {
      std::error_code error;
      std::vector<fs::path> gone;
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        const fs::path& path = entry.path();
        const bool log = path == logs || (folder == logs && path.filename().string().rfind("murla.", 0) == 0);
        if (!log) gone.push_back(path);
      }
      for (const fs::path& path : gone) fs::remove_all(path, error);
    }
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EmptyFoldersPerCase);
  return true;
}();

}  // namespace
