#pragma once
// The file toolkit: an owning descriptor, whole-file and range reads, and the
// replace-by-rename write. Every descriptor it opens is close-on-exec, so no
// child the service starts inherits one.
//
// Error convention of the logic code (core and the folders above it):
//  - An operation that can fail, where the caller acts on or reports why,
//    returns a `files::Status` (or a `files::Result<T>` carrying a value): an
//    errno-style code, 0 for success, and a readable message that names the
//    step and the path ("rename /x/state.json.tmp.12.0: Permission denied").
//  - `std::optional` only where no caller cares why something is missing.
//  - Exceptions do not cross a module's public functions, except the few
//    typed errors a header documents (StateLockError); a library exception
//    is caught where it arises and turned into one of the above.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace murla::files {

// Success, or an errno value and a message naming the path.
class Status {
 public:
  Status() = default;
  static Status failure(int code, std::string message);
  // "<step> <path>: <strerror(code)>"
  static Status fromErrno(int code, std::string_view step, std::string_view path);

  bool ok() const { return code_ == 0; }
  explicit operator bool() const { return ok(); }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_ = 0;
  std::string message_;
};

// A value, or the Status that says why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // A success without a value would be a bug: it reads as a failure.
  Result(Status failure)  // NOLINT: implicit on purpose
      : status_(failure.ok() ? Status::failure(EINVAL, "no value") : std::move(failure)) {}

  bool ok() const { return status_.ok(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  int code() const { return status_.code(); }
  const std::string& message() const { return status_.message(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

// Owns one file descriptor and closes it when destroyed. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports what close() said; `path` only names the file in
  // the message.
  Status close(std::string_view path = {});

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added to `flags`; retries when interrupted.
Result<Fd> open(const std::string& path, int flags, mode_t mode = 0666);

// Writes all of `bytes` at the descriptor's offset, retrying short writes
// and interruptions. `path` only names the file in a failure's message.
Status writeAll(int fd, std::string_view bytes, std::string_view path = {});

// The whole file (ENOENT when it does not exist).
Result<std::string> readAll(const std::string& path);
// The file's bytes, or nothing when it cannot be read for any reason.
std::optional<std::string> read(const std::string& path);

// Up to `length` bytes from `offset`; fewer at the end of the file and none
// at or past it (not a failure). The descriptor's own offset is untouched.
Result<std::string> readRange(int fd, std::uint64_t offset, std::size_t length,
                              std::string_view path = {});
Result<std::string> readRange(const std::string& path, std::uint64_t offset, std::size_t length);

// How a replace-by-rename write survives a crash of the machine.
enum class Sync {
  None,           // readers see old or new; after a power cut either may be lost
  File,           // the new bytes are on disk before the rename
  FileAndFolder,  // and the rename itself is on disk when the call returns
};

struct WriteOptions {
  mode_t mode = 0644;  // creation mode (the umask applies)
  Sync sync = Sync::File;
};

// Replaces `path` with `bytes`: writes a new temporary file of a unique name
// beside it ("<path>.tmp.<pid>.<n>", created exclusively, never through a
// link), syncs it as asked and renames it over `path`. Readers see the old
// file or the new one, never a part. On any failure the temporary file is
// removed and `path` is left as it was.
Status writeAtomically(const std::string& path, std::string_view bytes, const WriteOptions& options = {});

// Creates `path` exclusively (EEXIST when anything, a link included, is
// there), writes `bytes` and syncs them. A file it made but could not fill is
// removed again.
Status createNew(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// Copies the regular file `from` into a new file `to`, created exclusively
// and never through a link (EEXIST when anything is there). A source that is
// not a regular file (a pipe, a device, a folder) fails with EINVAL before
// anything is read, so a stray path cannot block the caller. Memory use does
// not depend on the file's size. A copy that fails part-way is removed.
Status copyToNew(const std::string& from, const std::string& to, mode_t mode = 0644);

}  // namespace murla::files
