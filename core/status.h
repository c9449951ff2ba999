#pragma once
// The error type of the logic code (core and the folders above it):
//  - An operation that can fail, where the caller acts on or reports why,
//    returns a `Status` (or a `Result<T>` carrying a value): an errno-style
//    code, 0 for success, and a readable message that names the step and the
//    object ("rename /x/state.json.tmp.12.0: Permission denied").
//  - `std::optional` only where no caller cares why something is missing.
//  - Exceptions do not cross a module's public functions, except the few
//    typed errors a header documents (StateLockError); a library exception
//    is caught where it arises and turned into one of the above.

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace murla {

// Success, or an errno value and a message naming the path.
class Status {
 public:
  Status() = default;
  static Status failure(int code, std::string message);
  // "<step> <path>: <strerror(code)>"
  static Status fromErrno(int code, std::string_view step, std::string_view path);

  bool ok() const { return code_ == 0; }
  explicit operator bool() const { return ok(); }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_ = 0;
  std::string message_;
};

// A value, or the Status that says why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // A success without a value would be a bug: it reads as a failure.
  Result(Status failure)  // NOLINT: implicit on purpose
      : status_(failure.ok() ? Status::failure(EINVAL, "no value") : std::move(failure)) {}

  bool ok() const { return status_.ok(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  int code() const { return status_.code(); }
  const std::string& message() const { return status_.message(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace murla
