#include "core/file_sink.h"

#include "core/unix_socket.h"

#include "core/files.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace murla {

// Everything the queued work touches; the queue holds it only weakly so that
// lines still queued when the sink goes away are dropped.
struct FileSink::State {
  std::string filePath;
  std::int64_t maxBytes = 0;
  int keepCount = 0;
  files::Fd fd;
  std::int64_t currentBytes = 0;
  // Whether a path that is no regular file has been said.
  bool refusalSaid = false;
  // Whether lines lost to a file that cannot be opened or written have been
  // said since the last one that reached it.
  bool lossSaid = false;
};

FileSink::FileSink(std::string filePath, std::int64_t maxBytes, int keepCount)
    : FileSink(std::move(filePath), maxBytes, keepCount, std::make_shared<platform::SerialQueue>("murla.filesink")) {}

FileSink::FileSink(std::string filePath, std::int64_t maxBytes, int keepCount,
                   std::shared_ptr<platform::SerialQueue> queue)
    : filePath_(std::move(filePath)),
      maxBytes_(maxBytes),
      keepCount_(keepCount),
      state_(std::make_shared<State>()),
      queue_(std::move(queue)) {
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
  // The log quotes what the agents said: for this user's eyes only, files
  // that earlier runs made readable to others included.
  ensurePrivateFolder(*dir);
  const std::string path = *dir + "/murla.ndjson";
  for (int i = 1; i <= kDefaultKeepCount; ++i) ::chmod((path + "." + std::to_string(i)).c_str(), 0600);
  return std::make_shared<FileSink>(path, kDefaultMaxBytes, kDefaultKeepCount);
}

void FileSink::write(std::string line) {
  std::weak_ptr<State> weak = state_;
  queue_->async([weak, line = std::move(line)] {
    if (auto state = weak.lock()) writeLine(*state, line);
  });
}

bool FileSink::flush(std::chrono::milliseconds limit) {
  if (queue_->isCurrent()) return false;
  return queue_->submit([] {}).wait_for(limit) == std::future_status::ready;
}

namespace {

// Said where the user can see it, since the log itself cannot carry it.
void say(const std::string& line) {
  ::syslog(LOG_USER | LOG_WARNING, "%s", line.c_str());
  const std::string withFeed = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, withFeed.data(), withFeed.size());
  (void)ignored;
}

// The path is outside input (it comes from the environment).
std::string shownPath(const std::string& path) { return text::shownForTerminal(path, text::kShownPathCharacters); }

void sayNotRegular(const std::string& path) {
  say("murla: the log file " + shownPath(path) +
      " is not a regular file; it is left as it is, and log lines go to the system log only");
}

// Once until a line reaches the file again: every line after would say it.
void sayLost(bool& said, const std::string& path, const char* what, int error) {
  if (said) return;
  said = true;
  say("murla: the log file " + shownPath(path) + " cannot be " + what + " (" + std::strerror(error) +
      "); log lines go to the system log only until it can");
}

}  // namespace

void FileSink::writeLine(State& s, const std::string& line) {
  if (!s.fd) {
    // Never a blocking open: a FIFO at the path without a reader would hold
    // the queue, and every flush behind it, for good.
    auto opened = files::openRegular(s.filePath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!opened) {
      // A folder missing or not writable drops the line; so does a path that
      // is no regular file, said once. The next line tries again.
      if (opened.code() == EINVAL) {
        if (!s.refusalSaid) sayNotRegular(s.filePath);
        s.refusalSaid = true;
      } else {
        sayLost(s.lossSaid, s.filePath, "opened", opened.code());
      }
      return;
    }
    s.fd = std::move(opened).value();
    struct stat st {};
    s.currentBytes = ::fstat(s.fd.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    // A log file an earlier version left readable to others is made private.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::getuid()) ::fchmod(s.fd.get(), st.st_mode & 0600);
  }

  std::string bytes = line;
  bytes += '\n';
  if (int error = 0; !appendWhole(s, bytes, error)) {
    // A full disk drops the line; the next one tries again.
    sayLost(s.lossSaid, s.filePath, "written", error);
    return;
  }
  s.lossSaid = false;
  s.currentBytes += static_cast<std::int64_t>(bytes.size());

  if (s.currentBytes < s.maxBytes) return;

  // Rotate: a failure of any step is ignored and the next step runs.
  s.fd.reset();
  files::shiftNumbered(s.filePath, s.keepCount);
  s.currentBytes = 0;
}

bool FileSink::appendWhole(State& s, const std::string& bytes, int& error) {
  // One write per line: the kernel places an O_APPEND write whole at the end,
  // so lines of other processes sharing the file never split ours.
  ssize_t n;
  do {
    n = ::write(s.fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(bytes.size())) return true;
  // A write cut short sets no error: the space ran out within the line.
  error = n < 0 ? errno : ENOSPC;
  if (n <= 0) return false;

  // A short write (file size limit, full disk) left a fragment that the next
  // line would glue onto: cut the file back to where the line began. When
  // another process has appended since, its line already follows the
  // fragment and cutting would lose it, so the file is left alone.
  const off_t end = ::lseek(s.fd.get(), 0, SEEK_CUR);
  struct stat st {};
  if (end >= n && ::fstat(s.fd.get(), &st) == 0 && st.st_size == end && ::ftruncate(s.fd.get(), end - n) == 0) {
    s.currentBytes = static_cast<std::int64_t>(end - n);
  }
  return false;
}

}  // namespace murla
