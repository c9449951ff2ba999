#include "core/files.h"

#include "core/ids.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

namespace murla::files {

namespace {

std::string folderOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// Makes a rename in `folder` durable. Some file systems refuse to sync a
// folder; the rename has happened either way, so nothing is reported.
void syncFolder(const std::string& folder) {
  auto dir = open(folder, O_RDONLY | O_DIRECTORY);
  if (dir) ::fsync(dir->get());
}

Status syncFile(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return Status::fromErrno(errno, "fsync", path);
  return {};
}

std::string temporaryName(const std::string& path, unsigned long long n) {
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n);
}

}  // namespace

void Fd::reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::close(std::string_view path) {
  if (fd_ < 0) return {};
  const int rc = ::close(release());
  if (rc != 0 && errno != EINTR) return Status::fromErrno(errno, "close", path);
  return {};
}

namespace {

thread_local std::uint64_t shortagesMet = 0;

}  // namespace

ShortageWatch::ShortageWatch() : start_(shortagesMet) {}

bool ShortageWatch::hit() const { return shortagesMet != start_; }

void noteOpenFailure(int error) {
  if (error == EMFILE || error == ENFILE) ++shortagesMet;
}

namespace {

Result<Fd> openOnce(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    noteOpenFailure(error);
    return Status::fromErrno(error, "open", path);
  }
  return Fd(fd);
}

// The umask only takes bits away: set what was asked for. A file system
// without modes (a FAT stick) refuses, and the file is still usable.
void setMode(const Fd& made, mode_t mode) { (void)::fchmod(made.get(), mode & 07777); }

}  // namespace

Result<Fd> open(const std::string& path, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0) return openOnce(path, flags, mode);
  if ((flags & O_EXCL) != 0) {
    auto made = openOnce(path, flags, mode);
    if (made) setMode(*made, mode);
    return made;
  }
  // Whether the file was made here is only known when it is made
  // exclusively; one that is there is opened as it is. A file removed in
  // between is made on the next turn.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto made = openOnce(path, flags | O_EXCL, mode);
    if (made) setMode(*made, mode);
    if (made || made.code() != EEXIST) return made;
    auto there = openOnce(path, flags & ~O_CREAT, mode);
    if (there || there.code() != ENOENT) return there;
  }
  // A link to nowhere: as open(2) itself does it.
  return openOnce(path, flags, mode);
}

Status makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::failure(ENOENT, "make a folder: no path");
  struct stat whole {};
  if (::stat(path.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) return {};
  // Each prefix ending before a "/" (and the whole path), from the top down.
  std::size_t end = path.find_first_not_of('/');
  while (end != std::string::npos) {
    end = path.find('/', end);
    const std::string folder = path.substr(0, end);
    if (::mkdir(folder.c_str(), mode & 07777) == 0) {
      (void)::chmod(folder.c_str(), mode & 07777);
    } else if (errno == EEXIST) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) return Status::fromErrno(errno, "stat", folder);
      if (!S_ISDIR(st.st_mode)) return Status::failure(ENOTDIR, folder + ": not a folder");
    } else {
      return Status::fromErrno(errno, "mkdir", folder);
    }
    if (end != std::string::npos) end = path.find_first_not_of('/', end);
  }
  return {};
}

Status makeParentFolders(const std::string& path, mode_t mode) { return makeFolders(folderOf(path), mode); }

