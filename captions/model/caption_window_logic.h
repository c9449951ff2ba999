#pragma once
// What a caption window does with the values pushed into it, apart from the
// panel on screen: it cuts the chunk text into words, turns playback
// progress into the highlighted word (a linear share of the chunk per word,
// written to the model only when the word changes), reads the chunk counter
// text, and runs the scrub state (each drag move seeks at once; scrubbing
// ends 0.25 s after the last move). The caption window on screen
// (captions/caption_window.h) is this plus the panel.
//
// Main queue only.

#include "captions/model/caption_panel_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murla {

class CaptionWindowLogic {
 public:
  static constexpr std::int64_t kScrubEndDelayMs = 250;
  // Shown by a window that has no words when it appears (three full stops).
  static constexpr const char* kWaitingText = "Waiting for narration...";

  CaptionWindowLogic();
  virtual ~CaptionWindowLogic();
  CaptionWindowLogic(const CaptionWindowLogic&) = delete;
  CaptionWindowLogic& operator=(const CaptionWindowLogic&) = delete;

  CaptionPanelModel& viewModel() { return model_; }
  const CaptionPanelModel& viewModel() const { return model_; }

  // New chunk text: new words, no word highlighted, the spoken boundary at
  // the start; the progress restarts unless the user holds the bar.
  void setText(std::string_view text);
  // A message to the user (a failure to speak) in the text's place, set as
  // setText sets a text; drawn to be read at once, not as words to come.
  void setMessageText(std::string_view text);
  // Playback progress of the chunk as a fraction; clamped to 0...1 (a value
  // that is not a number counts as 0).
  void updateProgress(double p);
  // "<digits>/<digits>" around the first "/" (other text may surround it);
  // anything else gives 0 and 0.
  void setCounter(std::string_view text);
  void setPaused(bool paused);
  // Progress, counter and spectrum cleared, status idle; the text stays.
  void setIdle();
  void updateSpectrum(std::vector<float> levels, std::vector<float> peaks);
  void setSpeed(double speed);
  void setLiveIndicator(LiveIndicator indicator);
  void setNewLiveCount(std::int64_t count);  // below 0 stores 0
  void setStatus(NarrationStatus status);
  void scrubFinished();

  const std::string& snippet() const { return snippet_; }
  const std::vector<std::string>& words() const { return words_; }
  const std::vector<TextRange>& wordRanges() const { return wordRanges_; }
  // Index of the highlighted word as last written: -1 for none, -2 right after setText.
  std::int64_t lastIndex() const { return lastIndex_; }
  bool userScrubbing() const { return userScrubbing_; }

  // The user's transport actions (unset: nothing happens).
  std::function<void()> onPlayPause;
  std::function<void()> onSkip;
  std::function<void()> onRestart;
  std::function<void()> onJumpToLive;
  std::function<void(double fraction)> onSeek;  // the fraction as the panel reported it

  // The highlighted word for progress c in 0...1 over n words: -1 below
  // 1/(n+1), then word i from (i+1)/(n+1), the last word through 1.
  static std::int64_t wordIndexForProgress(double c, std::size_t n);
  // The counter's index and total; {0, 0} when the text does not parse.
  static std::pair<std::int64_t, std::int64_t> parseCounter(std::string_view text);

 protected:
  // A drag on the progress bar reached `fraction`.
  void scrub(double fraction);

 private:
  void setWords(std::string_view text, bool isMessage);

  CaptionPanelModel model_;
  std::string snippet_;
  std::vector<std::string> words_;
  std::vector<TextRange> wordRanges_;
  std::int64_t lastIndex_ = -2;
  bool userScrubbing_ = false;
  std::uint64_t scrubGeneration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murla
