/*
 * Buffers one stream's bytes and hands out the lines cut from them, keeping the unfinished end for
 * the next call.
 */
#include "core/line_framer.h"

namespace murla {

LineFramer::Result LineFramer::append(std::string_view bytes,
                                      const std::function<bool(std::string_view line)>& onLine) {
  if (buffer_.size() + bytes.size() > cap_) {
    lastOverCap_ = buffer_.size() + bytes.size();
    buffer_.clear();
    buffer_.shrink_to_fit();
    return Result::overCap;
  }
  // Only the new bytes can hold a line feed: everything kept had none.
  const std::size_t searchFrom = buffer_.size();
  buffer_.append(bytes.data(), bytes.size());
  std::size_t start = 0;
  std::size_t lf = buffer_.find('\n', searchFrom);
  Result result = Result::ok;
  while (lf != std::string::npos) {
    const bool more = onLine(std::string_view(buffer_).substr(start, lf - start));
    start = lf + 1;
    if (!more) {
      result = Result::stopped;
      break;
    }
    lf = buffer_.find('\n', start);
  }
  // Consumed lines go in one erase after the loop, since onLine's views point into the buffer.
  // After "ab\ncd" start is 3 and "cd" stays.
  buffer_.erase(0, start);
  return result;
}

}  // namespace murla
