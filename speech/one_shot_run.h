#pragma once
// What the two one-shot engines (Kokoro, Gemini) share: the description of
// the child they start, its private run folder, the record of the latest
// child for cancelling, and one run from text file to checked WAV.

#include "speech/speech_engine.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::platform {
class Child;
}

namespace murla::speech {

// A child program: the executable, its arguments (without argv[0]) and its
// complete environment.
struct KokoroSpawnPlan {
  std::string executablePath;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  bool operator==(const KokoroSpawnPlan&) const = default;
};

// The child of an engine's latest synthesize call, while it runs. The lock
// is held only to read or swap the record.
class CurrentChild {
 public:
  // A new call takes over before its child exists: from here on a cancel is
  // for this call, never for the one before it.
  void begin();
  // The call's child (none when it could not be started); a cancel that came
  // since begin() ends it at once.
  void set(std::shared_ptr<platform::Child> child);
  // Forgets `child` only if it is still the one recorded.
  void clearIf(const std::shared_ptr<platform::Child>& child);
  std::shared_ptr<platform::Child> get() const;
  // SIGTERM to the latest call's child process group while it runs, or as
  // soon as it starts; nothing when no call is under way.
  void terminate();

 private:
  mutable std::mutex lock_;
  std::shared_ptr<platform::Child> child_;
  bool starting_ = false;       // begun, child not set yet
  bool cancelPending_ = false;  // cancelled while starting
};

namespace oneshot {

// A fresh name "<temp dir><prefix><pid>-<unix ms>-<first 8 of a UUID>"; nothing is created.
std::string newRunFolder(std::string_view prefix);

// The time a one-shot child gets for `text` before it is stopped: two
// minutes to start (a first `uv` run may install packages) plus a quarter
// second per character, enough to synthesise and, in streaming runs, play
// the text at half speed.
std::chrono::milliseconds timeLimitFor(std::string_view text);

// The last non-empty line of a child's output, split at LF, CR, VT, FF,
// U+0085, U+2028 and U+2029; empty when there is none or the bytes are not
// UTF-8.
std::string lastLine(std::string_view output);

struct Request {
  KokoroSpawnPlan plan;
  std::string textFile;     // inside its run folder, which the run owns
  std::string text;         // written to textFile as it is
  std::string outPath;      // the WAV the child must leave
  std::string spawnFailed;  // "Kokoro spawn failed: "
  std::chrono::milliseconds timeLimit{0};  // zero or less: timeLimitFor(text)
  std::string secret;       // never let into an error text (empty: none)
};

// Creates the run folder (private to the user; a folder that cannot be made
// is the failure reported, with its cause), writes the text, starts the
// child with stdout and stderr on one pipe and waits for it, the run folder
// being removed on every path. Whatever was at outPath before is removed
// first and never counts: success is exit status 0 and a regular file
// written by this run. Throws SynthError.
void run(const Request& request, CurrentChild& current);

// run(), then the call's one chunk {outPath, `spokenText`, 0}; a failure is
// rethrown for the caller to report (logged here only at debug level under
// `engineClass`; its detail holds no secret).
void runReportingChunk(const Request& request, CurrentChild& current, const char* engineClass,
                       const SpeechConfig& config, const std::string& spokenText, const ChunkCallback& onChunk);

}  // namespace oneshot
}  // namespace murla::speech
