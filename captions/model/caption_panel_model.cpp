#include "captions/model/caption_panel_model.h"

#include "ports/caption_appearance.h"

#include <utility>

namespace murla {

CaptionPanelModel::CaptionPanelModel() : fontSize_(ports::CaptionAppearance::fontSize()), theme_(HarnessTheme::claude()) {}

void CaptionPanelModel::setFontSize(double v) {
  fontSize_ = v;
  changed(fontSizeChanged);
}

void CaptionPanelModel::setChunkText(std::string v) {
  chunkText_ = std::move(v);
  changed(textChanged);
}

void CaptionPanelModel::setHighlight(std::optional<TextRange> active, std::optional<std::size_t> pastEnd) {
  activeWordRange_ = active;
  pastEndIndex_ = pastEnd;
  changed(highlightChanged);
}

void CaptionPanelModel::setCounter(std::int64_t index, std::int64_t total) {
  chunkIndex_ = index;
  chunkTotal_ = total;
  changed(counterChanged);
}

void CaptionPanelModel::setProgress(double v) {
  progress_ = v;
  changed(progressChanged);
}

void CaptionPanelModel::setPlaying(bool isPlaying, bool isPaused) {
  isPlaying_ = isPlaying;
  isPaused_ = isPaused;
  changed(transportChanged);
}

void CaptionPanelModel::setSpeed(double v) {
  speed_ = v;
  changed(transportChanged);
}

void CaptionPanelModel::setSpectrum(std::vector<float> levels, std::vector<float> peaks) {
  spectrum_ = std::move(levels);
  spectrumPeaks_ = std::move(peaks);
  changed(spectrumChanged);
}

void CaptionPanelModel::setTheme(HarnessTheme v) {
  theme_ = std::move(v);
  changed(themeChanged);
}

void CaptionPanelModel::setLiveIndicator(LiveIndicator v) {
  liveIndicator_ = v;
  changed(liveChanged);
}

void CaptionPanelModel::setNewLiveCount(std::int64_t v) {
  newLiveCount_ = v;
  changed(liveChanged);
}

void CaptionPanelModel::setStatus(NarrationStatus v) {
  status_ = v;
  changed(statusChanged);
}

}  // namespace murla
