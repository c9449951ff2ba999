#pragma once
// The session rows the coordinator hands to the windows: the sessions being
// narrated and the sessions that could be attached.

#include "transcripts/agents.h"

#include <string>

namespace murla::ports {

// One "sessions" entry of the state file, as the menu lists it.
struct AttachedSession {
  std::string id;
  std::string cwd;
  std::string source = std::string(transcripts::kDefaultAgentId);
  std::string branch;
  std::string title;  // the session's first prompt, when the attach named it
  bool operator==(const AttachedSession&) const = default;
};

// One session the companion tool (or the session index) found.
struct DiscoveredRow {
  std::string id;
  std::string cwd;
  std::string lastText;
  std::string source = std::string(transcripts::kDefaultAgentId);
  std::string transcript;
  double mtimeMs = 0;  // Unix milliseconds of the transcript's last change
  bool active = false;
  std::string title;
  std::string branch;
  bool operator==(const DiscoveredRow&) const = default;
};

}  // namespace murla::ports
