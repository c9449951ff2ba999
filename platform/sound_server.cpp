#include "platform/sound_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace murla::platform {

namespace {
// Read by libpulse as properties that replace those the client sets.
constexpr const char* kPropertyOverride = "PULSE_PROP_OVERRIDE";
bool namedHere = false;
}  // namespace

void nameSoundStreams(const char* name, const char* iconName) {
  if (std::getenv(kPropertyOverride)) return;
  const std::string properties =
      std::string("application.name='") + name + "' application.icon_name='" + iconName + "'";
  namedHere = ::setenv(kPropertyOverride, properties.c_str(), 0) == 0;
}

bool childKeepsEnvironmentEntry(const char* name) { return !(namedHere && std::string(name) == kPropertyOverride); }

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
