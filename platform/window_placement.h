#pragma once
// Where a window of ours opens: inside the free area of a screen (without
// its panels), room kept for the frame a window manager puts around it.

#include <QRect>
#include <QSize>
#include <QString>

namespace murla::platform {

// Room kept above and below a window for its frame (title bars run from
// about 20 to 40 pixels), which is not known before the window is shown.
// In device pixels: the window manager draws the frame in the screen's own
// pixels, whatever scale the toolkit draws our windows at.
inline constexpr int kFrameAllowance = 48;

// The window at its own size `wanted` where `available` has room for it and
// its frame, else as tall (and wide) as the room allows but never under
// `minimumHeight` (its content scrolls or is cut); centred in the room, and
// its top never above the area's. All in points; `devicePixelRatio` is the
// screen's.
QRect placeInside(const QRect& available, QSize wanted, int minimumHeight, double devicePixelRatio);

// A window's least size `minimum`, cut to what `available` has room for
// with the frame, so that the smallest the window can be still fits there.
QSize fitMinimum(QSize minimum, const QRect& available, double devicePixelRatio);

// The style of the scroll bar beside content taller than the window it is
// in: a transparent lane `lane` pixels wide in the content's margin, a light
// rounded handle, and no handle while the bar is disabled (nothing to
// scroll). A style sheet for a vertical QScrollBar.
QString scrollLaneStyle(int lane);

}  // namespace murla::platform
