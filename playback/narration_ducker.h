#pragma once
// Pauses narration while the user dictates and, when dictation ends, puts
// back the pause flag narration had before, unless the user changed it.

#include <memory>

namespace murla {

// What dictation may pause. Setting `paused` does whatever pausing or
// resuming means for the target.
class NarrationDuckTarget {
 public:
  virtual ~NarrationDuckTarget() = default;
  virtual bool isCurrentlyPlaying() const = 0;
  virtual bool paused() const = 0;
  virtual void setPaused(bool paused) = 0;
};

class NarrationDucker {
 public:
  explicit NarrationDucker(std::shared_ptr<NarrationDuckTarget> queue);

  void duck();
  void unduck();

  bool isDucked() const { return isDucked_; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

 private:
  std::shared_ptr<NarrationDuckTarget> queue_;
  bool pausedBeforeDuck_ = false;
  bool isDucked_ = false;
  bool enabled_ = true;
};

}  // namespace murla
