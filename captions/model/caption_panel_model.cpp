/*
 * Holds what the caption panel shows and reports writes to a single observer. The setters share
 * one order: check the thread, store the value, then call changed with the bit for that part. The
 * observer runs inside the setter, so storing has to come first, or the getters would still hand
 * it the old value.
 */
#include "captions/model/caption_panel_model.h"

#include "platform/dispatch.h"
#include "ports/caption_appearance.h"

#include <utility>

namespace murla {

CaptionPanelModel::CaptionPanelModel()
    : fontSize_(ports::CaptionAppearance::defaultFontSize), theme_(HarnessTheme::claude()) {}

void CaptionPanelModel::setFontSize(double v) {
  MURLA_ASSERT_MAIN_THREAD();
  fontSize_ = v;
  changed(fontSizeChanged);
}

void CaptionPanelModel::setChunkText(std::string v, bool isMessage) {
  MURLA_ASSERT_MAIN_THREAD();
  chunkText_ = std::move(v);
  // Rewritten with each text, so a call that leaves the flag out ends an earlier message state.
  textIsMessage_ = isMessage;
  changed(textChanged);
}

void CaptionPanelModel::setHighlight(std::optional<TextRange> active, std::optional<std::size_t> pastEnd) {
  MURLA_ASSERT_MAIN_THREAD();
  activeWordRange_ = active;
  pastEndIndex_ = pastEnd;
  // One notification after both fields, so the observer never meets a new word range beside an old
  // past-end index.
  changed(highlightChanged);
}

void CaptionPanelModel::setCounter(std::int64_t index, std::int64_t total) {
  MURLA_ASSERT_MAIN_THREAD();
  chunkIndex_ = index;
  chunkTotal_ = total;
  changed(counterChanged);
}

void CaptionPanelModel::setProgress(double v) {
  MURLA_ASSERT_MAIN_THREAD();
  progress_ = v;
  changed(progressChanged);
}

void CaptionPanelModel::setPlaying(bool isPlaying, bool isPaused) {
  MURLA_ASSERT_MAIN_THREAD();
  isPlaying_ = isPlaying;
  isPaused_ = isPaused;
  changed(transportChanged);
}

void CaptionPanelModel::setSpeed(double v) {
  MURLA_ASSERT_MAIN_THREAD();
  speed_ = v;
  // Shares its bit with setPlaying, so an observer has to reread speed, playing and paused
  // together.
  changed(transportChanged);
}

void CaptionPanelModel::setSpectrum(std::vector<float> levels, std::vector<float> peaks) {
  MURLA_ASSERT_MAIN_THREAD();
  // Both vectors arrive by value and are moved in, so a caller passing temporaries pays for no
  // copy.
  spectrum_ = std::move(levels);
  spectrumPeaks_ = std::move(peaks);
  changed(spectrumChanged);
}

void CaptionPanelModel::setTheme(HarnessTheme v) {
  MURLA_ASSERT_MAIN_THREAD();
  theme_ = std::move(v);
  changed(themeChanged);
}

void CaptionPanelModel::setLiveIndicator(LiveIndicator v) {
  MURLA_ASSERT_MAIN_THREAD();
  liveIndicator_ = v;
  changed(liveChanged);
}

void CaptionPanelModel::setNewLiveCount(std::int64_t v) {
  MURLA_ASSERT_MAIN_THREAD();
  newLiveCount_ = v;
  changed(liveChanged);
}

void CaptionPanelModel::setStatus(NarrationStatus v) {
  MURLA_ASSERT_MAIN_THREAD();
  status_ = v;
  changed(statusChanged);
}

}  // namespace murla
