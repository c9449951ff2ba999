#pragma once
// What the coordinator's tests read and write in their scratch home: files
// whole (the state file as a peer writes it), the state file as an object, its lock held as another program
// holds it, and the log as written so far.

#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "platform/paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace murla::app::scratch_files {

inline std::string home() { return platform::homeDir(); }

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (path != ServiceState::path()) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  // The state file as the companion writes it: under its lock, renamed into
  // place. Written bare, it could land between the service's own read and
  // rename and be lost, which no real peer's write can.
  StateLock::withLock(path, [&] {
    const std::string next = path + ".peer";
    std::ofstream(next, std::ios::binary) << text;
    std::filesystem::rename(next, path);
  });
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The state file's object; an empty one when it is missing or not an object.
inline Json stateObject() {
  auto obj = json::parseObject(readFile(ServiceState::path()));
  return obj ? *obj : Json::object();
}

// The state lock held as another program holds it: a lock file naming a
// live process. Let go at the end of the scope whatever happens.
struct PeerHoldsTheLock {
  std::string path = StateLock::lockPath(ServiceState::path());
  PeerHoldsTheLock() { writeFile(path, std::to_string(::getpid())); }
  void letGo() { ::unlink(path.c_str()); }
  ~PeerHoldsTheLock() { letGo(); }
};

inline std::string logText() {
  if (auto sink = Log::shared()->fileSink()) {
    sink->flush();
    return readFile(sink->filePath());
  }
  return {};
}

}  // namespace murla::app::scratch_files
