#pragma once
// Where a window of ours opens: inside the free area of a screen (without
// its panels), room kept for the frame a window manager puts around it.

#include <QRect>
#include <QSize>

namespace murla::platform {

// Room kept above and below a window for its frame (title bars run from
// about 20 to 40 pixels), which is not known before the window is shown.
inline constexpr int kFrameAllowance = 48;

// The window at its own size `wanted` where `available` has room for it and
// its frame, else as tall (and wide) as the room allows but never under
// `minimumHeight` (its content scrolls or is cut); centred in the room, and
// its top never above the area's.
QRect placeInside(const QRect& available, QSize wanted, int minimumHeight);

}  // namespace murla::platform
