#pragma once
// What the control commands reach in parts of the system that come later
// (the search panel, the input sinks, the speak pipeline), each behind its
// contract in ports/. Until its part is built the default one logs that its
// target is not there yet and does nothing else.

#include "ports/input_sink.h"
#include "ports/search_panel.h"
#include "ports/speak.h"

#include <memory>

namespace murla::app {

struct Seams {
  std::shared_ptr<ports::SearchPanelTarget> search;
  std::shared_ptr<ports::InjectTarget> inject;
  std::shared_ptr<ports::SpeakTarget> speak;

  // Every seam filled with its "not there yet" stand-in.
  static Seams placeholders();
};

}  // namespace murla::app
