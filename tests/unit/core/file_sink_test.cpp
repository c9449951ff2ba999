#include "core/file_sink.h"
#include "core/files.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

using namespace murla;
namespace fs = std::filesystem;
using murla::test_support::readFile;

TEST(FileSink, RotatesAfterTheWriteThatReachesTheLimitKeepingNewestFirst) {
  std::string dir = test_support::scratchDir("file-sink-test-");
  {
    FileSink sink(dir + "/rot.ndjson", 1024, 3);
    for (int i = 0; i < 100; ++i) sink.write(std::string(40, 'x') + std::to_string(i));
    sink.flush();
  }
  auto numbers = [&](const std::string& path) {
    std::vector<int> out;
    for (const auto& l : test_support::readLines(path)) out.push_back(std::stoi(l.substr(40)));
    return out;
  };
  auto range = [](int a, int b) { std::vector<int> v; for (int i = a; i <= b; ++i) v.push_back(i); return v; };
  EXPECT_EQ(numbers(dir + "/rot.ndjson"), range(97, 99));
  EXPECT_EQ(numbers(dir + "/rot.ndjson.1"), range(73, 96));
  EXPECT_EQ(numbers(dir + "/rot.ndjson.2"), range(49, 72));
  EXPECT_EQ(numbers(dir + "/rot.ndjson.3"), range(25, 48));
  EXPECT_FALSE(fs::exists(dir + "/rot.ndjson.4"));
}

TEST(FileSink, EdgeCasesOfCountingAndRotation) {
  std::string dir = test_support::scratchDir("file-sink-test-");
  // An existing file is appended to and counted from its size.
  test_support::writeFile(dir + "/a.log", std::string(9, 'p') + "\n");
  {
    FileSink sink(dir + "/a.log", 20, 2);
    sink.write("123456789");  // 10 + 10 bytes reach exactly 20: rotates
    sink.flush();
  }
  EXPECT_FALSE(fs::exists(dir + "/a.log"));
  EXPECT_EQ(readFile(dir + "/a.log.1"), std::string(9, 'p') + "\n123456789\n");

  // A line longer than the limit is written whole, then rotated; keep 1.
  {
    FileSink sink(dir + "/b.log", 8, 1);
    sink.write("0123456789abcdef");
    sink.write("second-long-line");
    sink.flush();
  }
  EXPECT_EQ(readFile(dir + "/b.log.1"), "second-long-line\n");
  EXPECT_FALSE(fs::exists(dir + "/b.log.2"));

  // A missing folder: nothing is written, nothing is created, nothing fails.
  {
    FileSink sink(dir + "/missing/c.log", 100, 2);
    sink.write("x");
    sink.flush();
  }
  EXPECT_FALSE(fs::exists(dir + "/missing"));
}

