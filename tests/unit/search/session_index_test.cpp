// The session index against a real folder tree: a corrupt or old cache, and
// consistency after files are added, grow, shrink, are replaced, renamed,
// moved and deleted, while watched, after lost events, and under bursts.
#include "core/json.h"
#include "platform/dispatch.h"
#include "search/session_index.h"
#include "search/summarizer.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace murla::search {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;

// The program's summaries, counted: how often the index read a transcript.
struct CountedSummaries {
  std::shared_ptr<std::atomic<std::int64_t>> count = std::make_shared<std::atomic<std::int64_t>>(0);
  SessionIndex::Summarize summarize() const {
    return [count = count, read = SessionIndex::summarizer()](const std::string& path,
                                                             const transcripts::SessionRoot& root) {
      count->fetch_add(1);
      return read(path, root);
    };
  }
};
using test_support::writeFile;

std::string scratch(const std::string& name) {
  const std::string dir = std::string(std::getenv("TMPDIR")) + "/index-" + name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return SessionIndex::canonicalize(dir);
}

std::string line(const std::string& role, const std::string& text) {
  if (role == "user") {
    return R"({"type":"user","cwd":"/w/app","message":{"role":"user","content":")" + text + "\"}}\n";
  }
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" + text + "\"}]}}\n";
}

void append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// What the index should hold: the newest summary of every transcript one
// folder below the root, by path.
std::map<std::string, std::pair<std::int64_t, std::string>> truth(const std::string& root) {
  std::map<std::string, std::pair<std::int64_t, std::string>> out;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(root, ec)) {
    if (!folder.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(folder.path(), ec)) {
      if (file.path().extension() != ".jsonl") continue;
      if (auto r = Summarizer::summarize(file.path().string())) out[r->path] = {r->size, r->lastSnippet};
    }
  }
  return out;
}

std::map<std::string, std::pair<std::int64_t, std::string>> held(SessionIndex& index) {
  std::map<std::string, std::pair<std::int64_t, std::string>> out;
  for (const auto& m : index.snapshot()) out[m.jsonlPath] = {m.bytes, m.lastAssistantSnippet};
  return out;
}

// Waits (main loop running) until the index agrees with the folder.
::testing::AssertionResult consistentWithin(SessionIndex& index, const std::string& root, double seconds) {
  std::map<std::string, std::pair<std::int64_t, std::string>> want;
  const bool ok = platform::runMainLoopFor(seconds, [&] {
    want = truth(root);
    return held(index) == want;
  });
  if (ok) return ::testing::AssertionSuccess();
  auto got = held(index);
  std::string detail = "index holds " + std::to_string(got.size()) + ", folder has " + std::to_string(want.size()) + ":";
  for (const auto& [path, v] : got) detail += "\n  held " + path + " " + std::to_string(v.first) + " '" + v.second + "'";
  for (const auto& [path, v] : want) detail += "\n  want " + path + " " + std::to_string(v.first) + " '" + v.second + "'";
  return ::testing::AssertionFailure() << detail;
}

bool reconcileAndWait(SessionIndex& index, const std::string& root) {
  std::atomic<bool> done{false};
  index.reconcile(root, [&] { done.store(true); });
  return platform::runMainLoopFor(60, [&] { return done.load(); });
}
TEST(SearchIndex, BootstrapDiscardsCorruptOrOldCache) {
  const std::string dir = scratch("corrupt");
  SessionIndexStore store(dir);
  for (const std::string& bytes :
       {std::string(""), std::string("{\"sessions\":[{\"id\":1}],\"v\":3}"), std::string("{\"sessions\":[],\"v\":2}")}) {
    writeFile(store.cachePath(), bytes);
    auto index = SessionIndex::make(store);
    index->bootstrap();
    EXPECT_TRUE(index->snapshot().empty()) << bytes;
  }
}

