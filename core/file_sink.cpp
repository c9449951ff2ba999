#include "core/file_sink.h"

#include "platform/dispatch.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace murla {

// Everything the queued work touches; the queue holds it only weakly so that
// lines still queued when the sink goes away are dropped.
struct FileSink::State {
  std::string filePath;
  std::int64_t maxBytes = 0;
  int keepCount = 0;
  int fd = -1;
  std::int64_t currentBytes = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

FileSink::FileSink(std::string filePath, std::int64_t maxBytes, int keepCount)
    : filePath_(std::move(filePath)),
      maxBytes_(maxBytes),
      keepCount_(keepCount),
      state_(std::make_shared<State>()),
      queue_(std::make_unique<platform::SerialQueue>("dev.murla.filesink")) {
  state_->filePath = filePath_;
  state_->maxBytes = maxBytes_;
  state_->keepCount = keepCount_;
}

FileSink::~FileSink() {
  state_.reset();  // queued lines now find no sink and are dropped
  queue_.reset();
}

std::shared_ptr<FileSink> FileSink::defaultSink() {
  auto dir = platform::logsDir();
  if (!dir) return nullptr;
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  return std::make_shared<FileSink>(*dir + "/murla.ndjson", kDefaultMaxBytes, kDefaultKeepCount);
}

void FileSink::write(std::string line) {
  std::weak_ptr<State> weak = state_;
  queue_->async([weak, line = std::move(line)] {
    if (auto state = weak.lock()) writeLine(*state, line);
  });
}

void FileSink::flush() {
  queue_->sync([] {});
}

void FileSink::writeLine(State& s, const std::string& line) {
  if (s.fd < 0) {
    struct stat st;
    bool exists = ::stat(s.filePath.c_str(), &st) == 0;
    s.fd = ::open(s.filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (s.fd < 0) return;  // folder missing or not writable: drop the line
    s.currentBytes = exists ? static_cast<std::int64_t>(st.st_size) : 0;
  }

  std::string bytes = line;
  bytes += '\n';
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(s.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk drops the line; the next line tries again
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  s.currentBytes += static_cast<std::int64_t>(bytes.size());

  if (s.currentBytes < s.maxBytes) return;

  // Rotate: a failure of any step is ignored and the next step runs.
  ::close(s.fd);
  s.fd = -1;
  auto numbered = [&](int i) { return s.filePath + "." + std::to_string(i); };
  ::unlink(numbered(s.keepCount).c_str());
  for (int i = s.keepCount - 1; i >= 1; --i) ::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  ::rename(s.filePath.c_str(), numbered(1).c_str());
  s.currentBytes = 0;
}

}  // namespace murla