// A line the file cannot take whole (a full disk; here a file size limit)
// leaves nothing behind: the next line starts on a line of its own, and the
// byte count that decides rotation stays the file's real size.
TEST(FileSink, ALineIsWrittenWholeOrNotAtAll) {
#if defined(__SANITIZE_THREAD__)
  // The file-size limit needs a forked child, and the sink's queue thread
  // would be the first thread there: the thread sanitizer cannot do that.
  GTEST_SKIP() << "the thread sanitizer cannot start threads in a forked child";
#endif
  const std::string dir = test_support::scratchDir("file-sink-test-");
  const std::string path = dir + "/cut.log";
  const std::string a(99, 'a'), b(99, 'b'), c(99, 'c'), d(55, 'd'), e(9, 'e'), f(19, 'f'), g(19, 'g');
  const int status = test_support::runWithFileSizeLimit(256, [&] {
    FileSink sink(path, 290, 2);
    sink.write(a);  // 100 bytes
    sink.write(b);  // 200
    sink.write(c);  // only 56 of its 100 bytes fit: taken back
    sink.write(d);  // 256, exactly the limit
    sink.write(e);  // no room at all
    sink.flush();
    if (readFile(path) != a + "\n" + b + "\n" + d + "\n") return 3;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || !test_support::setFileSizeLimit(limit.rlim_max)) return 2;
    sink.write(f);  // room again: 276, below the rotation size
    sink.flush();
    if (readFile(path) != a + "\n" + b + "\n" + d + "\n" + f + "\n") return 4;
    if (fs::exists(path + ".1")) return 5;  // the lost lines were counted
    sink.write(g);  // 296: rotates
    sink.flush();
    return 0;
  });
  ASSERT_EQ(status, 0) << "3: a fragment stayed; 4: a line after the failures is missing; 5: rotated early";
  EXPECT_EQ(readFile(path + ".1"), a + "\n" + b + "\n" + d + "\n" + f + "\n" + g + "\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST(FileSink, DefaultSinkLivesInTheXdgStateFolder) {
  auto sink = FileSink::defaultSink();
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->filePath(), *platform::logsDir() + "/murla.ndjson");
  EXPECT_EQ(sink->maxBytes(), 10485760);
  EXPECT_EQ(sink->keepCount(), 5);
  EXPECT_TRUE(fs::is_directory(*platform::logsDir()));
}

// A FIFO at the log's path is someone else's input. Nobody reading it, an
// open for writing would wait for a reader for good, and every flush behind
// it; with a reader, lines would go to that reader. Neither: it is refused
// as no regular file, left as it is, said once, and the sink keeps running.
TEST(FileSink, AFifoAtThePathIsRefusedWithoutWaitingAndSaidOnce) {
  const std::string dir = test_support::scratchDir("file-sink-fifo-");
  const std::string path = dir + "/murla.ndjson";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  bool firstFlushed = false;
  std::string readBack;
  // Should the sink wait on the FIFO after all, a reader comes after 30 s to
  // free it: the test then fails instead of hanging.
  std::atomic<bool> firstFlushDone{false};
  std::atomic<bool> rescued{false};
  files::Fd rescue;
  {
    FileSink sink(path, 1 << 20, 2);
    std::thread guard([&] {
      for (int i = 0; i < 3000 && !firstFlushDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (firstFlushDone) return;
      rescued = true;
      rescue.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    });
    sink.write("nobody reads the FIFO");
    firstFlushed = sink.flush();
    firstFlushDone = true;
    guard.join();
    // A reader now: an open still waiting would go on and write into it.
    files::Fd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader) << std::strerror(errno);
    sink.write("a reader is there");
    EXPECT_TRUE(sink.flush());
    char buffer[256];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n > 0) readBack.assign(buffer, static_cast<std::size_t>(n));
    struct stat st {};
    EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was not left as it was";
    // Gone, and the log goes on in a regular file.
    ::unlink(path.c_str());
    sink.write("a file again");
    EXPECT_TRUE(sink.flush());
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(rescued) << "the sink's queue waited on the FIFO until a reader came";
  EXPECT_TRUE(firstFlushed) << "the sink's queue waited on the FIFO";
  EXPECT_EQ(readBack, "") << "log lines went into the FIFO";
  EXPECT_EQ(readFile(path), "a file again\n");
  const std::string line = "murla: the log file " + path + " is not a regular file";
  const std::size_t first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "said more than once: " << said;
}

// A file system that does not answer holds the sink's queue (here the test
// holds it): a flush gives up at its limit, and the lines still come once
// the queue moves again.
TEST(FileSink, AFlushWaitsNoLongerThanItsLimitForAQueueThatDoesNotMove) {
  const std::string dir = test_support::scratchDir("file-sink-held-");
  const std::string path = dir + "/held.ndjson";
  auto queue = std::make_shared<platform::SerialQueue>("file-sink-test.held");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Bounded too, so that an unbounded flush ends the test (failing) instead
  // of hanging it.
  queue->async([released] { released.wait_for(std::chrono::seconds(60)); });
  FileSink sink(path, 1 << 20, 2, queue);
  sink.write("written once the queue moves");
  EXPECT_FALSE(sink.flush(std::chrono::milliseconds(50)));
  EXPECT_FALSE(fs::exists(path));
  release.set_value();
  EXPECT_TRUE(sink.flush(std::chrono::seconds(60)));
  EXPECT_EQ(readFile(path), "written once the queue moves\n");
}