TEST(SearchIndex, ReconcileFollowsEveryKindOfChange) {
  const std::string root = scratch("reconcile") + "/projects";
  CountedSummaries summaries;
  auto index = SessionIndex::make(SessionIndexStore(root + "-cache"), summaries.summarize());
  index->bootstrap();
  const std::string a = root + "/p1/a.jsonl";
  writeFile(a, line("user", "first") + line("assistant", "one"));
  writeFile(root + "/p2/b.jsonl", line("user", "second") + line("assistant", "two"));
  ASSERT_TRUE(reconcileAndWait(*index, root));
  EXPECT_TRUE(consistentWithin(*index, root, 0));

  append(a, line("assistant", "grown"));
  writeFile(root + "/p2/b.jsonl", line("user", "x"));  // shrinks, replaced by rename
  fs::rename(root + "/p1/a.jsonl", root + "/p1/renamed.jsonl");
  ASSERT_TRUE(reconcileAndWait(*index, root));
  EXPECT_TRUE(consistentWithin(*index, root, 0));
  EXPECT_FALSE(index->lookup("a"));
  EXPECT_TRUE(index->lookup("renamed"));

  // Only changed files are summarised again.
  const auto before = summaries.count->load();
  ASSERT_TRUE(reconcileAndWait(*index, root));
  EXPECT_EQ(summaries.count->load(), before);
  EXPECT_EQ(index->reconcileProgress().total, 0);
}

// A start from the cache: the sessions come back whole, a rescan that finds
// nothing new leaves the file alone (it is not written again), and one that
// finds a change writes it.
TEST(SearchIndex, TheCacheIsWrittenOnlyWhenTheIndexChanged) {
  const std::string root = scratch("cache-start") + "/projects";
  const SessionIndexStore store(root + "-cache");
  const std::string a = root + "/p1/a.jsonl";
  writeFile(a, line("user", "first") + line("assistant", "one"));
  writeFile(root + "/p2/b.jsonl", line("user", "second") + line("assistant", "two"));
  {
    auto cold = SessionIndex::make(store);
    cold->bootstrap();
    ASSERT_TRUE(reconcileAndWait(*cold, root));
  }
  const auto inode = [&] {
    struct stat st {};
    return ::stat(store.cachePath().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto written = inode();
  ASSERT_NE(written, 0u);

  CountedSummaries summaries;
  auto index = SessionIndex::make(store, summaries.summarize());
  index->bootstrap();
  const auto loaded = index->lookup("a");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->jsonlPath, a);
  EXPECT_EQ(loaded->projectDir, root + "/p1");
  EXPECT_EQ(loaded->firstUserPrompt, "first");
  EXPECT_EQ(loaded->lastAssistantSnippet, "one");
  ASSERT_TRUE(reconcileAndWait(*index, root));
  EXPECT_EQ(summaries.count->load(), 0);
  EXPECT_EQ(inode(), written) << "the cache was written again though nothing changed";

  append(a, line("assistant", "grown"));
  ASSERT_TRUE(reconcileAndWait(*index, root));
  EXPECT_NE(inode(), written);
  const auto saved = store.load();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->sessions.size(), 2u);
  for (const auto& r : saved->sessions) EXPECT_EQ(r.lastSnippet, r.id == "a" ? "grown" : "two") << r.id;
}

// Two files with one id: the one stored last is listed; when it goes, the
// other is listed again rather than neither.
// A start from a large cache: the main thread asks for the rescan's progress
// on every tick and must not wait while the index queue loads the cache. The
// load is held behind a task of the test's; the answer has to come while it
// is held (the hold lets go by itself after 10 s should the answer wait).
TEST(SearchIndex, ProgressIsAnsweredWhileTheCacheLoads) {
  const std::string root = scratch("cache-held") + "/projects";
  const SessionIndexStore store(root + "-cache");
  writeFile(root + "/p1/a.jsonl", line("user", "first") + line("assistant", "one"));
  {
    auto cold = SessionIndex::make(store);
    cold->bootstrap();
    ASSERT_TRUE(reconcileAndWait(*cold, root));
  }
  auto index = SessionIndex::make(store);
  EXPECT_FALSE(index->loadingCache());
  auto gate = std::make_shared<std::promise<void>>();
  auto releasedByTest = std::make_shared<std::atomic<bool>>(false);
  index->_test_onIndexQueue([released = gate->get_future().share(), releasedByTest] {
    if (released.wait_for(std::chrono::seconds(10)) == std::future_status::ready) releasedByTest->store(true);
  });
  index->bootstrap();
  const auto progress = index->reconcileProgress();
  const bool loading = index->loadingCache();
  gate->set_value();
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return !index->loadingCache(); }));
  EXPECT_TRUE(releasedByTest->load()) << "the progress was answered only once the cache had loaded";
  EXPECT_TRUE(progress.inFlight) << "an index still loading its cache is not settled";
  EXPECT_TRUE(loading);
  EXPECT_FALSE(index->reconcileProgress().inFlight);
  EXPECT_TRUE(index->lookup("a")) << "the cache loaded";
}

