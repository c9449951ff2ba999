// One watch over several agents' trees: transcripts three folders down, a
// folder of message files reported as one transcript, and a root that does
// not exist when the watch starts (waited for, then watched, what it already
// holds reported; deleted and made again, watched again).
#include "platform/tree_watch.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace murla::platform {
namespace {

namespace fs = std::filesystem;

class Seen {
 public:
  TreeWatch::Handler handler() {
    return [this](TreeWatch::Batch batch) {
      std::lock_guard lock(mutex_);
      for (auto& e : batch) {
        if (!e.path.empty()) paths_.insert(e.path);
        flags_ |= e.flags;
      }
      changed_.notify_all();
    };
  }
  bool waitFor(const std::string& path, unsigned flags = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return (path.empty() || paths_.count(path)) && (flags_ & flags) == flags;
    });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    paths_.clear();
    flags_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> paths_;
  unsigned flags_ = 0;
};

TEST(TreeWatchTrees, SeveralAgentsTreesOnOneWatch) {
  const std::string home = test_support::freshFolder("tree-watch-trees");
  const std::string rollouts = home + "/.codex/sessions";   // missing at start
  const std::string messages = home + "/storage/message";   // folders of message files
  fs::create_directories(messages + "/ses_old");

  TreeWatch::Tree deep;
  deep.root = rollouts;
  deep.depth = 3;
  deep.isTranscript = [](std::string_view name) { return name.starts_with("rollout-") && name.ends_with(".jsonl"); };
  deep.waitForRoot = true;
  TreeWatch::Tree folders;
  folders.root = messages;
  folders.depth = 0;
  folders.isTranscript = [](std::string_view name) { return name.starts_with("ses_"); };
  folders.folderTranscripts = true;
  Seen seen;
  std::vector<TreeWatch::Tree> trees{deep, folders};
  auto watch = TreeWatch::start(std::move(trees), {}, seen.handler());
  ASSERT_TRUE(watch);

  // The missing root appears with a session three folders down.
  const std::string rollout = rollouts + "/2026/05/02/rollout-2026-05-02T09-00-00-a.jsonl";
  test_support::writeFile(rollout, "{}\n");
  EXPECT_TRUE(seen.waitFor(rollout));
  // A later day's folder is watched too; a file of another name is not a session.
  const std::string later = rollouts + "/2026/05/03/rollout-2026-05-03T09-00-00-b.jsonl";
  test_support::writeFile(rollouts + "/2026/05/03/notes.txt", "x");
  test_support::writeFile(later, "{}\n");
  EXPECT_TRUE(seen.waitFor(later));

  // A message file changes a folder transcript: the folder is reported; a
  // new session folder is watched from then on.
  test_support::writeFile(messages + "/ses_old/msg_1.json", "{}");
  EXPECT_TRUE(seen.waitFor(messages + "/ses_old"));
  fs::create_directories(messages + "/ses_new");
  EXPECT_TRUE(seen.waitFor(messages + "/ses_new"));
  seen.reset();
  test_support::writeFile(messages + "/ses_new/msg_1.json", "{}");
  EXPECT_TRUE(seen.waitFor(messages + "/ses_new"));

  // The root deleted: said; made again: watched again.
  seen.reset();
  fs::remove_all(home + "/.codex");
  EXPECT_TRUE(seen.waitFor("", kTreeRootChanged));
  seen.reset();
  test_support::writeFile(rollout, "{}\n");
  EXPECT_TRUE(seen.waitFor(rollout));
}

}  // namespace
}  // namespace murla::platform
