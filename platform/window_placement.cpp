#include "platform/window_placement.h"

#include <algorithm>

namespace murla::platform {

QRect placeInside(const QRect& available, QSize wanted, int minimumHeight) {
  const int room = available.height() - kFrameAllowance;
  const int height = std::max(std::min(room, wanted.height()), minimumHeight);
  const int width = std::min(wanted.width(), available.width());
  return QRect(available.center().x() - width / 2, available.top() + std::max(0, (room - height) / 2),
               width, height);
}

}  // namespace murla::platform
