#pragma once
// The words the dictation indicator shows for a raw dictation error: a short
// message by what the error text speaks of, and the same hint for all but a
// refused paste, whose hint says where the text is.

#include <string>
#include <string_view>

namespace murla::dictation {

struct FriendlyError {
  std::string message;
  std::string hint;
  bool operator==(const FriendlyError&) const = default;
};

FriendlyError friendlyDictationError(std::string_view rawError);

}  // namespace murla::dictation
