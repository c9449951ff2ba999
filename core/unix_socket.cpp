#include "core/unix_socket.h"

#include "core/check_recorder.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace murla {

namespace {

void stderrLine(const std::string& line) {
  std::string s = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, s.data(), s.size());
  (void)ignored;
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

int bindUnixSocket(const std::string& path) {
  // Only a socket is ever removed: a mistyped path must not delete a file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (!packSunPath(address, path)) {
    ::close(fd);
    return -1;
  }
  // bind() creates the file with the umask applied: a restrictive umask for
  // that one call means there is no moment when others may connect. The
  // umask is process-wide; for this instant other threads' new files are
  // merely made stricter.
  const mode_t previous = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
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

std::optional<unsigned> peerUid(int fd) {
  ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return static_cast<unsigned>(cred.uid);
}

int connectUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (!packSunPath(address, path)) {
    ::close(fd);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int acceptUnixClient(int listenFd) {
  int fd;
  do {
    fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

ServiceLockAttempt tryServiceLock(const std::optional<std::string>& lockPath) {
  using Outcome = ServiceLockAttempt::Outcome;
  std::string path;
  if (lockPath) {
    path = *lockPath;
  } else {
    const std::string dir = platform::claudeTtsDir();
    (void)files::makeFolders(dir);  // a failure shows at the open below
    path = dir + "/murla.lock";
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

}  // namespace murla
