/*
 * Builds failed Status values, putting the readable message together first and passing it through
 * one factory that keeps the code nonzero.
 */
#include "core/status.h"

#include <cstring>

namespace murla {

Status Status::failure(int code, std::string message) {
  Status s;
  s.code_ = code != 0 ? code : EIO;  // a failure always carries a code
  s.message_ = std::move(message);
  return s;
}

Status Status::fromErrno(int code, std::string_view step, std::string_view path) {
  std::string message(step);
  // An empty path adds no space either: "pipe" gives "pipe: <reason>".
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += std::strerror(code);
  return failure(code, std::move(message));
}

}  // namespace murla