namespace {

// How many times `said` holds `line`.
std::size_t timesSaid(const std::string& said, const std::string& line) {
  std::size_t n = 0;
  for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++n;
  return n;
}

}  // namespace

// A log file that cannot be opened loses every line: that is said once on
// standard error (the log cannot carry it) with the cause, however many lines
// are lost; a line gets through once it can be opened.
TEST(FileSink, ALogThatCannotBeOpenedIsSaidOnce) {
  enum class Block { folderIsAFile, folderMissing, folderReadOnly };
  const struct {
    const char* label;
    Block block;
    const char* cause;
  } cases[] = {
      {"a file where the folder should be", Block::folderIsAFile, "Not a directory"},
      {"no folder", Block::folderMissing, "No such file or directory"},
      {"a read-only folder", Block::folderReadOnly, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.block == Block::folderReadOnly && ::geteuid() == 0) {
      // Root writes into any folder; the other cases fail the open for root too.
      std::cerr << "case skipped: running as root, a read-only folder does not stop the write\n";
      continue;
    }
    const std::string dir = test_support::scratchDir("file-sink-lost-");
    const std::string folder = dir + "/logs";
    const std::string path = folder + "/murla.ndjson";
    switch (c.block) {
      case Block::folderIsAFile: test_support::writeFile(folder, "not a folder"); break;
      case Block::folderMissing: break;
      case Block::folderReadOnly: ASSERT_EQ(::mkdir(folder.c_str(), 0500), 0); break;
    }
    ::testing::internal::CaptureStderr();
    {
      FileSink sink(path, 1 << 20, 2);
      for (int i = 0; i < 3; ++i) sink.write("lost line " + std::to_string(i));
      sink.flush();
      if (c.block == Block::folderIsAFile) ::unlink(folder.c_str());
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
      sink.write("written");
      sink.flush();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), "written\n");
    const std::string anyCause = "murla: the log file " + path + " cannot be opened (";
    EXPECT_EQ(timesSaid(said, anyCause), 1u) << said;
    EXPECT_NE(said.find(anyCause + c.cause + ")"), std::string::npos) << said;
    fs::remove_all(dir);
  }
}

// A full disk (here a file size limit) loses the lines that do not fit:
// said once, with the cause, not once per line; and anew when lines are lost
// again after one got through.
TEST(FileSink, AFullLogIsSaidOncePerRunOfLostLines) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads in a forked child";
#endif
  const std::string dir = test_support::scratchDir("file-sink-full-");
  const std::string path = dir + "/full.ndjson";
  // The limit holds for the captured standard error too: room for the lines
  // said, none for a log line more.
  constexpr rlim_t kLimit = 4096;
  ::testing::internal::CaptureStderr();
  const int status = test_support::runWithFileSizeLimit(kLimit, [&] {
    FileSink sink(path, 1 << 20, 2);
    sink.write(std::string(kLimit - 101, 'a'));  // room left for one line of 99
    for (int i = 0; i < 5; ++i) sink.write(std::string(200, 'b'));  // no room for any
    sink.write(std::string(99, 'c'));  // fits: the file is full
    for (int i = 0; i < 5; ++i) sink.write(std::string(200, 'd'));  // no room again
    sink.flush();
    return readFile(path) == std::string(kLimit - 101, 'a') + "\n" + std::string(99, 'c') + "\n" ? 0 : 3;
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0) << "3: the file holds other than the lines that fit";
  EXPECT_EQ(timesSaid(said, "murla: the log file " + path + " cannot be written ("), 2u) << said;
  fs::remove_all(dir);
}
