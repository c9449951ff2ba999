#pragma once
// How dictation's errors print a text payload, the form the logs and the
// user-facing state carry: in double quotes, with quotes, backslashes and
// line breaks escaped ("processFailed(1, \"a\\nb\")").

#include <string>
#include <string_view>

namespace murla::dictation {

inline std::string quotedPayload(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace murla::dictation