Status writeAll(int fd, std::string_view bytes, std::string_view path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(errno, "write", path);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Reads up to `length` bytes or to the end. With an offset it reads by
// position and leaves the descriptor's own offset alone; without one it reads
// from that offset, which also serves pipes and /proc files.
Result<std::string> readUpTo(int fd, std::optional<std::uint64_t> offset, std::size_t length, std::string_view path) {
  std::string out;
  char buffer[16384];
  while (out.size() < length) {
    const std::size_t want = std::min(sizeof buffer, length - out.size());
    const ssize_t n = offset ? ::pread(fd, buffer, want, static_cast<off_t>(*offset + out.size()))
                             : ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> readRange(int fd, std::uint64_t offset, std::size_t length, std::string_view path) {
  return readUpTo(fd, offset, length, path);
}

Result<std::string> readRange(const std::string& path, std::uint64_t offset, std::size_t length) {
  auto fd = open(path, O_RDONLY);
  if (!fd) return fd.status();
  return readUpTo(fd->get(), offset, length, path);
}

Result<Fd> openRegular(const std::string& path) { return openRegular(path, O_RDONLY, 0); }

void shiftNumbered(const std::string& path, int keep) {
  if (keep < 1) return;
  const auto numbered = [&](int i) { return path + "." + std::to_string(i); };
  const auto movable = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  if (movable(numbered(keep))) ::unlink(numbered(keep).c_str());
  for (int i = keep - 1; i >= 1; --i) {
    if (movable(numbered(i))) ::rename(numbered(i).c_str(), numbered(i + 1).c_str());
  }
  if (movable(path)) ::rename(path.c_str(), numbered(1).c_str());
}

Result<Fd> openRegular(const std::string& path, int flags, mode_t mode) {
  auto notRegular = [&] { return Status::failure(EINVAL, path + ": not a regular file"); };
  // Asked first, so that nothing else is even opened (opening some devices
  // has effects of its own); asked again of what was opened, in case the
  // path changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return notRegular();
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return Status::fromErrno(errno, "stat", path);
  }
  auto fd = open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return fd.code() == ENXIO ? notRegular() : fd.status();
  if (::fstat(fd->get(), &st) != 0) return Status::fromErrno(errno, "fstat", path);
  if (!S_ISREG(st.st_mode)) return notRegular();
  return fd;
}

Result<std::string> readRegular(const std::string& path) {
  auto fd = openRegular(path);
  if (!fd) return fd.status();
  return readUpTo(fd->get(), std::nullopt, std::string().max_size(), path);
}

Result<std::string> readRegular(const std::string& path, std::size_t maxBytes) {
  auto tooLarge = [&] {
    return Status::failure(EFBIG, path + ": larger than " + std::to_string(maxBytes) + " bytes");
  };
  auto fd = openRegular(path);
  if (!fd) return fd.status();
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge();
  const std::size_t want = maxBytes == std::string().max_size() ? maxBytes : maxBytes + 1;
  auto bytes = readUpTo(fd->get(), std::nullopt, want, path);
  if (bytes && bytes->size() > maxBytes) return tooLarge();
  return bytes;
}

Result<std::string> readRegularRange(const std::string& path, std::uint64_t offset, std::size_t length) {
  auto fd = openRegular(path);
  if (!fd) return fd.status();
  return readUpTo(fd->get(), offset, length, path);
}

Result<std::string> readAll(const std::string& path) {
  auto fd = open(path, O_RDONLY);
  if (!fd) return fd.status();
  return readUpTo(fd->get(), std::nullopt, std::string().max_size(), path);
}

std::optional<std::string> read(const std::string& path) {
  auto bytes = readAll(path);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

Status createNew(const std::string& path, std::string_view bytes, mode_t mode) {
  auto fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return fd.status();
  Status s = writeAll(fd->get(), bytes, path);
  if (s) s = syncFile(fd->get(), path);
  if (s) s = fd->close(path);
  if (!s) ::unlink(path.c_str());  // created exclusively above: ours to remove
  return s;
}

Status writeAtomically(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  static std::atomic<unsigned long long> counter{0};
  std::string tmp;
  Result<Fd> fd = Status::failure(EEXIST, "");
  // A name left by an earlier process with our pid is skipped, never reused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temporaryName(path, counter.fetch_add(1));
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
    if (fd || fd.code() != EEXIST) break;
  }
  if (!fd) return fd.status();

  Status s = writeAll(fd->get(), bytes, tmp);
  if (s && options.sync != Sync::None) s = syncFile(fd->get(), tmp);
  if (s) s = fd->close(tmp);
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Status::fromErrno(errno, "rename", tmp);
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (options.sync == Sync::FileAndFolder) syncFolder(folderOf(path));
  return {};
}

namespace {

// The pid in a name "<prefix><pid>.<n>" (both decimal, nothing else after the
// prefix), or nothing when the name has another shape.
std::optional<pid_t> writerOfTemporary(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid = name.substr(0, dot), n = name.substr(dot + 1);
  if (!digits(pid) || pid.size() > 10 || !digits(n)) return std::nullopt;
  long long value = 0;
  for (char c : pid) value = value * 10 + (c - '0');
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

std::size_t removeTemporariesOfDeadWriters(const std::string& path) {
  const std::string folder = folderOf(path);
  const std::string prefix = std::filesystem::path(path).filename().string() + ".tmp.";
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error), end;
  std::size_t removed = 0;
  for (; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const auto pid = writerOfTemporary(name, prefix);
    if (!pid || *pid == ::getpid()) continue;
    // A pid that names a process, ours or another user's (EPERM), may be a
    // writer still at work.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    const std::string full = folder + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (::unlink(full.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// Moves every remaining byte from `in` to `out`: in the kernel where it can,
// else through a fixed buffer.
Status copyBytes(int in, int out, std::string_view from, std::string_view to) {
  bool kernelCopy = true;
  for (;;) {
    if (kernelCopy) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 20, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // Not offered between these two files: copy through user space.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return Status::fromErrno(errno, "copy", to);
      }
      kernelCopy = false;
    }
    char buffer[64 * 1024];
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(errno, "read", from);
    }
    if (Status s = writeAll(out, std::string_view(buffer, static_cast<std::size_t>(n)), to); !s) return s;
  }
}

}  // namespace

Status copyToNew(const std::string& from, const std::string& to, mode_t mode) {
  // Opening without waiting: a named pipe would otherwise block here until a
  // writer came.
  auto in = open(from, O_RDONLY | O_NONBLOCK);
  if (!in) return in.status();
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return Status::fromErrno(errno, "stat", from);
  if (!S_ISREG(st.st_mode)) return Status::failure(EINVAL, "copy " + from + ": not a regular file");
  auto out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!out) return out.status();
  Status s = copyBytes(in->get(), out->get(), from, to);
  if (s) s = out->close(to);
  if (!s) ::unlink(to.c_str());  // created exclusively above: ours to remove
  return s;
}

Result<Fd> openUnnamed(const std::string& folder) {
  auto unnamed = openOnce(folder, O_TMPFILE | O_RDWR, 0600);
  if (unnamed) setMode(*unnamed, 0600);
  if (unnamed || (unnamed.code() != EOPNOTSUPP && unnamed.code() != EISDIR && unnamed.code() != EINVAL)) {
    return unnamed;
  }
  const std::string path = folder + "/.unnamed-" + ids::uuid();
  auto named = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (named && ::unlink(path.c_str()) != 0) return Status::fromErrno(errno, "remove", path);
  return named;
}

}  // namespace murla::files
