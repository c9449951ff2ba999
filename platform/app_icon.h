#pragma once
// The program's own icon on every window it opens (title bar, window
// switcher, task bar), and the desktop entry's name, by which a desktop
// matches the windows to that entry (murla.desktop). Main thread, once the
// application object exists.

namespace murla::platform {

// Makes packaging/icons/murla.svg (compiled in) the icon of every window
// without one of its own. The picture is drawn only when a window first asks
// for it, at the sizes asked: a start that opens no window reads no picture
// and loads no SVG code.
void useApplicationIcon();

}  // namespace murla::platform
