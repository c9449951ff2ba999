#pragma once
// The caption window as the coordinator sees it: what it pushes in (the
// chunk's text and progress, the counter, the spectrum, the status, the
// agent's colours) and the user's transport actions it hears back. The
// window itself is a UI part (captions/); the composition root makes it and
// hands it in. Main queue only.

#include "playback/history_cursor.h"
#include "transcripts/harness_theme.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace murla::ports {

// What the panel shows while there are no words (placeholder and spinner).
struct NarrationStatus {
  enum class Kind { paused, idle, connecting, warming, synthesizing, playing };
  Kind kind = Kind::idle;
  std::int64_t queued = 0;  // paused only: chunks waiting in the audio queue

  static NarrationStatus paused(std::int64_t queued) { return NarrationStatus{Kind::paused, queued}; }
  static NarrationStatus idle() { return NarrationStatus{}; }
  static NarrationStatus connecting() { return NarrationStatus{Kind::connecting, 0}; }
  static NarrationStatus warming() { return NarrationStatus{Kind::warming, 0}; }
  static NarrationStatus synthesizing() { return NarrationStatus{Kind::synthesizing, 0}; }
  static NarrationStatus playing() { return NarrationStatus{Kind::playing, 0}; }

  bool operator==(const NarrationStatus&) const = default;
};

// The user's actions on the panel; an unset one does nothing.
struct CaptionActions {
  std::function<void()> playPause;
  std::function<void()> skip;
  std::function<void()> restart;
  std::function<void()> jumpToLive;
  std::function<void(double fraction)> seek;
  // The window is about to close (its close button, or the window manager).
  std::function<void()> close;
};

class Captions {
 public:
  virtual ~Captions() = default;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;

  // New chunk text; the progress starts again.
  virtual void showText(std::string_view text) = 0;
  // A message to the user (a failure to speak) in the chunk text's place,
  // drawn to be read at once rather than as words still to come.
  virtual void showMessage(std::string_view text) = 0;
  // The chunk's playback progress, 0...1.
  virtual void showProgress(double fraction) = 0;
  // "<index>/<total>", or a symbol in its place.
  virtual void showCounter(std::string_view text) = 0;
  virtual void showSpectrum(std::vector<float> levels, std::vector<float> peaks) = 0;
  virtual void showPaused(bool paused) = 0;
  virtual void showSpeed(double speed) = 0;
  // Progress, counter and spectrum cleared, the status idle; the text stays.
  virtual void showIdle() = 0;
  virtual void showStatus(NarrationStatus status) = 0;
  // The status shown now.
  virtual NarrationStatus status() const = 0;
  virtual void showLiveIndicator(HistoryCursor cursor) = 0;
  virtual void showNewLiveCount(std::int64_t count) = 0;
  virtual void showTheme(const HarnessTheme& theme) = 0;
  // The agent colours shown now.
  virtual const HarnessTheme& theme() const = 0;

  virtual void setActions(CaptionActions actions) = 0;
};

}  // namespace murla::ports
