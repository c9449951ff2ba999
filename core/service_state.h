#pragma once
// The shared state file ~/.claude/tts/state.json: the service's typed view of
// the thirteen keys it interprets, and the only way to write the file.
//
// Reading never locks and never fails: a missing key or a value of the wrong
// kind takes its default; a missing or broken file gives the all-defaults
// view. Writing goes through update(), which holds the cross-process
// StateLock, loads the raw object with every key (the companion tool's
// "sessions", "discoveredSessions" and anything else survive), lets the
// caller change it and replaces the file by renaming a complete temporary file
// over it.

#include "core/json_fwd.h"

#include <functional>
#include <optional>
#include <string>

namespace murla {

struct ServiceState {
  std::string voice = "af_heart";
  double speed = 1.5;
  std::string player = "afplay";  // read and written, never run
  int volume = 100;               // percent
  bool muted = false;
  bool paused = false;
  bool captions = false;
  bool synthesizing = false;
  std::string lastSpeakError;
  double lastSpeakErrorAt = 0;
  bool duckOnDictation = true;
  bool voiceCommandsEnabled = true;
  bool autoSubmitEnabled = false;

  bool operator==(const ServiceState&) const = default;

  // $HOME (when set, even empty) else the OS home, + "/.claude/tts/state.json";
  // fixed at its first use in the process.
  static const std::string& path();

  // The view of the file at path() (or another file). Never fails.
  static ServiceState read();
  static ServiceState readFrom(const std::string& filePath);
  // The view of an already parsed value; anything but an object gives defaults.
  static ServiceState from(const Json& obj);

  using Mutation = std::function<void(Json& obj)>;

  // Runs `mutation` on the file's raw JSON object under the state lock and
  // writes the result (pretty-printed, sorted keys, through a temporary file
  // of a unique name beside it and a rename). True only when the change is
  // on disk. False, with the file
  // untouched and a warning logged, when:
  //  - the lock was not taken in time ("state-lock timeout; skipping write";
  //    the mutation is not called);
  //  - the file exists but cannot be read (not merely missing);
  //  - the result cannot be serialised, or writing or renaming fails;
  //  - the mutation throws.
  // A file that is not a JSON object (malformed, truncated, an array) is
  // kept as "<path>.corrupt" before the update starts from an empty object;
  // when that copy cannot be made, nothing is written.
  // Mutations must be quick and must not call update() themselves.
  static bool update(const Mutation& mutation);
  // The same on another file (tests, tools).
  static bool updateAt(const std::string& filePath, const Mutation& mutation);

  // When set, update() waits this many seconds for the lock instead of
  // StateLock::defaultTimeout. Set only by the lock probe, before updating.
  static std::optional<double> _testTimeoutOverride;

  // The thirteen keys as one object (every key present).
  Json toJson() const;
  // Strict decoding: every key required with its exact kind; nothing otherwise.
  static std::optional<ServiceState> decode(const Json& obj);
};

}  // namespace murla
