#pragma once
// Reading the command line into one of the three modes, and the hand-off of
// a second launch to the service that already runs.

#include "core/ipc_server.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace murla {
class StateStore;
}  // namespace murla

namespace murla::app {

struct PlayerArgs {
  std::string wav;
  float volume = 1.0f;
  std::string title = "Claude narration";
  std::string artist = "TTS";
  std::string snippet;
  bool captions = false;
  std::optional<std::string> captionsSock;

  bool operator==(const PlayerArgs&) const = default;
};

struct ServiceMode {
  std::string socket;
  // tts:// links given on the command line, opened once the service runs.
  std::vector<std::string> urls;
  // Open the settings window once the service runs (murla --settings).
  bool openSettings = false;
  // A bare launch: should another instance hold the instance lock after
  // all, that one is asked for its search window, as a bare launch asks a
  // running service.
  bool bare = false;
  bool operator==(const ServiceMode&) const = default;
};
struct CaptionsServeMode {
  std::string socket;
  bool operator==(const CaptionsServeMode&) const = default;
};
// Leave at once with this status (after a hand-off, or a usage error whose
// line is in `message`; the help and version texts go to standard output).
struct ExitNow {
  int status = 0;
  std::string message;
  bool toStdout = false;
  bool operator==(const ExitNow&) const = default;
};

using Mode = std::variant<ServiceMode, CaptionsServeMode, PlayerArgs, ExitNow>;

// $HOME (even when empty) or the account's home, + "/.claude/tts/service.sock".
std::string defaultServiceSocketPath();

// Whether `arg` is a link of the desktop's tts:// scheme.
bool isTtsUrl(const std::string& arg);

// How long a launch waits on the service's socket (to connect, to write,
// for the service to read what it wrote) and for a lock holder's socket to
// answer: a service still starting on a loaded machine answers well within
// it; one that does not (stopped, hung) is named and the launch ends.
inline constexpr std::chrono::seconds kServiceAnswerBound{10};

// The command line as a mode. `notifyService` is the hand-off: it gets the
// command to send to a running service, with the moment to give up at, and
// answers what became of it. It is asked only for a bare launch
// ({"cmd":"search"}), for a tts:// link ({"cmd":"open","url":…}), for
// --settings and --quit (the desktop entry's actions) and for
// --speak-selection ({"cmd":"speak","shape":"clipboard"}); without a
// service, a link or --settings is kept for the service this process becomes
// instead (a link is never taken for a WAV file), and --quit and
// --speak-selection have nothing to reach. A service that does not answer
// within `bound` ends the launch with status 1 and a line naming it (its pid
// when known) and what was not done. A link that names no session, and a
// leading argument that looks like an option and is none, end the launch
// with status 2 before anything is handed over. Values that were changed to
// fit (a --volume out of range) leave a line in `notes` for standard error.
//
// `sessionExists`, when given, is asked about a link's session before
// anything else happens to the link: a session found nowhere ends the launch
// with status 1 and a line that says so.
using Deadline = std::chrono::steady_clock::time_point;
using Notifier = HandOff (*)(const std::string& socketPath, const std::string& commandName, const std::string& url,
                             Deadline giveUpAt);
using SessionFinder = std::function<bool(const std::string& sessionId)>;
Mode parseMode(const std::vector<std::string>& argv, Notifier notifyService,
               std::vector<std::string>* notes = nullptr, SessionFinder sessionExists = {},
               std::chrono::milliseconds bound = kServiceAnswerBound);

// For a launch about to become the service. Nothing when it took the
// instance lock and goes on. When another instance holds the lock (two
// launches at the same moment, the other one still starting), what this
// launch was asked for (its link, its window; nothing for --service) is
// handed to that one through `notifyService` once its socket answers, and
// the launch ends with status 0. The lock and the socket are tried again
// every 50 ms: a holder that lets the lock go meanwhile is followed by this
// launch as the service. A holder that has not answered within `bound`, or
// a lock that cannot be taken at all, ends the launch with status 1 and a
// line saying why and what was not opened.
std::optional<ExitNow> takeLockOrHandOver(const ServiceMode& service, Notifier notifyService,
                                          std::chrono::milliseconds bound,
                                          const std::optional<std::string>& lockPath = std::nullopt);

// The real finder: a discovered session the state file (read through
// `state`) lists with its transcript, a transcript of that id (by its name)
// in the projects folder or the agents' folders, or the session of a
// running aider.
bool sessionExistsOnDisk(StateStore& state, const std::string& sessionId);

// The real hand-off on the control socket. The launch's ending signals
// (SIGTERM, SIGINT, SIGHUP), blocked for the service it may become, end it
// while it waits here. A listener that did not take the connection is named
// by the instance lock's holder.
HandOff tryNotifyExistingService(const std::string& socketPath, const std::string& commandName,
                                 const std::string& url, Deadline giveUpAt);

}  // namespace murla::app
