/*
 * Computes the panel's rectangles from its size and the measured texts, with y growing downwards.
 * A running x places the transport row from left to right; the progress bar takes the width left
 * before the speed badge, and the caption area the height left between the row and the hint.
 * Nothing is kept between calls, so a changed size or text needs a new layout.
 */
#include "captions/model/panel_layout.h"

#include "captions/model/backdrop_style.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murla {

using S = CaptionPanelStyle;

// The index is raised to 1 but not capped at the total: 0 of 7 gives "1 / 7", 9 of 7 gives "9 /
// 7".
std::string CaptionPanelStyle::counterText(long long index, long long total) {
  if (total < 1) return {};
  return std::to_string(std::max(index, 1LL)) + " / " + std::to_string(total);
}

std::string CaptionPanelStyle::speedText(double speed) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fx", speed);
  return buf;
}

namespace {
// An item of the transport row, centred on the row's middle line.
CaptionRect rowItem(double x, double rowMid, double w, double h) { return CaptionRect{x, rowMid - h / 2, w, h}; }
}  // namespace

PanelLayout layoutPanel(double width, double height, const PanelTexts& t) {
  PanelLayout l;
  const double rowTop = S::marginTop;
  const double rowMid = rowTop + S::transportHeight / 2;
  const double contentRight = width - S::marginX;
  double x = S::marginX;

  l.prev = rowItem(x, rowMid, S::buttonDiameter, S::buttonDiameter);
  x = l.prev.maxX() + S::itemSpacing;
  l.playPause = rowItem(x, rowMid, S::playDiameter, S::playDiameter);
  x = l.playPause.maxX() + S::itemSpacing;
  l.next = rowItem(x, rowMid, S::buttonDiameter, S::buttonDiameter);
  x = l.next.maxX() + S::itemSpacing;

  // Without a pill x stays put, so the counter moves left into its place, and a badge size is
  // ignored.
  if (t.pillLabel) {
    x += S::pillLeadingGap;
    const CaptionRect pill = rowItem(x, rowMid, t.pillLabel->width + 2 * S::pillPadX, t.pillLabel->height + 2 * S::pillPadY);
    l.pill = pill;
    CaptionRect area = pill;
    if (t.badge) {
      const CaptionRect badge = rowItem(pill.maxX() + S::pillBadgeGap, rowMid, t.badge->width, t.badge->height);
      l.badge = badge;
      area.width = badge.maxX() - area.x;
      // The area covers pill, gap and badge together. Its y must be set before its height, which
      // is measured from it.
      area.y = std::min(pill.y, badge.y);
      area.height = std::max(pill.maxY(), badge.maxY()) - area.y;
    }
    l.pillArea = area;
    x = area.maxX() + S::itemSpacing;
  }

  // The minimum width keeps the bar's left end still while short counter texts change.
  l.counter = rowItem(x, rowMid, std::max(S::counterMinWidth, t.counter.width), t.counter.height);
  x = l.counter.maxX() + S::itemSpacing;

  const double speedW = t.speed.width + 2 * S::speedPadX;
  const double speedH = t.speed.height + 2 * S::speedPadY;
  // With contentRight 400, speedW 40, spacing 10 and x 200 the bar is 150 wide, and the badge runs
  // from 360 to 400. In a panel too narrow the bar shrinks to 0 and the badge passes contentRight.
  const double barW = std::max(0.0, contentRight - speedW - S::itemSpacing - x);
  l.progressBar = rowItem(x, rowMid, barW, S::barHeight);
  l.speedBadge = rowItem(l.progressBar.maxX() + S::itemSpacing, rowMid, speedW, speedH);

  const double areaTop = rowTop + S::transportHeight + S::rowSpacing;
  // In a low panel the minimum wins, and the area and the hint below it may then reach past the
  // panel's bottom.
  const double areaH = std::max(S::minCaptionHeight,
                                height - areaTop - S::rowSpacing - t.hint.height - S::marginBottom);
  const double innerW = std::max(0.0, width - 2 * S::marginX);
  l.captionArea = CaptionRect{S::marginX, areaTop, innerW, areaH};
  const double specH = SpectrumBackdropStyle::height;
  l.spectrum = CaptionRect{S::marginX, l.captionArea.maxY() - specH, innerW, specH};
  // The text ends where the bars begin, so that they never run under a line;
  // a panel too low for a line there lends the line the bars' room.
  const double textH = std::min(areaH, std::max(areaH - specH, t.captionLine));
  // For example, areaH 100, specH 30 and a line of 20 give textH 70; areaH 40 gives 20, and areaH
  // 15 caps it at 15.
  l.textArea = CaptionRect{S::marginX, areaTop, innerW, textH};
  l.hint = CaptionRect{S::marginX, l.captionArea.maxY() + S::rowSpacing, t.hint.width, t.hint.height};
  l.closeButton = CaptionRect{width - S::closeInset - S::closeDiameter, S::closeTop, S::closeDiameter,
                            S::closeDiameter};
  return l;
}

// Only the body's top left corner counts: the text is neither wrapped nor cut to its width.
// Spinner and text share a middle line set by the taller of them.
PlaceholderLayout layoutPlaceholder(const CaptionRect& body, bool spinner, TextSize text) {
  PlaceholderLayout p;
  const double spin = S::spinnerSize * S::spinnerScale;
  const double rowH = std::max(text.height, spinner ? spin : 0.0);
  const double mid = body.y + rowH / 2;
  double x = body.x;
  if (spinner) {
    p.spinner = CaptionRect{x, mid - spin / 2, spin, spin};
    x += spin + S::placeholderGap;
  }
  p.text = CaptionRect{x, mid - text.height / 2, text.width, text.height};
  return p;
}

}  // namespace murla
