#pragma once
// Commands arrive here one JSON object per line, sent by the companion tool,
// scripts or a second launch of this user; nothing is ever written back.
// The transport and framing are LineSocketServer's; this layer checks each
// line (a JSON object with an accepted "proto"), flattens a version-2
// request's nested keys and passes the result to the command callback.

#include "core/json_fwd.h"
#include "core/line_socket_server.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace murla {

inline constexpr int IPC_PROTO_VERSION = 1;
inline const std::set<std::int64_t> IPC_PROTO_ACCEPTED = {1, 2};
inline constexpr std::size_t IPC_MAX_CLIENT_BYTES = 1048576;
inline constexpr std::size_t IPC_READ_BYTES = 8192;
// Clients connected at once. A command is one line on a connection of its
// own, so real use holds a handful; the cap keeps clients that connect and
// stay from taking every descriptor the service has (a common limit is 256).
inline constexpr std::size_t IPC_MAX_CLIENTS = 64;

class IPCServer {
 public:
  explicit IPCServer(std::string socketPath);
  ~IPCServer();

  const std::string& socketPath() const { return socketPath_; }

  // Receives every accepted, normalised command, on the main queue, in the
  // order the lines arrived.
  std::function<void(const Json& command)> onCommand;

  // Binds the socket (in a folder only this user can enter when it is the
  // default one) and starts accepting; the socket file is removed when the
  // process exits through platform::exitProcess(). False after the error
  // log line when the socket cannot be bound, with `why` set to the cause.
  bool listen(std::string* why = nullptr);
  // listen(), and on failure the standard-error line and exit status 1.
  void start();
  // The tick's look at the socket file: when it was removed (or replaced),
  // binds again with the checks of the start, logging why. A path that
  // another file holds is left alone; it is said once, not at every tick.
  void keepListening();

  // Flat keys win over "args", which win over "target"; envelope keys stay.
  static Json normalize(const Json& object);

  void handleLine(std::string_view line, int fd);
  // One read's bytes for client `fd`: false when the client was dropped.
  bool appendAndCheckCap(int fd, std::string_view bytes);

  // Test hooks.
  void _selftestRegisterFakeClient(int fd) { transport_.registerClient(fd, false); }
  bool _selftestHasClient(int fd) const { return transport_.hasClient(fd); }
  void _selftestForceDetach(int fd) { transport_.detach(fd); }

 private:
  // The default socket folder made private again (bind and rebind alike);
  // a failure is logged when `say`.
  void keepFolderPrivate(bool say);

  std::string socketPath_;
  LineSocketServer transport_;
  bool listening_ = false;
  bool exitRemovalRegistered_ = false;
  std::string lastLoss_;
};

// What became of a command handed to a running service.
struct HandOff {
  enum class Outcome {
    // The service read the line: it closed its end after it.
    taken,
    // Nobody of ours listens there, or the listener went away unread.
    noService,
    // Something listens but did not take the connection, the line or its
    // end before the deadline (stopped, hung, or busy for that long).
    unanswered,
  };
  Outcome outcome = Outcome::noService;
  // The listening process, once the connection was made.
  std::optional<int> pid;
};

// Sends one command line to a running service at `socketPath` (the
// hand-off): connects, checks that the listener runs as this user, writes the
// compact object and a line feed, ends its side and waits for the service to
// end its side, which it does once it has read the line (or once it has
// quit, for "quit"). Every step is given up at `deadline`.
HandOff sendControlCommand(const std::string& socketPath, const Json& command,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace murla
