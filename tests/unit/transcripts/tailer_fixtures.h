#pragma once
// What the session tailer's tests share: scratch transcript paths, Claude
// Code assistant lines, and appends made as an agent makes them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace murla::transcripts::tailer_fixtures {

// A fresh path in the scratch temporary folder; nothing is created.
inline std::string scratchPath(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  static int counter = 0;
  return std::string(tmp ? tmp : "/tmp") + "/" + name + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter) + ".jsonl";
}

// One assistant record with `id` as its message id, line feed included.
inline std::string line(const std::string& id, const std::string& text = "some reply text") {
  return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":")" + text +
         R"("}]}})" + "\n";
}

// Replaces the file in place (same inode when it exists).
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One write() of the whole text, as an agent appends a record.
inline void appendFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace murla::transcripts::tailer_fixtures
