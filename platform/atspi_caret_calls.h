#pragma once
// What the AT-SPI caret module (platform/atspi_caret_module.cpp) hands the
// program, by a C entry point that platform/atspi_caret.cpp finds with dlsym
// (platform/module_loader.h says where the module is).

#include "platform/atspi_caret.h"

namespace murla::platform {

struct AtspiCaretCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 1;
  int version;
  // Starts the focus follower (a thread running AT-SPI's main loop for the
  // life of the process) and waits a little for it to be listening; never null.
  void* (*start)();
  // Whether the follower is listening to focus events.
  bool (*active)(void* follower);
  // Reads the caret of the last focused element on the follower's thread and
  // hands it, or null for nothing, to `answer` there, exactly once. The module
  // cannot reach the program's queues: the caller moves the answer on.
  void (*query)(void* follower, int timeoutMs, void (*answer)(void* context, const ScreenRect* caret),
                void* context);
};

inline constexpr const char* kAtspiCaretEntry = "murla_atspi_caret_calls";
inline constexpr const char* kAtspiCaretModule = "libmurla-atspi-caret.so";

}  // namespace murla::platform
