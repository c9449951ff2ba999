#pragma once
// What the agents' reader tests share: scratch files written in place as the
// agents write them, reads that move a cursor, the Cline-shaped records, and
// what the log said of a transcript.
#include "core/file_sink.h"
#include "core/log.h"
#include "transcripts/model.h"
#include "transcripts/session_history.h"
#include "tests/unit/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace murla::transcripts {

// Readable offsets in failure messages.
inline void PrintTo(const TailOffset& offset, std::ostream* os) { *os << offset.description(); }

namespace reader_test {

inline std::string scratch(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  static int counter = 0;
  return std::string(tmp ? tmp : "/tmp") + "/readers-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter) + "-" + name;
}

// A fresh scratch path for a transcript: `name`, made unique, with ".jsonl".
inline std::string scratchJsonl(const std::string& name) { return scratch(name + ".jsonl"); }

// Writes in place (same inode, not by rename), as the agents do.
inline void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void add(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

inline void setMtimeMs(const std::string& path, std::int64_t ms) {
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads from `offset`, moves it, and returns the messages with their texts.
inline std::vector<HistoryMessage> readOn(const LiveTailReader& reader, const std::string& path, TailOffset& offset) {
  const auto read = reader.readSince(path, offset);
  offset = offset.advanced(read.newOffset);
  std::vector<HistoryMessage> messages;
  for (const auto& record : read.records) {
    if (auto message = reader.parser().parse(record)) messages.push_back(*message);
  }
  return messages;
}

inline std::vector<std::string> textsOf(const std::vector<HistoryMessage>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.text);
  return texts;
}

// How many lines the log gained since `from` (bytes) that say `msg` about
// `path`.
inline std::size_t toldAbout(const std::string& msg, const std::string& path, std::size_t from) {
  const auto sink = Log::shared()->fileSink();
  sink->flush();
  std::size_t told = 0;
  std::istringstream added(test_support::readFile(sink->filePath()).substr(from));
  for (std::string l; std::getline(added, l);)
    if (l.find(msg) != std::string::npos && l.find(path) != std::string::npos) ++told;
  return told;
}

inline std::string fixture(const std::string& relative) {
  return std::string(MURLA_SOURCE_DIR) + "/tasks/fixtures/harness/" + relative;
}

inline const std::string kC1 = R"({"role":"user","content":"go"})";
inline const std::string kC2 = R"({"role":"assistant","content":"Two.","ts":2})";
inline const std::string kC3 = R"({"role":"assistant","content":"Three.","ts":3})";
inline const std::string kC4 = R"({"role":"assistant","content":"Four.","ts":4})";
inline const std::string kC5 = R"({"role":"assistant","content":"Five.","ts":5})";

inline std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

}  // namespace reader_test
}  // namespace murla::transcripts
