#pragma once
// The calls the program makes into XInput 2 and XTest, through their
// libraries opened on the first call: most starts neither watch a function
// key nor type one, so they need not map either library (nor Xext under
// them). Any thread. Includes Xlib: for sources built on their own.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace murla::platform::x11ext {

// BadRequest when libXi cannot be opened.
Status xiQueryVersion(Display* display, int* major, int* minor);
// Does nothing without libXi (whose version query has failed before then).
void xiSelectEvents(Display* display, Window window, XIEventMask* masks, int count);
// False when libXtst cannot be opened.
Bool xtestQueryExtension(Display* display, int* event, int* error, int* major, int* minor);
// 0 (failed) without libXtst.
int xtestFakeKeyEvent(Display* display, unsigned int keycode, Bool press, unsigned long delay);

}  // namespace murla::platform::x11ext
