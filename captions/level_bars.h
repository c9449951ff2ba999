#pragma once
// The spectrum backdrop's bars, written pixel by pixel into the strip's
// image: each bar a capsule filled with the accent from its top to its
// bottom at its own opacity, under the fade towards the top. The bars are
// upright capsules on whole-pixel columns, so their coverage is known
// without a path rasteriser: whole inside, and at their round ends a
// coverage worked out once per sub-pixel step and kept. Redrawn at every
// frame of the bars' glide, this costs a small part of painting the same
// capsules as paths.

#include "transcripts/harness_theme.h"

#include <QImage>

#include <limits>
#include <map>
#include <vector>

namespace murla {

class SpectrumBars {
 public:
  // Clears `layer` (premultiplied ARGB, the strip at its device pixel ratio)
  // and draws one bar per level into it; only from device column `first` to
  // `last` (both included) when given, the rest of the layer left as it is.
  void paint(QImage& layer, const std::vector<double>& levels, const HarnessTheme& theme, int first = 0,
             int last = std::numeric_limits<int>::max());

 private:
  // Coverage of the pixels of a capsule's top end, rows from the first one
  // it touches, for a top `step` sixteenths of a pixel below a row's start.
  const std::vector<float>& topEnd(int step);
  // The same for the bottom end, which always stands on a row's start.
  const std::vector<float>& bottomEnd();
  // The whole of a bar too short for two round ends apart, `steps`
  // sixteenths of a pixel tall, from the first row it touches.
  const std::vector<float>& shortBar(int steps);
  void prepare(const QImage& layer);

  qreal dpr_ = 0;
  int columns_ = 0;   // device columns of one bar
  int endRows_ = 0;   // device rows an end covers, at most
  double radius_ = 0; // device pixels
  std::vector<float> fade_;  // the fade towards the top, per device row
  std::map<int, std::vector<float>> topEnds_;
  std::map<int, std::vector<float>> shortBars_;
  std::vector<float> bottomEnd_;
};

}  // namespace murla
