#pragma once
// What the X server says about one of our own top-level windows: whether it
// is mapped and viewable, and whether it asks to be on every desktop (the
// sticky state or desktop 0xFFFFFFFF). Used where a check must see the window
// itself rather than a count the program keeps. Main queue only.

namespace murla::platform {

struct X11WindowFacts {
  bool available = false;  // false: not on an X server (offscreen, Wayland)
  bool viewable = false;
  bool sticky = false;
  bool onAllDesktops = false;
};

X11WindowFacts x11WindowFacts(unsigned long windowId);

}  // namespace murla::platform
