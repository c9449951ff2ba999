#include "search/jsonl_tail.h"

#include "core/files.h"

#include <sys/stat.h>

#include <algorithm>

namespace murla::search {

std::optional<std::string> JsonlTail::readTail(const std::string& path, std::int64_t maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 1) return std::nullopt;
  if (maxBytes < 1) return std::nullopt;
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  const std::int64_t length = std::min(size, maxBytes);
  auto bytes = files::readRegularRange(path, static_cast<std::uint64_t>(size - length), static_cast<std::size_t>(length));
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace murla::search
