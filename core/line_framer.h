#pragma once
// Cutting a byte stream into lines at every line feed, with a bound on what
// one client may leave unconsumed. Used by every line socket the service
// serves; pure, no I/O.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace murla {

class LineFramer {
 public:
  explicit LineFramer(std::size_t maxPendingBytes) : cap_(maxPendingBytes) {}

  enum class Result {
    ok,        // every complete line was handed over; the rest waits
    overCap,   // the bytes kept plus this read exceed the cap: nothing of
               // this read was handed over and the framer is now empty
    stopped,   // onLine asked to stop; the lines after it were not handed over
  };

  // Appends `bytes`, then hands each complete line (without its line feed,
  // nothing else trimmed) to `onLine` in order. The cap is checked after the
  // append and before any cut, so it bounds one unfinished line: a read that
  // pushes the pending bytes over it is refused even if it ends the line.
  // `onLine` returns false to stop (the client went away).
  Result append(std::string_view bytes, const std::function<bool(std::string_view line)>& onLine);

  // Bytes waiting for their line feed.
  std::size_t pendingBytes() const { return buffer_.size(); }
  std::size_t cap() const { return cap_; }
  // The pending size the last overCap result saw (for its log line).
  std::size_t lastOverCapBytes() const { return lastOverCap_; }

 private:
  std::size_t cap_;
  std::string buffer_;
  std::size_t lastOverCap_ = 0;
};

}  // namespace murla
