// Every road that reads an agent's files, forward and backward, with a FIFO
// (or a device) standing where a transcript or a message file should be: the
// read ends at once, delivers what the regular files hold and nothing else.
// Before the readers opened their files non-blocking and regular-only, each
// of these waited for a writer that never came.
#include "core/files.h"
#include "search/summarizer.h"
#include "transcripts/agents.h"
#include "transcripts/opencode.h"
#include "transcripts/reader_registry.h"
#include "transcripts/session_history.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace murla::transcripts {
namespace {

using namespace std::chrono_literals;

// Runs `read` on a thread of its own; true when it ended within the wait.
// A read stuck on the FIFO is released by a writer that opens and closes it,
// so that a failing case still ends.
bool endsWithoutAWriter(const std::string& fifo, const std::function<void()>& read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(5s) == std::future_status::ready) return true;
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  done.wait();
  return false;
}

void makeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

TEST(RegularFilesOnly, AFifoInPlaceOfATranscriptIsNeverWaitedOn) {
  const std::string folder = test_support::freshFolder("regular-only");
  struct Case {
    const char* agent;
    const char* name;
  };
  const Case cases[] = {{"claude-code", "s.jsonl"}, {"codex", "rollout.jsonl"}, {"pi", "p.jsonl"},
                        {"gemini", "session.json"}, {"gemini", "lines.jsonl"}, {"cline", "api.json"},
                        {"aider", ".aider.chat.history.md"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.name);
    const std::string path = folder + "/" + c.agent + "-" + c.name;
    makeFifo(path);
    const auto reader = LiveTailReaderRegistry::reader(c.agent);
    ASSERT_TRUE(reader);
    TailRead read{{}, TailOffset::byte(0)};
    EXPECT_TRUE(endsWithoutAWriter(path, [&] {
      (void)reader->initialOffset(path);
      read = reader->readSince(path, TailOffset::byte(0));
    }));
    EXPECT_TRUE(read.records.empty());
    if (hasBackwardReader(*historySourceFromId(c.agent))) {
      EXPECT_TRUE(endsWithoutAWriter(path, [&] {
        SessionHistory history(path, *historySourceFromId(c.agent), 65'536);
        (void)history.loadOlder(1);
      }));
    }
    if (std::string(c.name).ends_with(".jsonl")) {
      EXPECT_TRUE(endsWithoutAWriter(path, [&] { (void)search::Summarizer::summarize(path); }));
    }
  }
}

TEST(RegularFilesOnly, AFifoNamedLikeAnOpenCodeMessageIsPassedOver) {
  const std::string folder = test_support::freshFolder("regular-only-opencode/message/ses_1");
  test_support::writeFile(folder + "/msg_a.json", R"({"id":"msg_a","role":"assistant","content":"Spoken."})");
  makeFifo(folder + "/msg_b.json");
  const OpenCodeReader reader;
  TailRead read{{}, TailOffset::byte(0)};
  EXPECT_TRUE(endsWithoutAWriter(folder + "/msg_b.json", [&] {
    (void)reader.initialOffset(folder);
    read = reader.readSince(folder, TailOffset::unixMs(0));
  }));
  ASSERT_EQ(read.records.size(), 1u);
  const auto message = reader.parser().parse(read.records[0]);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "Spoken.");
}

TEST(RegularFilesOnly, ReadsRefuseWhatIsNotARegularFileAndSayWhy) {
  const std::string folder = test_support::freshFolder("regular-only-files");
  const std::string fifo = folder + "/pipe";
  makeFifo(fifo);
  const struct {
    const char* what;
    std::string path;
    int code;
  } cases[] = {{"a FIFO", fifo, EINVAL}, {"a device", "/dev/null", EINVAL}, {"a folder", folder, EINVAL},
               {"nothing", folder + "/none", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> read = Status::failure(ECANCELED, "not run");
    EXPECT_TRUE(endsWithoutAWriter(fifo, [&] { read = files::readRegular(c.path); }));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.code(), c.code);
    if (c.code == EINVAL) {
      EXPECT_NE(read.status().message().find("not a regular file"), std::string::npos);
    }
  }
  test_support::writeFile(folder + "/file", "bytes");
  EXPECT_EQ(files::readRegular(folder + "/file").value(), "bytes");
  EXPECT_EQ(files::readRegularRange(folder + "/file", 1, 3).value(), "yte");
}

}  // namespace
}  // namespace murla::transcripts
