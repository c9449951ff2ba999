#pragma once
// Claude Code transcript lines as the benchmarks of the main queue write
// them: assistant replies, large tool results (source text with what JSON
// escapes in it, as a file the agent read comes back) and whole writes.

#include <unistd.h>

#include <cstddef>
#include <string>

namespace murla::bench {

inline std::string assistantLine(const std::string& id, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + id +
         R"(","timestamp":"2026-05-01T10:00:00.000Z","message":{"role":"assistant","content":[{"type":"text","text":")" +
         text + R"("}]}})" + "\n";
}

// A tool result of about `bytes` bytes.
inline std::string toolResultLine(const std::string& id, std::size_t bytes) {
  const std::string piece =
      R"(    if (!state.ok()) {\n\t\treturn Status::failure(\"could not read \" + path);\n    }\n)";
  std::string content;
  content.reserve(bytes + piece.size());
  while (content.size() < bytes) content += piece;
  return R"({"type":"user","uuid":")" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":")" +
         content + R"("}]}})" + "\n";
}

// Every byte, in as many write() calls as it takes; false on a failed write.
inline bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace murla::bench
