// What the session tailer's poll costs: a transcript that did not change is
// looked at (a stat) and not read; one that did is read; a folder of files
// is looked at too, its watch telling of the files inside, but read at every
// poll while its cursor holds a file.
#include "platform/dispatch.h"
#include "transcripts/claude_code.h"
#include "transcripts/opencode.h"
#include "transcripts/session_tailer.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transcripts/tail_read_pool.h"
#include "tests/unit/transcripts/tailer_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: unity builds compile it beside the other tailer tests.
namespace murla::transcripts::poll_test {
namespace {

using tailer_fixtures::appendFile;
using tailer_fixtures::line;
using tailer_fixtures::scratchPath;
using tailer_fixtures::writeFile;

constexpr double kPoll = 0.03;
constexpr double kWait = 20.0;  // a bound for what normally takes milliseconds

// Another reader's behaviour, with its reads counted.
class CountingReader : public LiveTailReader {
 public:
  explicit CountingReader(LiveTailReaderPtr inner) : inner_(std::move(inner)) {}
  std::string_view id() const override { return inner_->id(); }
  TailOffset initialOffset(const std::string& path) const override { return inner_->initialOffset(path); }
  const HarnessParser& parser() const override { return inner_->parser(); }
  bool readsFolder() const override { return inner_->readsFolder(); }
  TailRead readSince(const std::string& path, const TailOffset& offset) const override {
    ++reads;
    return inner_->readSince(path, offset);
  }
  mutable std::atomic<int> reads{0};

 private:
  LiveTailReaderPtr inner_;
};

struct Polled {
  std::shared_ptr<CountingReader> reader;
  std::shared_ptr<SessionTailer> tailer;
  std::vector<std::string> ids;
  int reports = 0;  // cursor reports: one per poll or pass
  std::function<void()> onReport;

  Polled(LiveTailReaderPtr inner, const std::string& path)
      : reader(std::make_shared<CountingReader>(std::move(inner))) {
    tailer = SessionTailer::make(test_support::tailReadPool(),
        reader, "s", std::nullopt, [path] { return path; },
        [this](const std::string&, const HistoryMessage& m) { ids.push_back(m.messageId); },
        [this](const std::string&, const TailOffset&) {
          ++reports;
          if (onReport) onReport();
        },
        kPoll);
  }
  // Runs the main loop until `n` more cursor reports came.
  bool runReports(int n) {
    const int target = reports + n;
    return platform::runMainLoopFor(kWait, [&] { return reports >= target; });
  }
};

// File times come from a coarse clock, so the tailer reads a file changed in
// the last moments at every poll: let it settle first.
void letSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Runs the main loop until the tailer comes to rest: `quiet` reports in a row
// with no read (a poll only reports without a read once no pass is under way
// or asked for).
bool untilAtRest(Polled& p, int quiet) {
  int still = 0;
  int readsSeen = -1;
  p.onReport = [&] {
    const int reads = p.reader->reads.load();
    still = reads == readsSeen ? still + 1 : 0;
    readsSeen = reads;
  };
  const bool rested = platform::runMainLoopFor(kWait, [&] { return still >= quiet; });
  p.onReport = nullptr;
  return rested;
}

TEST(SessionTailerPoll, AnUnchangedTranscriptIsLookedAtNotRead) {
  const std::string path = scratchPath("poll-idle");
  writeFile(path, line("u-1"));
  Polled p(std::make_shared<ClaudeCodeReader>(), path);
  p.tailer->start();
  // However long the machine takes over the first reads (and over the file's
  // times, read again while they are recent), the tailer comes to rest...
  ASSERT_TRUE(untilAtRest(p, 3)) << "an unchanged transcript is read at every poll: " << p.reader->reads.load()
                                 << " reads";
  EXPECT_GE(p.reader->reads.load(), 1) << "the first poll reads";
  // ...and from then on every poll looks at the file and reads nothing.
  const int rested = p.reader->reads.load();
  ASSERT_TRUE(p.runReports(12));
  EXPECT_EQ(p.reader->reads.load(), rested);
  EXPECT_TRUE(p.ids.empty());

  // A change is read, and its message handed on.
  const int before = p.reader->reads.load();
  appendFile(path, line("u-2"));
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !p.ids.empty(); }));
  EXPECT_EQ(p.ids, std::vector<std::string>{"u-2"});
  EXPECT_GT(p.reader->reads.load(), before);
  p.tailer->stop();
  ::unlink(path.c_str());
}

