#pragma once
// What the control commands reach in parts of the system that come later
// (the search panel, the input sinks, the speak pipeline). Each is a small interface; until its part is built the
// default one logs that its target is not there yet and does nothing else.

#include <memory>
#include <string>

namespace murla::app {

class SearchPanelTarget {
 public:
  virtual ~SearchPanelTarget() = default;
  virtual void open() = 0;
};

class InjectTarget {
 public:
  virtual ~InjectTarget() = default;
  // `text` is trimmed and not empty.
  virtual void inject(const std::string& text, bool submit) = 0;
};

class SpeakTarget {
 public:
  virtual ~SpeakTarget() = default;
  virtual void speakText(const std::string& text) = 0;
  virtual void speakFile(const std::string& path) = 0;
  virtual void speakSelection() = 0;
};

struct Seams {
  std::shared_ptr<SearchPanelTarget> search;
  std::shared_ptr<InjectTarget> inject;
  std::shared_ptr<SpeakTarget> speak;

  // Every seam filled with its "not there yet" stand-in.
  static Seams placeholders();
};

}  // namespace murla::app
