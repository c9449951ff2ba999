#include "app/launch_mode.h"

#include "app/command_line.h"
#include "app/coordinator/session_rules.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "core/ipc_server.h"
#include "core/json.h"
#include "core/unix_socket.h"
#include "platform/paths.h"
#include "platform/signal_mask.h"
#include "search/desktop_search.h"
#include "search/running_agents.h"
#include "search/session_index.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <thread>

namespace murla::app {

std::string defaultServiceSocketPath() { return platform::homeDir() + "/.claude/tts/service.sock"; }

bool isTtsUrl(const std::string& arg) { return arg.rfind("tts://", 0) == 0; }

namespace {

// The signals that end a launch while it waits on another process: blocked
// from the start for the service the launch may become, and let through for
// each wait, where their default action ends the launch at once.
platform::LetSignalsThrough launchEndsOnSignal() { return platform::LetSignalsThrough({SIGTERM, SIGINT, SIGHUP}); }

// A bound as a message shows it: whole seconds, else milliseconds.
std::string shownBound(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// The last "--socket <value>" wins; an empty value counts as missing.
std::string findSocket(const std::vector<std::string>& argv) {
  std::string found;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--socket" && i + 1 < argv.size()) {
      found = argv[i + 1];
      ++i;
    }
  }
  return found;
}

// A decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> parseInteger(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return std::nullopt;
  if (!std::all_of(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

PlayerArgs parsePlayer(const std::vector<std::string>& argv, std::vector<std::string>* notes) {
  PlayerArgs p;
  p.wav = argv[1];
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const bool hasNext = i + 1 < argv.size();
    if (a == "--volume") {
      if (hasNext) {
        if (auto v = parseInteger(argv[i + 1])) {
          if (auto note = volumeClampNote(*v); note && notes) notes->push_back(*note);
          p.volume = static_cast<float>(std::clamp<std::int64_t>(*v, 0, 100)) / 100.0f;
          ++i;
        }
      }
    } else if (a == "--title" || a == "--artist" || a == "--snippet" || a == "--captions-sock") {
      if (!hasNext) continue;
      const std::string& v = argv[++i];
      if (a == "--title") p.title = v;
      else if (a == "--artist") p.artist = v;
      else if (a == "--snippet") p.snippet = v;
      else p.captionsSock = v;
    } else if (a == "--captions") {
      p.captions = true;
    }
  }
  return p;
}

}  // namespace

Mode parseMode(const std::vector<std::string>& argv, Notifier notifyService, std::vector<std::string>* notes,
               SessionFinder sessionExists, std::chrono::milliseconds bound) {
  // Hands `command` over: how the launch ends once the service took it or
  // did not answer (`notDone` says what was then not done); nothing when no
  // service runs.
  const auto handOver = [&](const std::string& command, const std::string& url,
                            const std::string& notDone) -> std::optional<ExitNow> {
    const std::string socket = defaultServiceSocketPath();
    const HandOff sent = notifyService(socket, command, url, std::chrono::steady_clock::now() + bound);
    if (sent.outcome == HandOff::Outcome::taken) return ExitNow{0, ""};
    if (sent.outcome == HandOff::Outcome::noService) return std::nullopt;
    return ExitNow{1, "murla: the running service" + (sent.pid ? " (pid " + std::to_string(*sent.pid) + ")" : "") +
                          " did not answer on " + quotedArgument(socket) + " within " + shownBound(bound) + "; " +
                          notDone};
  };
  if (argv.size() < 2) {
    if (auto done = handOver("search", "", "not opened: the search window")) return *done;
    return ServiceMode{defaultServiceSocketPath(), {}, false, true};
  }
  if (argv.size() == 2 && (argv[1] == "--help" || argv[1] == "-h")) return ExitNow{0, usageText(), true};
  // The desktop entry's actions, for desktops without a tray.
  if (argv.size() == 2 && argv[1] == "--settings") {
    if (auto done = handOver("settings", "", "not opened: the settings window")) return *done;
    return ServiceMode{defaultServiceSocketPath(), {}, true};
  }
  if (argv.size() == 2 && argv[1] == "--quit") {
    if (auto done = handOver("quit", "", "it has not quit")) return *done;
    return ExitNow{0, "murla: no service is running"};
  }
  // For a desktop shortcut where the hot key cannot be heard (Wayland).
  if (argv.size() == 2 && argv[1] == "--speak-selection") {
    if (auto done = handOver("speak", "", "the selection was not read")) return *done;
    return ExitNow{1, "murla: no service is running; start murla first"};
  }
  if (argv.size() == 2 && argv[1] == "--version") return ExitNow{0, versionText(), true};
  const auto has = [&](const char* option) {
    return std::find(argv.begin() + 1, argv.end(), option) != argv.end();
  };
  if (has("--service") || has("--captions-serve")) {
    const bool service = has("--service");
    const std::string socket = findSocket(argv);
    if (socket.empty())
      return ExitNow{2, service ? "--service requires --socket <path>" : "--captions-serve requires --socket <path>"};
    if (service) return ServiceMode{socket, {}};
    return CaptionsServeMode{socket};
  }
  // What the desktop runs for a tts:// link: hand it to the running service,
  // or become the service and open it once started.
  if (isTtsUrl(argv[1])) {
    if (auto why = linkProblem(argv[1])) return ExitNow{2, *why};
    if (sessionExists) {
      const std::string id = search::DesktopSearchIndexer::parseURL(argv[1])->sessionId;
      if (!sessionExists(id))
        return ExitNow{1, "murla: cannot open " + quotedArgument(argv[1]) + ": no session " + quotedArgument(id) +
                              " in the session index or the agents' folders"};
    }
    if (auto done = handOver("open", argv[1], "not opened: " + quotedArgument(argv[1]))) return *done;
    return ServiceMode{defaultServiceSocketPath(), {argv[1]}};
  }
  // A mistyped option is reported, never looked for as a file. The player's
  // own options keep their place as a file name in front, as before.
  if (!argv[1].empty() && argv[1][0] == '-') {
    if (argv[1] == "--help" || argv[1] == "-h" || argv[1] == "--version" || argv[1] == "--settings" || argv[1] == "--quit" ||
        argv[1] == "--speak-selection")
      return ExitNow{2, "murla: " + argv[1] + " takes no other arguments"};
    if (!isKnownOption(argv[1])) return ExitNow{2, unknownOptionMessage(argv[1])};
  }
  return parsePlayer(argv, notes);
}

std::optional<ExitNow> takeLockOrHandOver(const ServiceMode& service, Notifier notifyService,
                                          std::chrono::milliseconds bound, const std::optional<std::string>& lockPath) {
  using Outcome = ServiceLockAttempt::Outcome;
  struct Request {
    std::string command, url, shown;
    bool handed = false;
  };
  std::vector<Request> requests;
  for (const auto& url : service.urls) requests.push_back({"open", url, quotedArgument(url)});
  if (service.openSettings) requests.push_back({"settings", "", "the settings window"});
  if (service.bare) requests.push_back({"search", "", "the search window"});
  const auto notOpened = [&] {
    std::string shown;
    for (const auto& r : requests) {
      if (r.handed) continue;
      shown += (shown.empty() ? "" : ", ") + r.shown;
    }
    return shown.empty() ? std::string() : "; not opened: " + shown;
  };

  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const ServiceLockAttempt lock = tryServiceLock(lockPath);
    if (lock.outcome == Outcome::taken) return std::nullopt;
    if (lock.outcome == Outcome::failed) return ExitNow{1, "murla: cannot start the service: " + lock.why + notOpened()};
    if (requests.empty()) return ExitNow{0, "tts: another Murla service is already running; exiting duplicate service."};
    // Each request once, in order: a link handed over is not sent again
    // while a later one waits.
    bool allHanded = true;
    for (auto& r : requests) {
      if (!r.handed) r.handed = notifyService(service.socket, r.command, r.url, deadline).outcome == HandOff::Outcome::taken;
      if (!r.handed) {
        allHanded = false;
        break;
      }
    }
    if (allHanded) return ExitNow{0, ""};
    if (std::chrono::steady_clock::now() >= deadline) {
      return ExitNow{1, "murla: another Murla instance holds the instance lock but did not answer on " +
                            quotedArgument(service.socket) + " within " + shownBound(bound) + notOpened()};
    }
    const auto ends = launchEndsOnSignal();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool sessionExistsOnDisk(StateStore& state, const std::string& sessionId) {
  // A session the companion tool lists with its transcript counts too.
  // Read as the service reads it: a pipe or a device there never holds the
  // launch.
  if (auto reading = state.reading()) {
    for (const auto& row : SessionRules::readSessions(*reading->obj).discovered)
      if (row.id == sessionId && !row.transcript.empty()) return true;
  }
  // By names on disk: loading the index's cache and summarising what it
  // finds would cost a launch more than the hand-off itself.
  if (search::SessionIndex::hasTranscript(sessionId, search::SessionIndex::defaultProjectsRoot(),
                                          search::otherAgentRootDirs()))
    return true;
  // An Aider session is found from its running process.
  if (sessionId.rfind("aider-", 0) == 0) {
    for (const auto& s : search::runningAiderSessions())
      if (s.id == sessionId) return true;
  }
  return false;
}

HandOff tryNotifyExistingService(const std::string& socketPath, const std::string& commandName, const std::string& url,
                                 Deadline giveUpAt) {
  Json command = {{"cmd", commandName}, {"proto", IPC_PROTO_VERSION}};
  if (!url.empty()) command["url"] = url;
  // The only speak command handed over is --speak-selection's.
  if (commandName == "speak") command["shape"] = "clipboard";
  HandOff sent;
  {
    const auto ends = launchEndsOnSignal();
    sent = sendControlCommand(socketPath, command, giveUpAt);
  }
  // A listener whose backlog stayed full gave no pid: the service is the
  // instance lock's holder.
  if (sent.outcome == HandOff::Outcome::unanswered && !sent.pid) sent.pid = serviceLockHolder();
  return sent;
}

}  // namespace murla::app
