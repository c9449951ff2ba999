/*
 * Works out where a window goes and how large it may be, taking height from one helper for both so
 * that they agree on what fits beside the frame, and builds a scroll bar style.
 */
#include "platform/window_placement.h"

#include <algorithm>
#include <cmath>

namespace murla::platform {

namespace {

// The height of `available` left to a window once its frame has room: the
// allowance is in device pixels, the area in points (rounded up).
int roomUnderFrame(const QRect& available, double devicePixelRatio) {
  // A ratio of zero or less counts as 1. At 1.25 the allowance is 48 / 1.25 = 38.4, so 39 points.
  const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  return available.height() - static_cast<int>(std::ceil(kFrameAllowance / ratio));
}

}  // namespace

QRect placeInside(const QRect& available, QSize wanted, int minimumHeight, double devicePixelRatio) {
  const int room = roomUnderFrame(available, devicePixelRatio);
  // The minimum is applied last and wins: room 1016, wanted 1200 and minimum 1100 give 1100, and
  // the offset below is held at 0 instead of -42.
  const int height = std::max(std::min(room, wanted.height()), minimumHeight);
  const int width = std::min(wanted.width(), available.width());
  return QRect(available.center().x() - width / 2, available.top() + std::max(0, (room - height) / 2),
               width, height);
}

QSize fitMinimum(QSize minimum, const QRect& available, double devicePixelRatio) {
  const int room = std::max(0, roomUnderFrame(available, devicePixelRatio));
  return QSize(std::min(minimum.width(), available.width()), std::min(minimum.height(), room));
}

QString scrollLaneStyle(int lane) {
  // The handle is `lane` less side margins of 2 and 6 pixels: a lane of 14 leaves 6, which the
  // radius of 3 rounds fully.
  return QStringLiteral(
             "QScrollBar:vertical { background: transparent; border: none; width: %1px; margin: 0; }"
             " QScrollBar::handle:vertical { background: rgba(255,255,255,66); border-radius: 3px;"
             " min-height: 36px; margin: 2px 6px 2px 2px; }"
             " QScrollBar::handle:vertical:disabled { background: transparent; }"
             " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
             " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
      .arg(lane);
}

}  // namespace murla::platform
