/*
 * Forwards four X11 extension calls to functions looked up at run time. Each wrapper keeps its
 * function pointer in a static local, which C++ initialises once even when threads race. A failed
 * lookup is kept as null too, so it is not retried, and the wrapper then gives its failure value
 * or does nothing.
 */
#include "platform/x11_extensions.h"

#include <dlfcn.h>

namespace murla::platform::x11ext {

namespace {

// `name` from `library`, opened once and never closed; null when either is
// missing.
template <typename Fn>
Fn symbolOf(const char* library, const char* name) {
  // RTLD_NOW binds the library's symbols here, so an unresolved one makes the open fail rather
  // than a later call.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  return handle ? reinterpret_cast<Fn>(::dlsym(handle, name)) : nullptr;
}

}  // namespace

Status xiQueryVersion(Display* display, int* major, int* minor) {
  static const auto call = symbolOf<Status (*)(Display*, int*, int*)>("libXi.so.6", "XIQueryVersion");
  return call ? call(display, major, minor) : BadRequest;
}

void xiSelectEvents(Display* display, Window window, XIEventMask* masks, int count) {
  static const auto call = symbolOf<int (*)(Display*, Window, XIEventMask*, int)>("libXi.so.6", "XISelectEvents");
  if (call) call(display, window, masks, count);
}

Bool xtestQueryExtension(Display* display, int* event, int* error, int* major, int* minor) {
  static const auto call =
      symbolOf<Bool (*)(Display*, int*, int*, int*, int*)>("libXtst.so.6", "XTestQueryExtension");
  return call ? call(display, event, error, major, minor) : False;
}

int xtestFakeKeyEvent(Display* display, unsigned int keycode, Bool press, unsigned long delay) {
  static const auto call =
      symbolOf<int (*)(Display*, unsigned int, Bool, unsigned long)>("libXtst.so.6", "XTestFakeKeyEvent");
  return call ? call(display, keycode, press, delay) : 0;
}

}  // namespace murla::platform::x11ext
