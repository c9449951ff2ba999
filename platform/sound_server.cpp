#include "platform/sound_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace murla::platform {

bool soundServerReachable() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return true;
  std::string socket;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    socket = std::string(runtime) + "/pulse/native";
  } else {
    socket = "/run/user/" + std::to_string(::getuid()) + "/pulse/native";
  }
  struct stat st {};
  return ::stat(socket.c_str(), &st) == 0;
}

}  // namespace murla::platform