// The newest sessions of an index whose maps did not change since they were
// last asked for are answered while the index queue is busy; a change is
// seen at the next asking.
TEST(SearchIndex, TheNewestAreAnsweredWithoutTheQueueWhileNothingChanged) {
  const std::string root = scratch("newest-held") + "/projects";
  auto index = SessionIndex::make(SessionIndexStore(root + "-cache"));
  index->bootstrap();
  writeFile(root + "/p1/a.jsonl", line("user", "first") + line("assistant", "one"));
  ASSERT_TRUE(reconcileAndWait(*index, root));
  ASSERT_EQ(index->newest(5).size(), 1u);

  auto gate = std::make_shared<std::promise<void>>();
  index->_test_onIndexQueue([released = gate->get_future().share()] {
    (void)released.wait_for(std::chrono::seconds(30));
  });
  auto asked = std::async(std::launch::async, [&] { return index->newest(5); });
  const bool answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate->set_value();
  const auto sessions = asked.get();
  EXPECT_TRUE(answered) << "the newest sessions waited for the busy index queue";
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].jsonlPath, fs::path(root + "/p1/a.jsonl").lexically_normal().string());

  writeFile(root + "/p2/b.jsonl", line("user", "second") + line("assistant", "two"));
  ASSERT_TRUE(reconcileAndWait(*index, root));
  const auto after = index->newest(5);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(index->newest(1).size(), 1u);
}

TEST(SearchIndex, SharedIdFallsBackToTheRemainingFile) {
  const std::string root = scratch("shared-id") + "/projects";
  auto index = SessionIndex::make(SessionIndexStore(root + "-cache"));
  writeFile(root + "/p1/same.jsonl", line("user", "one") + line("assistant", "from p1"));
  writeFile(root + "/p2/same.jsonl", line("user", "two") + line("assistant", "from p2"));
  ASSERT_TRUE(reconcileAndWait(*index, root));
  ASSERT_EQ(index->snapshot().size(), 1u);
  const std::string listed = index->snapshot()[0].jsonlPath;
  fs::remove(listed);
  ASSERT_TRUE(reconcileAndWait(*index, root));
  ASSERT_EQ(index->snapshot().size(), 1u);
  EXPECT_NE(index->snapshot()[0].jsonlPath, listed);
}

class SearchIndexWatching : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/projects";
    fs::create_directories(root + "/p1");
    writeFile(root + "/p1/a.jsonl", line("user", "start") + line("assistant", "a0"));
    index = SessionIndex::make(SessionIndexStore(root + "-cache"), summaries.summarize());
    index->bootstrap();
    ASSERT_TRUE(reconcileAndWait(*index, root));
    index->startWatching(root);
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return index->isWatching(); }));
  }
  void TearDown() override { index->stopWatching(); }

  std::string root;
  CountedSummaries summaries;
  std::shared_ptr<SessionIndex> index;
};

