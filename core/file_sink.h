#pragma once
// Appends log lines to a file on its own serial queue and rotates the file by
// size into <path>.1 … <path>.<keepCount>. A line reaches the file whole or
// not at all: a write cut short (full disk, size limit) is taken back, so no
// fragment runs into the next line. Only a regular file is written: anything
// else at the path (a FIFO, a device) is someone else's, is never opened in a
// way that could wait, and is said once on standard error and in the system
// log; the lines then go to the system log only. So is a file that cannot be
// opened or written (a folder missing, read-only or full): said once, and
// anew after a line reached the file again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace murla::platform { class SerialQueue; }

namespace murla {

class FileSink {
 public:
  static constexpr std::int64_t kDefaultMaxBytes = 10 * 1024 * 1024;
  static constexpr int kDefaultKeepCount = 5;
  // How long flush() waits for the lines before it: a hung file system must
  // not hold the caller, above all the exit that flushes the log.
  static constexpr std::chrono::milliseconds kFlushLimit{1500};

  explicit FileSink(std::string filePath, std::int64_t maxBytes = kDefaultMaxBytes,
                    int keepCount = kDefaultKeepCount);
  // The same on a queue the caller made (a test holds it to stand for a
  // file system that does not answer).
  FileSink(std::string filePath, std::int64_t maxBytes, int keepCount, std::shared_ptr<platform::SerialQueue> queue);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // The application's sink: <logs folder>/murla.ndjson, creating the folder.
  // Nothing when there is no logs folder.
  static std::shared_ptr<FileSink> defaultSink();

  const std::string& filePath() const { return filePath_; }
  std::int64_t maxBytes() const { return maxBytes_; }
  int keepCount() const { return keepCount_; }

  // Queues one line (without its line feed) and returns at once.
  void write(std::string line);
  // Blocks until the lines queued so far have reached the file, or `limit`
  // has passed: true when they have. From the sink's own queue it returns
  // false at once (it would wait for itself).
  bool flush(std::chrono::milliseconds limit = kFlushLimit);

 private:
  struct State;
  static void writeLine(State& state, const std::string& line);
  // Appends the line in one write; on a short write removes what reached the
  // file. True only when the whole line is there; else `error` says why.
  static bool appendWhole(State& state, const std::string& bytes, int& error);

  const std::string filePath_;
  const std::int64_t maxBytes_;
  const int keepCount_;
  std::shared_ptr<State> state_;
  std::shared_ptr<platform::SerialQueue> queue_;
};

}  // namespace murla
