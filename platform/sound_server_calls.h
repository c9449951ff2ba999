#pragma once
// What the sound server question's module (platform/sound_server_module.cpp)
// hands the program, by a C entry point that platform/sound_server.cpp finds
// with dlsym (platform/module_loader.h says where the module is). A module of
// its own: asking whether a server is there loads the server's client
// library alone, not the output's or the microphone's.

#include "platform/dispatch.h"
#include "platform/sound_server.h"

namespace murla::platform {

struct SoundServerCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 1;
  int version;
  // Asks the sound server, wherever its client library finds it, whether it
  // answers and what outputs it has, waiting at most `patience`; never
  // starts a server. Blocks the calling thread.
  SoundServerAnswer (*ask)(Millis patience);
};

inline constexpr const char* kSoundServerEntry = "murla_sound_server_calls";
inline constexpr const char* kSoundServerModule = "libmurla-sound-server.so";

}  // namespace murla::platform
