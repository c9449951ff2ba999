#include "core/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace murla::files {

int readAll(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

std::optional<std::string> read(const std::string& path) {
  std::string bytes;
  if (readAll(path, bytes) != 0) return std::nullopt;
  return bytes;
}

}  // namespace murla::files
