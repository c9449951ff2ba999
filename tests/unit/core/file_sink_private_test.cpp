// The files that hold conversation text are this user's alone: the log and
// its folder (0600 in 0700), also when an earlier version left them open to
// others, and the session index's cache (search/session_meta.cpp).
#include "core/file_sink.h"
#include "platform/paths.h"
#include "search/session_meta.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace murla {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

TEST(PrivateFiles, TheLogAndItsFolderAreThisUsersAlone) {
  const std::string dir = *platform::logsDir();
  test_support::writeFile(dir + "/murla.ndjson.2", "{}\n");
  ::chmod((dir + "/murla.ndjson.2").c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  auto sink = FileSink::defaultSink();
  ASSERT_TRUE(sink);
  sink->write("{\"msg\":\"private\"}");
  sink->flush();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(sink->filePath()), 0600u);
  EXPECT_EQ(modeOf(dir + "/murla.ndjson.2"), 0600u);

  // A log file an earlier version made 0644 is made private when opened.
  const std::string other = test_support::freshFolder("private-log") + "/old.ndjson";
  test_support::writeFile(other, "{}\n");
  ::chmod(other.c_str(), 0644);
  FileSink reopened(other);
  reopened.write("{}");
  reopened.flush();
  EXPECT_EQ(modeOf(other), 0600u);
}

TEST(PrivateFiles, TheSessionCacheAndItsFolderAreThisUsersAlone) {
  const std::string dir = test_support::freshFolder("private-cache") + "/Murla";
  search::SessionIndexStore store(dir);
  search::IndexFile file;
  search::SessionRecord r;
  r.id = "s";
  r.path = "/p/s.jsonl";
  r.firstUserPrompt = "a prompt that is nobody else's business";
  r.source = "claude-code";
  file.sessions.push_back(r);
  ASSERT_TRUE(store.save(file));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(store.cachePath()), 0600u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(store.save(file));
  EXPECT_EQ(modeOf(dir), 0700u);
  ASSERT_TRUE(store.load());
}

}  // namespace
}  // namespace murla