TEST(SessionTailerPoll, ARestartReadsAgainWhatItsNewCursorHasNotRead) {
  const std::string path = scratchPath("poll-restart");
  writeFile(path, line("u-1"));
  letSettle();
  Polled p(std::make_shared<ClaudeCodeReader>(), path);
  p.tailer->start();
  ASSERT_TRUE(p.runReports(3));
  p.tailer->stop();
  const int before = p.reader->reads.load();
  p.tailer->start();
  ASSERT_TRUE(p.runReports(3));
  EXPECT_GT(p.reader->reads.load(), before) << "the restarted tailer's first poll reads";
  p.tailer->stop();
  ::unlink(path.c_str());
}

TEST(SessionTailerPoll, TailersAtOneIntervalShareOneTimerThatStopsWithTheLast) {
  ASSERT_EQ(SessionTailer::_test_pollClocksRunning(), 0u);
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<Polled>> polled;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(scratchPath("poll-shared-" + std::to_string(i)));
    writeFile(paths.back(), line("u-1"));
  }
  for (const auto& path : paths) {
    polled.push_back(std::make_unique<Polled>(std::make_shared<ClaudeCodeReader>(), path));
    polled.back()->tailer->start();
  }
  EXPECT_EQ(SessionTailer::_test_pollClocksRunning(), 1u);
  // Every tailer still polls on the shared timer.
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] {
    return std::all_of(polled.begin(), polled.end(), [](const auto& p) { return p->reports >= 3; });
  }));
  // A stopped tailer leaves the timer to the others; the last one stops it.
  polled[0]->tailer->stop();
  const int stoppedReports = polled[0]->reports;
  ASSERT_TRUE(polled[1]->runReports(3));
  EXPECT_EQ(polled[0]->reports, stoppedReports);
  EXPECT_EQ(SessionTailer::_test_pollClocksRunning(), 1u);
  for (std::size_t i = 1; i < polled.size(); ++i) {
    if (i % 2) polled[i]->tailer->stop();
    else polled[i]->tailer.reset();  // destroying one stops it too
  }
  EXPECT_EQ(SessionTailer::_test_pollClocksRunning(), 0u);
  for (const auto& path : paths) ::unlink(path.c_str());
}

// A folder of message files that does not change is looked at (its own
// stat) and not read at every poll, however many files it holds; each way a
// file in it changes is read at once through its watch: one written, added
// by a rename, stamped anew in place (its size the same), removed and
// written again.
TEST(SessionTailerPoll, AnIdleFolderOfMessageFilesIsLookedAtNotRead) {
  std::string folder = scratchPath("poll-folder");
  folder.resize(folder.size() - 6);  // no ".jsonl"
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto message = [](const std::string& id) {
    return R"({"id":")" + id + R"(","role":"assistant","content":"A reply of )" + id + R"(."})";
  };
  writeFile(folder + "/msg_1.json", message("m1"));
  Polled p(std::make_shared<OpenCodeReader>(), folder);
  p.tailer->start();
  ASSERT_TRUE(untilAtRest(p, 3)) << "an idle folder is read at every poll: " << p.reader->reads.load() << " reads";
  const int rested = p.reader->reads.load();
  ASSERT_TRUE(p.runReports(12));
  EXPECT_EQ(p.reader->reads.load(), rested);

  const struct {
    const char* what;
    std::function<void()> change;
    std::string id;
  } changes[] = {
      {"a file written", [&] { writeFile(folder + "/msg_2.json", message("m2")); }, "m2"},
      {"a file renamed in",
       [&] {
         writeFile(folder + "/msg_3.json.tmp", message("m3"));
         ASSERT_EQ(::rename((folder + "/msg_3.json.tmp").c_str(), (folder + "/msg_3.json").c_str()), 0);
       },
       "m3"},
      {"a file stamped anew in place",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat((folder + "/msg_1.json").c_str(), &st), 0);
         const timespec times[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/msg_1.json").c_str(), times, 0), 0);
       },
       "m1"},
      {"a file removed and written again",
       [&] {
         ::unlink((folder + "/msg_2.json").c_str());
         writeFile(folder + "/msg_2.json", message("m2"));
       },
       "m2"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(untilAtRest(p, 3));
    p.ids.clear();
    c.change();
    ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !p.ids.empty(); }));
    EXPECT_EQ(p.ids, std::vector<std::string>{c.id});
  }
  p.tailer->stop();
  for (const char* name : {"/msg_1.json", "/msg_2.json", "/msg_3.json"}) ::unlink((folder + name).c_str());
  ::rmdir(folder.c_str());
}