TEST_F(SearchIndexWatching, StaysConsistentThroughEveryKindOfChange) {
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::string a = root + "/p1/a.jsonl";
  const Step steps[] = {
      {"add", [&] { writeFile(root + "/p1/b.jsonl", line("user", "b") + line("assistant", "b0")); }},
      {"grow", [&] { append(a, line("assistant", "a1 grown")); }},
      {"shrink", [&] { ASSERT_EQ(::truncate(a.c_str(), 10), 0); append(a, "\n" + line("assistant", "a2 short")); }},
      {"replace by rename", [&] { writeFile(a, line("user", "new") + line("assistant", "a3 replaced")); }},
      {"rename", [&] { fs::rename(root + "/p1/b.jsonl", root + "/p1/c.jsonl"); }},
      {"new folder", [&] { writeFile(root + "/p2/d.jsonl", line("user", "d") + line("assistant", "d0")); }},
      {"move across folders", [&] { fs::rename(root + "/p1/c.jsonl", root + "/p2/c.jsonl"); }},
      {"delete", [&] { fs::remove(a); }},
      {"files outside the walked depth", [&] {
         writeFile(root + "/stray.jsonl", line("user", "s"));
         writeFile(root + "/p2/deeper/e.jsonl", line("user", "e"));
       }},
      {"folder moved away", [&] { fs::rename(root + "/p2", root + "/../p2-away"); }},
      {"folder moved back in", [&] { fs::rename(root + "/../p2-away", root + "/p3"); }},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_TRUE(consistentWithin(*index, root, 60.0)) << step.name;
  }
}

// Lost events (an inotify queue overflow) turn into a full rescan, which
// finds a change the watch could not have reported: a write through a hard
// link outside the watched tree.
TEST_F(SearchIndexWatching, OverflowRescansTheTree) {
  const std::string outside = root + "/../outside-link.jsonl";
  ASSERT_EQ(::link((root + "/p1/a.jsonl").c_str(), outside.c_str()), 0);
  append(outside, line("assistant", "written unseen"));
  platform::runMainLoopFor(1.5);
  EXPECT_EQ(index->lookup("a")->lastAssistantSnippet, "a0");  // nothing reported it
  index->_test_injectOverflow();
  EXPECT_TRUE(consistentWithin(*index, root, 60.0));
  EXPECT_EQ(index->lookup("a")->lastAssistantSnippet, "written unseen");
}

// An agent appending line after line costs one summary once it pauses.
TEST_F(SearchIndexWatching, BurstsCostOneSummaryAfterThePause) {
  const std::string a = root + "/p1/a.jsonl";
  const auto before = summaries.count->load();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    append(a, line("assistant", "burst " + std::to_string(i)));
    platform::runMainLoopFor(0.15);
  }
  const double writing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(summaries.count->load(), before) << "summarised while writes kept coming (" << writing << " s)";
  EXPECT_TRUE(consistentWithin(*index, root, 60.0));
  EXPECT_EQ(summaries.count->load(), before + 1);
  EXPECT_EQ(index->lookup("a")->lastAssistantSnippet, "burst 7");
}

TEST_F(SearchIndexWatching, StartTwiceStopAndStartAgain) {
  index->startWatching(root);  // a no-op while watching
  index->stopWatching();
  EXPECT_FALSE(index->isWatching());
  writeFile(root + "/p1/while-stopped.jsonl", line("user", "x"));
  platform::runMainLoopFor(1.2);
  EXPECT_FALSE(index->lookup("while-stopped"));
  index->startWatching(root);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return index->isWatching(); }));
  writeFile(root + "/p1/after.jsonl", line("user", "y"));
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return index->lookup("after").has_value(); }));
}

TEST_F(SearchIndexWatching, ObserversHearAboutAppliedChangesOnTheMainThread) {
  std::vector<std::size_t> sizes;
  bool onMain = true;
  const auto token = index->addObserver([&](const std::vector<SessionMeta>& s) {
    onMain = onMain && platform::isMainThread();
    sizes.push_back(s.size());
  });
  writeFile(root + "/p1/z.jsonl", line("user", "z"));
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return !sizes.empty(); }));
  EXPECT_EQ(sizes.back(), 2u);
  EXPECT_TRUE(onMain);
  // A transcript gone before it was ever indexed changes nothing and tells
  // nobody.
  sizes.clear();
  writeFile(root + "/p1/ghost.jsonl", line("user", "g"));
  fs::remove(root + "/p1/ghost.jsonl");
  platform::runMainLoopFor(1.2);
  EXPECT_TRUE(sizes.empty());
  index->removeObserver(token);
}

}  // namespace
}  // namespace murla::search
