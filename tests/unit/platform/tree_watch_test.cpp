// The projects-tree watch: which changes it reports and how, the batching
// shape (the first report at once, later ones gathered), and the rescan and
// root flags.
#include "platform/tree_watch.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace murla::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Collector {
 public:
  TreeWatch::Handler handler() {
    return [this](TreeWatch::Batch batch) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Clock::now());
      for (auto& e : batch) {
        if (!e.path.empty()) paths_.insert(e.path);
        flags_ |= e.flags;
      }
      changed_.notify_all();
    };
  }
  // Waits until `until` holds of the collected state: for as long as a
  // loaded machine may take, as it returns as soon as it holds.
  bool waitFor(const std::function<bool(const std::set<std::string>&, unsigned)>& until, double seconds = 60.0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return until(paths_, flags_); });
  }
  std::set<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  unsigned flags() {
    std::lock_guard lock(mutex_);
    return flags_;
  }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    paths_.clear();
    flags_ = 0;
    arrivals_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> paths_;
  unsigned flags_ = 0;
  std::vector<Clock::time_point> arrivals_;
};

class TreeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::string(std::getenv("TMPDIR")) + "/tree-watch-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root + "/existing", ec);
    watch = TreeWatch::start(root, {}, collector.handler());
    ASSERT_TRUE(watch);
  }
  // Watches again with other windows.
  void restart(TreeWatch::Options options) {
    watch.reset();
    collector.reset();
    watch = TreeWatch::start(root, options, collector.handler());
    ASSERT_TRUE(watch);
  }
  std::string root;
  Collector collector;
  std::unique_ptr<TreeWatch> watch;
};

TEST_F(TreeWatchTest, ReportsTranscriptsOneFolderDown) {
  test_support::writeFile(root + "/existing/a.jsonl", "x");
  test_support::writeFile(root + "/existing/notes.txt", "x");
  test_support::writeFile(root + "/direct.jsonl", "x");
  test_support::writeFile(root + "/existing/deeper/b.jsonl", "x");
  EXPECT_TRUE(collector.waitFor([&](const auto& p, unsigned) { return p.count(root + "/existing/a.jsonl"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(collector.paths(), (std::set<std::string>{root + "/existing/a.jsonl"}));
  EXPECT_EQ(collector.flags(), 0u);
}

// A folder made in the root is watched, and what it held before its watch
// existed is reported.
TEST_F(TreeWatchTest, NewFoldersAreWatchedAndScanned) {
  fs::create_directories(root + "/../staging");
  test_support::writeFile(root + "/../staging/early.jsonl", "x");
  fs::rename(root + "/../staging", root + "/arrived");
  EXPECT_TRUE(collector.waitFor([&](const auto& p, unsigned) { return p.count(root + "/arrived/early.jsonl"); }));
  test_support::writeFile(root + "/arrived/later.jsonl", "x");
  EXPECT_TRUE(collector.waitFor([&](const auto& p, unsigned) { return p.count(root + "/arrived/later.jsonl"); }));
  EXPECT_EQ(watch->watchedFolders(), 3u);
}

TEST_F(TreeWatchTest, LostEventsAndDepartedFoldersAskForARescan) {
  watch->_test_injectOverflow();
  EXPECT_TRUE(collector.waitFor([](const auto&, unsigned f) { return f & kTreeMustRescan; }));
  collector.reset();
  fs::rename(root + "/existing", root + "/../gone");
  EXPECT_TRUE(collector.waitFor([](const auto&, unsigned f) { return f & kTreeMustRescan; }));
  collector.reset();
  fs::remove_all(root);
  EXPECT_TRUE(collector.waitFor([](const auto&, unsigned f) { return f & kTreeRootChanged; }));
}

// The first change after a quiet spell arrives at once; a burst after it is
// gathered into batches, at most one per latency window. The window is long
// here so that a loaded machine's delays stay far inside it.
TEST_F(TreeWatchTest, FirstReportAtOnceThenBatched) {
  TreeWatch::Options options;
  options.latency = std::chrono::milliseconds(2000);
  restart(options);
  const std::string a = root + "/existing/a.jsonl";
  const auto written = Clock::now();
  test_support::writeFile(a, "0");
  ASSERT_TRUE(collector.waitFor([&](const auto& p, unsigned) { return p.count(a); }));
  EXPECT_LT(collector.arrivals().front() - written, options.latency / 2) << "the first report waited for the window";
  const auto burstStart = Clock::now();
  for (int i = 0; i < 20; ++i) {
    test_support::writeFile(root + "/existing/b" + std::to_string(i) + ".jsonl", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto burst = Clock::now() - burstStart;
  ASSERT_TRUE(collector.waitFor([&](const auto& p, unsigned) { return p.count(root + "/existing/b19.jsonl"); }));
  // The first report, then one batch per window the burst reached into.
  const auto windows = static_cast<std::size_t>(burst / options.latency) + 1;
  EXPECT_LE(collector.arrivals().size(), 1 + windows) << "a burst of " << std::chrono::duration<double>(burst).count()
                                                      << " s";
  EXPECT_GE(collector.arrivals().size(), 2u);
}

// One append (two write calls a moment apart, and the close) is one report: sent apart, the
// later events would hold the index's apply back by another latency window.
// The settle time is longer here than the moment between the calls can
// become on a loaded machine.
TEST_F(TreeWatchTest, OneWriteIsOneBatch) {
  TreeWatch::Options options;
  options.settle = std::chrono::milliseconds(300);
  restart(options);
  const std::string a = root + "/existing/a.jsonl";
  test_support::writeFile(a, "0\n");
  ASSERT_TRUE(collector.waitFor([&](const auto& p, unsigned) { return p.count(a); }));
  std::this_thread::sleep_for(options.latency + std::chrono::milliseconds(200));
  collector.reset();
  const int fd = ::open(a.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "1", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
  ASSERT_TRUE(collector.waitFor([&](const auto& p, unsigned) { return p.count(a); }));
  std::this_thread::sleep_for(options.latency + std::chrono::milliseconds(200));
  EXPECT_EQ(collector.arrivals().size(), 1u);
}

TEST(TreeWatch, MissingRootFails) {
  int error = 0;
  EXPECT_FALSE(TreeWatch::start(std::string(std::getenv("TMPDIR")) + "/no-such-root", {}, {}, &error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace murla::platform
