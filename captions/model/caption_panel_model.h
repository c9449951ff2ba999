#pragma once
// The state behind the caption panel: the chunk's text and which word is
// spoken, counter, progress, pause, speed, spectrum, the agent's theme, the
// live/history pill and the narration status, plus the five transport
// callbacks the panel calls. The owning caption window writes it; the panel
// renders it. Every write tells the observer which part changed (also when
// the value is the same), so the panel repaints only that part.
//
// Main queue only.

#include "captions/model/caption_status.h"
#include "captions/model/karaoke.h"
#include "transcripts/harness_theme.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murla {

class CaptionPanelModel {
 public:
  // What a write touched; the observer gets a set of these as bits.
  enum Change : unsigned {
    fontSizeChanged = 1u << 0,
    textChanged = 1u << 1,       // chunkText, textIsMessage
    highlightChanged = 1u << 2,  // activeWordRange, pastEndIndex
    counterChanged = 1u << 3,    // chunkIndex, chunkTotal
    progressChanged = 1u << 4,
    transportChanged = 1u << 5,  // isPlaying, isPaused, speed
    spectrumChanged = 1u << 6,   // spectrum, spectrumPeaks
    themeChanged = 1u << 7,
    liveChanged = 1u << 8,       // liveIndicator, newLiveCount
    statusChanged = 1u << 9,
  };

  // fontSize starts at the default size; the window sets the stored one.
  CaptionPanelModel();

  double fontSize() const { return fontSize_; }
  const std::string& chunkText() const { return chunkText_; }
  // The text is a message to the user (a failure), not words to be spoken.
  bool textIsMessage() const { return textIsMessage_; }
  const std::optional<TextRange>& activeWordRange() const { return activeWordRange_; }
  const std::optional<std::size_t>& pastEndIndex() const { return pastEndIndex_; }
  std::int64_t chunkIndex() const { return chunkIndex_; }
  std::int64_t chunkTotal() const { return chunkTotal_; }
  double elapsed() const { return elapsed_; }    // kept for the model's shape; nothing writes it
  double duration() const { return duration_; }  // likewise
  double progress() const { return progress_; }
  bool isPlaying() const { return isPlaying_; }
  bool isPaused() const { return isPaused_; }
  double speed() const { return speed_; }
  const std::vector<float>& spectrum() const { return spectrum_; }
  const std::vector<float>& spectrumPeaks() const { return spectrumPeaks_; }
  const HarnessTheme& theme() const { return theme_; }
  const LiveIndicator& liveIndicator() const { return liveIndicator_; }
  std::int64_t newLiveCount() const { return newLiveCount_; }
  const NarrationStatus& status() const { return status_; }

  void setFontSize(double v);
  void setChunkText(std::string v, bool isMessage = false);
  void setHighlight(std::optional<TextRange> active, std::optional<std::size_t> pastEnd);
  void setCounter(std::int64_t index, std::int64_t total);
  void setProgress(double v);
  void setPlaying(bool isPlaying, bool isPaused);
  void setSpeed(double v);
  void setSpectrum(std::vector<float> levels, std::vector<float> peaks);
  void setTheme(HarnessTheme v);
  void setLiveIndicator(LiveIndicator v);
  void setNewLiveCount(std::int64_t v);
  void setStatus(NarrationStatus v);

  // The panel's transport callbacks; they start as doing nothing.
  std::function<void()> onPrev = [] {};
  std::function<void()> onPlayPause = [] {};
  std::function<void()> onNext = [] {};
  std::function<void()> onJumpToLive = [] {};
  std::function<void(double fraction)> onScrub = [](double) {};

  // The one observer (the panel); called after each write with its Change bits.
  void setObserver(std::function<void(unsigned changes)> observer) { observer_ = std::move(observer); }

 private:
  void changed(unsigned what) {
    if (observer_) observer_(what);
  }

  double fontSize_;
  std::string chunkText_;
  bool textIsMessage_ = false;
  std::optional<TextRange> activeWordRange_;
  std::optional<std::size_t> pastEndIndex_;
  std::int64_t chunkIndex_ = 0;
  std::int64_t chunkTotal_ = 0;
  double elapsed_ = 0;
  double duration_ = 0;
  double progress_ = 0;
  bool isPlaying_ = true;
  bool isPaused_ = false;
  double speed_ = 1.0;
  std::vector<float> spectrum_;
  std::vector<float> spectrumPeaks_;
  HarnessTheme theme_;
  LiveIndicator liveIndicator_;
  std::int64_t newLiveCount_ = 0;
  NarrationStatus status_;
  std::function<void(unsigned)> observer_;
};

}  // namespace murla
