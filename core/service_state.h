#pragma once
// ~/.claude/tts/state.json, which the companion tool edits too: a typed view
// of the keys the service uses (serviceStateFields), and the one way this
// program writes the file.
//
// Reads take no lock and cannot fail: an absent key, or one holding another
// kind of value, falls back to its default; a file we cannot read or parse
// gives the defaults throughout. Writes go through updateAt(): under the cross-process StateLock
// it loads the whole raw object, so keys we do not know (the companion tool's
// "sessions", "discoveredSessions", ...) are kept, applies the change and
// renames a finished temporary file into place.

#include "core/json_fwd.h"
#include "core/status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace murla {

// The names of the service's keys in the file: written here once, used by
// the rows below and by StateChange's setters (core/state_store.h).
namespace state_keys {
inline constexpr const char voice[] = "voice";
inline constexpr const char speed[] = "speed";
inline constexpr const char player[] = "player";
inline constexpr const char volume[] = "volume";
inline constexpr const char muted[] = "muted";
inline constexpr const char paused[] = "paused";
inline constexpr const char captions[] = "captions";
inline constexpr const char synthesizing[] = "synthesizing";
inline constexpr const char lastSpeakError[] = "lastSpeakError";
inline constexpr const char lastSpeakErrorAt[] = "lastSpeakErrorAt";
inline constexpr const char duckOnDictation[] = "duckOnDictation";
inline constexpr const char voiceCommandsEnabled[] = "voiceCommandsEnabled";
inline constexpr const char autoSubmitEnabled[] = "autoSubmitEnabled";
}  // namespace state_keys

// The members are the file's keys, each initialised to the key's default;
// serviceStateFields below names them.
struct ServiceState {
  std::string voice = "af_heart";
  double speed = 1.5;
  std::string player = "paplay";  // read and written, never run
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

  // The speeds every engine takes; a speed read outside them is held within.
  static constexpr double minSpeed = 0.1;
  static constexpr double maxSpeed = 4.0;
  // The volumes there are, in percent; a number read outside them is held
  // within (a fraction rounded first).
  static constexpr int minVolume = 0;
  static constexpr int maxVolume = 100;

  // Under $HOME (used even when empty) or else the account's home folder;
  // worked out once per process.
  static const std::string& path();

  // No real state file comes near this: it holds a dozen settings and the
  // session lists, a few hundred bytes per session, so even thousands of
  // sessions stay within a few megabytes. A larger file is refused unread.
  static constexpr std::size_t maxFileBytes = std::size_t{16} << 20;

  // The bytes of the state file at `filePath`, read as a file other programs
  // write: a regular file only (links followed), opened without waiting, so
  // that a pipe or a device never holds the caller, and no larger than
  // maxFileBytes. A failure isMissing() says there is no file; one that
  // isPassing() (the process is out of descriptors or memory) says nothing
  // of the file. Any other is a refusal, logged once per file and cause:
  // every reader then sees no file and updateAt() leaves it exactly as it is.
  // Without `sayRefusal` the refusal is not logged (a launch that only hands
  // a link to the running service leaves that to the service).
  // updateAt() writes nothing after any failure but a missing file. Any thread.
  static Result<std::string> readFileAt(const std::string& filePath, bool sayRefusal = true);
  static bool isMissing(int error);
  static bool isPassing(int error);
  // Why readFileAt() refused a file with `error`, in a few words that do not
  // repeat its path ("not a regular file", "larger than 16 MiB", ...).
  static std::string refusalCause(int error);

  // The view of the file at path() (or another file). Never fails.
  static ServiceState read();
  static ServiceState readFrom(const std::string& filePath);
  // The view of an already parsed value; anything but an object gives defaults.
  static ServiceState from(const Json& obj);

  using Mutation = std::function<void(Json& obj)>;

  // Applies `mutation` to the raw object of the file at `filePath` while
  // holding the state lock and writes the result back pretty-printed with
  // sorted keys (a uniquely named temporary beside the file, then a rename).
  // The program writes through its StateStore (core/state_store.h), which
  // calls this on the path the composition root chose; tests and tools call
  // it to write as another program would. Returns true once the change is on
  // disk. Returns false, logs a warning and leaves the file as it was if:
  //  - the lock did not come within `lockTimeout` seconds ("state-lock
  //    timeout; skipping write"; `mutation` never runs);
  //  - the file exists but readFileAt() refuses it (a missing file is fine);
  //  - serialising, writing or renaming failed;
  //  - `mutation` threw.
  // Anything but a JSON object in the file (bad text, a cut-off write, an
  // array) is first saved as "<path>.corrupt" (earlier copies moved on to
  // "<path>.corrupt.1" … ".corrupt.4") and the update starts from {};
  // if that copy fails, nothing is written. A file nested deeper than
  // json::kMaxDepth is never parsed nor replaced: the update returns false
  // after one warning per file content.
  // Mutations must be quick and must not update the file themselves.
  //
  // A file at path() started afresh that way is first given what the reset
  // filler puts back (the service's attached sessions), so a reset never
  // hides what the service is doing.
  static bool updateAt(const std::string& filePath, const Mutation& mutation);
  static bool updateAt(const std::string& filePath, const Mutation& mutation, double lockTimeout);
  // The same for a writer that keeps its change through a busy lock and
  // says so itself: a time-out sets `*lockBusy` and is not logged here.
  // With `cause`, what the writer tries again and says once is handed back
  // rather than logged at every try: why the lock file could not be made
  // ("cannot create <lock>: <the errno's text>"; empty while another holds
  // the lock), or why the write failed (a full disk).
  static bool updateAt(const std::string& filePath, const Mutation& mutation, double lockTimeout, bool* lockBusy,
                       std::string* cause = nullptr);

  // The filler of reset state files, for the default path; any thread, run
  // under the state lock. A token to clear it with; setting another replaces
  // it.
  using ResetFiller = std::function<void(Json& fresh)>;
  static std::uint64_t setResetFiller(ResetFiller filler);
  // Clears the filler if `token` still names it.
  static void clearResetFiller(std::uint64_t token);

  // Every key of the view as one object.
  Json toJson() const;
  // Strict decoding: every key required with its exact kind; nothing otherwise.
  static std::optional<ServiceState> decode(const Json& obj);
};

// One row per key of the file: the key and the member that holds it. The
// member's type picks the rule a value must pass (string, number, whole
// number, Boolean) and its initialiser above is the key's default. Reading,
// writing and strict decoding all walk these rows, so a new key is a member
// and a row.
struct ServiceStateField {
  using Member = std::variant<std::string ServiceState::*, double ServiceState::*, int ServiceState::*,
                              bool ServiceState::*>;
  const char* key;
  Member member;
};

inline constexpr ServiceStateField serviceStateFields[] = {
    {state_keys::voice, &ServiceState::voice},
    {state_keys::speed, &ServiceState::speed},
    {state_keys::player, &ServiceState::player},
    {state_keys::volume, &ServiceState::volume},
    {state_keys::muted, &ServiceState::muted},
    {state_keys::paused, &ServiceState::paused},
    {state_keys::captions, &ServiceState::captions},
    {state_keys::synthesizing, &ServiceState::synthesizing},
    {state_keys::lastSpeakError, &ServiceState::lastSpeakError},
    {state_keys::lastSpeakErrorAt, &ServiceState::lastSpeakErrorAt},
    {state_keys::duckOnDictation, &ServiceState::duckOnDictation},
    {state_keys::voiceCommandsEnabled, &ServiceState::voiceCommandsEnabled},
    {state_keys::autoSubmitEnabled, &ServiceState::autoSubmitEnabled},
};

}  // namespace murla
