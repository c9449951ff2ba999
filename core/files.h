#pragma once
// The file toolkit: an owning descriptor, whole-file and range reads, and the
// replace-by-rename write. Every descriptor it opens is close-on-exec, so no
// child the service starts inherits one.
//
// Failures come back as a Status or Result (core/status.h).

#include "core/status.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace murla::files {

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

// open(2) with O_CLOEXEC added to `flags`; retries when interrupted. A file
// this call creates (O_CREAT) gets exactly `mode`, whatever the process's
// umask (under a umask of 000 a plain open would leave it writable by
// anyone); a file that was already there keeps its permissions.
Result<Fd> open(const std::string& path, int flags, mode_t mode = 0600);

// Opens refused for want of descriptors (EMFILE, ENFILE) are counted per
// thread: a watch made before some reading tells whether the reading met
// one, so that a read that found nothing for that reason is tried again
// later instead of being taken for "nothing there". Opens made outside this
// toolkit count when their caller passes the errno to noteOpenFailure().
class ShortageWatch {
 public:
  ShortageWatch();
  // Whether an open on this thread ran out of descriptors since the watch
  // was made.
  bool hit() const;

 private:
  std::uint64_t start_;
};
void noteOpenFailure(int error);

// Creates the folder `path` and each missing folder above it, every one of
// them with exactly `mode` whatever the umask; folders already there keep
// their permissions. ENOTDIR when something other than a folder (links to
// folders count as folders) stands on the way.
Status makeFolders(const std::string& path, mode_t mode = 0700);
// makeFolders() of the folder that holds `path`.
Status makeParentFolders(const std::string& path, mode_t mode = 0700);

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

// Files written by other programs (transcripts, caches): opened without
// waiting (a FIFO or a device never blocks the caller) and refused with
// EINVAL, "not a regular file", unless what stands at the path, links
// followed, is a regular file.
Result<Fd> openRegular(const std::string& path);
// The same with open(2)'s `flags` and `mode` (O_NONBLOCK and O_NOCTTY
// added): for a file this program appends to that others can replace, a
// log. With O_CREAT a missing file is made; a FIFO put there meanwhile
// without a reader is refused the same way (open's ENXIO).
Result<Fd> openRegular(const std::string& path, int flags, mode_t mode);
Result<std::string> readRegular(const std::string& path);
// readRegular() of a file that must hold no more than `maxBytes`: one that
// holds more is refused with EFBIG, "<path>: larger than <maxBytes> bytes",
// told by its size before anything is read and by the read itself should it
// grow meanwhile. Never holds more than `maxBytes` and one buffer.
Result<std::string> readRegular(const std::string& path, std::size_t maxBytes);
Result<std::string> readRegularRange(const std::string& path, std::uint64_t offset, std::size_t length);

// How a replace-by-rename write survives a crash of the machine.
enum class Sync {
  None,           // readers see old or new; after a power cut either may be lost
  File,           // the new bytes are on disk before the rename
  FileAndFolder,  // and the rename itself is on disk when the call returns
};

struct WriteOptions {
  mode_t mode = 0600;  // the new file's mode, exactly (the umask does not apply)
  Sync sync = Sync::File;
};

// Replaces `path` with `bytes`: writes a new temporary file of a unique name
// beside it ("<path>.tmp.<pid>.<n>", created exclusively, never through a
// link), syncs it as asked and renames it over `path`. Readers see the old
// file or the new one, never a part. On any failure the temporary file is
// removed and `path` is left as it was.
Status writeAtomically(const std::string& path, std::string_view bytes, const WriteOptions& options = {});

// Removes the temporary files that writeAtomically(path, …) calls left when
// their process was killed mid-write: regular files of this user named
// exactly "<path>.tmp.<pid>.<n>" whose pid names no running process. A live
// writer's file (this process's included), a link, a folder and every other
// name stay. Returns how many were removed.
std::size_t removeTemporariesOfDeadWriters(const std::string& path);

// Makes room for a new `path` while keeping the last `keep` ones: moves
// "<path>.<keep-1>" to "<path>.<keep>" (the one there dropped), and so on
// down to `path` itself to "<path>.1". A folder at any of the names is
// someone else's and stays; a step that fails is passed over.
void shiftNumbered(const std::string& path, int keep);

// Creates `path` exclusively (EEXIST when anything, a link included, is
// there), writes `bytes` and syncs them. A file it made but could not fill is
// removed again.
Status createNew(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Copies the regular file `from` into a new file `to`, created exclusively
// and never through a link (EEXIST when anything is there). A source that is
// not a regular file (a pipe, a device, a folder) fails with EINVAL before
// anything is read, so a stray path cannot block the caller. Memory use does
// not depend on the file's size. A copy that fails part-way is removed.
Status copyToNew(const std::string& from, const std::string& to, mode_t mode = 0600);

// A file without a name in `folder`, open for reading and writing, that only
// this process can reach: it goes when its descriptor closes, however the
// process ends, so nothing of it is ever left behind. Where the file system
// cannot make one without a name, it is made under a fresh name that is
// removed at once.
Result<Fd> openUnnamed(const std::string& folder);

}  // namespace murla::files