// While the cursor holds a reply waiting for its text, whose text lands in
// a folder the watch does not follow, the poll reads the folder: the reply is
// heard once its text is written.
TEST(SessionTailerPoll, AFolderIsReadAtEveryPollWhileItsCursorHoldsAReply) {
  std::string storage = scratchPath("poll-held");
  storage.resize(storage.size() - 6);
  const std::string folder = storage + "/message/ses_p";
  for (const std::string& f : {storage, storage + "/message", folder, storage + "/part", storage + "/part/msg_h"})
    ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
  Polled p(std::make_shared<OpenCodeReader>(), folder);
  p.tailer->start();
  ASSERT_TRUE(untilAtRest(p, 3));
  writeFile(folder + "/msg_h.json",
            R"({"id":"msg_h","role":"assistant","sessionID":"ses_p","time":{"created":1,"completed":2}})");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] {
    const auto& held = p.tailer->offset().held();
    return held && !held->empty();
  }));
  // Polls over a folder that settled: nothing in it changes from here on.
  letSettle();
  ASSERT_TRUE(p.runReports(5));
  ASSERT_TRUE(p.ids.empty());
  writeFile(storage + "/part/msg_h/prt_h.json", R"({"id":"prt_h","type":"text","text":"Its text, late."})");
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !p.ids.empty(); }));
  EXPECT_EQ(p.ids, std::vector<std::string>{"msg_h"});
  p.tailer->stop();
  ::unlink((storage + "/part/msg_h/prt_h.json").c_str());
  ::unlink((folder + "/msg_h.json").c_str());
  for (const std::string& f : {storage + "/part/msg_h", storage + "/part", folder, storage + "/message", storage})
    ::rmdir(f.c_str());
}

// A read that ran out of file descriptors found nothing for that reason
// alone: it is made again, and what was appended meanwhile is handed on once
// descriptors are back, however long the file has stayed unchanged since.
TEST(SessionTailerPoll, AReadShortOfDescriptorsIsMadeAgain) {
  const std::string path = scratchPath("poll-short");
  writeFile(path, line("u-1"));
  letSettle();
  Polled p(std::make_shared<ClaudeCodeReader>(), path);
  p.tailer->start();
  ASSERT_TRUE(p.runReports(3));
  const int appender = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appender, 0);
  {
    test_support::NoFreeDescriptors shortage;
    ASSERT_TRUE(shortage.ok());
    const int before = p.reader->reads.load();
    const std::string appended = line("u-2");
    ASSERT_EQ(::write(appender, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
    // Polls while short, long enough for the file to settle.
    platform::runMainLoopFor(0.6, [] { return false; });
    EXPECT_GT(p.reader->reads.load(), before) << "the change was looked at";
    EXPECT_TRUE(p.ids.empty());
  }
  ::close(appender);
  ASSERT_TRUE(platform::runMainLoopFor(kWait, [&] { return !p.ids.empty(); }))
      << "the answer appended while descriptors were short was skipped";
  EXPECT_EQ(p.ids, std::vector<std::string>{"u-2"});
  p.tailer->stop();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace murla::transcripts::poll_test
