#pragma once
// Reading the command line into one of the three modes, and the hand-off of
// a second launch to the service that already runs.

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

// The command line as a mode. `notifyService` is the hand-off: it gets the
// command to send to a running service and answers whether one took it. It
// is asked only for a bare launch ({"cmd":"search"}), for a tts:// link
// ({"cmd":"open","url":…}), for --settings and --quit (the desktop
// entry's actions) and for --speak-selection ({"cmd":"speak","shape":
// "clipboard"}); without a service, a link or --settings is kept for the
// service this process becomes instead (a link is never taken for a WAV
// file), and --quit and --speak-selection have nothing to reach. A link
// that names no session, and a leading argument that looks like an option
// and is none, end the launch with status 2 before anything is handed over.
// Values that were changed to fit (a --volume out of range) leave a line in
// `notes` for standard error.
//
// `sessionExists`, when given, is asked about a link's session before
// anything else happens to the link: a session found nowhere ends the launch
// with status 1 and a line that says so.
using Notifier = bool (*)(const std::string& socketPath, const std::string& commandName,
                          const std::string& url);
using SessionFinder = std::function<bool(const std::string& sessionId)>;
Mode parseMode(const std::vector<std::string>& argv, Notifier notifyService,
               std::vector<std::string>* notes = nullptr, SessionFinder sessionExists = {});

// The real finder: a discovered session the state file (read through
// `state`) lists with its transcript, a transcript of that id (by its name)
// in the projects folder or the agents' folders, or the session of a
// running aider.
bool sessionExistsOnDisk(StateStore& state, const std::string& sessionId);

// The real hand-off on the control socket.
bool tryNotifyExistingService(const std::string& socketPath, const std::string& commandName,
                              const std::string& url);

}  // namespace murla::app
