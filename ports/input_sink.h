#pragma once
// Where injected text goes: the focused window or an agent's terminal.
// Main queue only.

#include <string>

namespace murla::ports {

class InjectTarget {
 public:
  virtual ~InjectTarget() = default;
  // `text` is trimmed and not empty; `submit` presses Return after it.
  virtual void inject(const std::string& text, bool submit) = 0;
};

}  // namespace murla::ports
