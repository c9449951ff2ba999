#pragma once
// The search panel as the control commands reach it. Main queue only.

namespace murla::ports {

class SearchPanelTarget {
 public:
  virtual ~SearchPanelTarget() = default;
  virtual void open() = 0;
};

}  // namespace murla::ports
