#pragma once
// What the coordinator's tests read and write in their scratch home: files
// whole, the state file as an object, and the log as written so far.

#include "core/file_sink.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "platform/paths.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace murla::app::scratch_files {

inline std::string home() { return platform::homeDir(); }

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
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

inline std::string logText() {
  if (auto sink = Log::shared()->fileSink()) {
    sink->flush();
    return readFile(sink->filePath());
  }
  return {};
}

}  // namespace murla::app::scratch_files
