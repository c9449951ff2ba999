#include "search/jsonl_tail.h"

#include "transcripts/jsonl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace murla::search {

std::optional<std::string> JsonlTail::readTail(const std::string& path, std::int64_t maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 1) return std::nullopt;
  if (maxBytes < 1) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  const std::int64_t length = std::min(size, maxBytes);
  std::string data = transcripts::readRange(fd, static_cast<std::uint64_t>(size - length), static_cast<std::size_t>(length));
  ::close(fd);
  return data;
}

}  // namespace murla::search
