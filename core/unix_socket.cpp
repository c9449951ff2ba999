#include "core/unix_socket.h"

#include "core/check_recorder.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace murla {

namespace {

void stderrLine(const std::string& line) {
  std::string s = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, s.data(), s.size());
  (void)ignored;
}

using Deadline = std::chrono::steady_clock::time_point;

// What is left until `deadline`, at least a microsecond: a zero send time-out
// would mean no time-out at all.
timeval remainingUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  const long long us = std::max<long long>(left.count(), 1);
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

bool past(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// What stands at a path, for a user.
const char* fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file that is not a socket";
}

// The send time-out bounds both a connect that waits for room in the
// listener's backlog and a write that waits for room in its buffer.
bool boundSends(int fd, Deadline deadline) {
  const timeval left = remainingUntil(deadline);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &left, sizeof left) == 0;
}

}  // namespace

bool packSunPath(sockaddr_un& address, const std::string& path) {
  // The limit mirrors the smallest path field among the platforms the
  // companion tool runs on (104 bytes with the NUL), not Linux's 108.
  const std::size_t n = std::strlen(path.c_str()) + 1;
  if (n >= kMaxSocketPathBytes + 2) {
    stderrLine("tts: socket path too long (" + std::to_string(n) + " bytes, max 104): " +
               text::shownForTerminal(path, text::kShownPathCharacters));
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), n);
  return true;
}

int bindUnixSocket(const std::string& path, std::string* why) {
  auto fail = [&](std::string cause, int fd) {
    if (fd >= 0) ::close(fd);
    if (why) *why = std::move(cause);
    return -1;
  };
  // Only a socket is ever removed: a mistyped path must not delete a file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode)) {
      ::unlink(path.c_str());
    } else {
      return fail(std::string(fileKind(st.st_mode)) +
                      " stands at the socket's path and is left as it is: move it away or choose another path",
                  -1);
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("no socket could be made: ") + std::strerror(errno), -1);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (!packSunPath(address, path))
    return fail("the path is longer than " + std::to_string(kMaxSocketPathBytes) + " bytes", fd);
  // bind() creates the file with the umask applied: a restrictive umask for
  // that one call means there is no moment when others may connect. The
  // umask is process-wide; for this instant other threads' new files are
  // merely made stricter.
  const mode_t previous = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(previous);
  if (bound != 0) return fail(std::strerror(bindError), fd);
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 8) != 0) return fail(std::string("listen: ") + std::strerror(errno), fd);
  return fd;
}

bool ensurePrivateFolder(const std::string& dir, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(dir + ": " + std::strerror(errno));
    if (Status made = files::makeFolders(dir); !made) return fail(made.message());
    if (::lstat(dir.c_str(), &st) != 0) return fail(dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(dir + " is not a folder");
  if (st.st_uid != ::getuid()) return fail(dir + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return fail(dir + ": " + std::strerror(errno));
  return true;
}

std::optional<PeerCredentials> peerCredentials(int fd) {
  ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid)};
}

std::optional<unsigned> peerUid(int fd) {
  const auto cred = peerCredentials(fd);
  if (!cred) return std::nullopt;
  return cred->uid;
}

namespace {

// A new socket for a connection to `path`, with the address packed; -1 when
// either cannot be had.
int socketFor(const std::string& path, sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  if (!packSunPath(address, path)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes `fd` keeping errno as it was; -1.
int closeKeepingError(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

int connectUnixSocket(const std::string& path) {
  sockaddr_un address {};
  const int fd = socketFor(path, address);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? fd : closeKeepingError(fd);
}

int connectUnixSocket(const std::string& path, Deadline deadline) {
  sockaddr_un address {};
  const int fd = socketFor(path, address);
  if (fd < 0) return -1;
  for (;;) {
    if (!boundSends(fd, deadline)) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    // A full backlog answers EAGAIN once the time-out has run out.
    if (errno == EAGAIN && past(deadline)) {
      errno = ETIMEDOUT;
      break;
    }
    if (errno != EINTR && errno != EAGAIN) break;
  }
  return closeKeepingError(fd);
}

int acceptUnixClient(int listenFd) {
  int fd;
  do {
    fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// sendAll(), and with a deadline sendAllBefore().
bool sendAllUntil(int fd, std::string_view bytes, std::optional<Deadline> deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (deadline && !boundSends(fd, *deadline)) return false;
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!past(*deadline)) continue;
        errno = ETIMEDOUT;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool sendAll(int fd, std::string_view bytes) { return sendAllUntil(fd, bytes, std::nullopt); }

bool sendAllBefore(int fd, std::string_view bytes, Deadline deadline) { return sendAllUntil(fd, bytes, deadline); }

bool awaitPeerClose(int fd, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
}

namespace {

std::string defaultLockPath() { return platform::claudeTtsDir() + "/murla.lock"; }

}  // namespace

ServiceLockAttempt tryServiceLock(const std::optional<std::string>& lockPath) {
  using Outcome = ServiceLockAttempt::Outcome;
  std::string path;
  if (lockPath) {
    path = *lockPath;
  } else {
    (void)files::makeFolders(platform::claudeTtsDir());  // a failure shows at the open below
    path = defaultLockPath();
  }
  const std::string shown = text::shownForTerminal(path, text::kShownPathCharacters);
  auto opened = files::open(path, O_RDWR | O_CREAT, 0644);
  if (!opened) return {Outcome::failed, "could not open " + shown + ": " + std::strerror(opened.code())};
  files::Fd fd = std::move(opened).value();
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return {Outcome::heldElsewhere, {}};
    return {Outcome::failed, "could not lock " + shown + ": " + std::strerror(err)};
  }
  if (::ftruncate(fd.get(), 0) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    ssize_t ignored = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
    (void)ignored;
  }
  // The descriptor is deliberately never closed: the lock lasts as long as
  // the process, and the kernel drops it however the process ends.
  fd.release();
  return {Outcome::taken, {}};
}

std::optional<int> serviceLockHolder(const std::optional<std::string>& lockPath) {
  auto opened = files::open(lockPath.value_or(defaultLockPath()), O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::nullopt;
  // A shared lock comes only when no holder has it exclusively; it is let go
  // at once with the descriptor.
  int rc;
  do {
    rc = ::flock(opened->get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno != EWOULDBLOCK) return std::nullopt;
  char text[32];
  const ssize_t n = ::pread(opened->get(), text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  int pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != text + n && *end != '\n')) return std::nullopt;
  return pid;
}

}  // namespace murla
