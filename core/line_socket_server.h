#pragma once
// The transport under the service's line sockets: a Unix-domain stream socket
// that accepts clients, checks each peer's user id before reading a byte,
// reads in bounded pieces on the main queue and cuts what arrives into lines
// with a cap on one client's unconsumed bytes. What a line means is the
// owner's business (the control socket, the legacy caption server).
//
// Clients hold descriptors, and descriptors run out. The number of clients
// can be capped: a newcomer over the cap closes the client that has been
// idle longest. When accepting itself fails for want of descriptors the
// waiting connection stays in the backlog, so accepting pauses and is tried
// again after a growing delay instead of waking the main queue at once for
// ever.
//
// Main queue only; the server never writes to a client.

#include "core/line_framer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace murla {

namespace platform {
class ReadSource;
}

class LineSocketServer {
 public:
  struct Options {
    std::size_t readSize = 8192;         // bytes per read
    std::size_t maxPendingBytes = 1048576;
    bool checkPeerUid = true;            // only this user's processes get in
    std::size_t maxClients = 0;          // 0: no cap
  };
  struct Events {
    std::function<void(int fd, std::string_view line)> onLine;
    std::function<void(int fd, int error)> onPeerCheckFailed;
    std::function<void(int fd, unsigned uid)> onForeignPeer;
    std::function<void(int fd, std::size_t bytes, std::size_t cap)> onOverCap;
    // A client closed to make room for a newcomer (idle the longest); said
    // for the first of a run, until the clients fall to half the cap.
    std::function<void(int fd, std::size_t cap)> onClientEvicted;
    // Accepting failed for want of descriptors (EMFILE, ENFILE) and pauses
    // for `retryIn`; said once, and again only for a shortage that comes
    // after a quiet minute.
    std::function<void(int error, std::chrono::milliseconds retryIn)> onAcceptPaused;
  };

  // The pause after the first failed accept, doubled after each failed try
  // up to the longest.
  static constexpr std::chrono::milliseconds kFirstAcceptPause{50};
  static constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
  static constexpr std::chrono::seconds kQuietAfterShortage{60};

  LineSocketServer(Options options, Events events);
  ~LineSocketServer();
  LineSocketServer(const LineSocketServer&) = delete;
  LineSocketServer& operator=(const LineSocketServer&) = delete;

  // Binds `path` (core/unix_socket.h) and starts accepting. False when the
  // socket cannot be bound, with `why` set to the cause.
  bool listen(const std::string& path, std::string* why = nullptr);
  int listenFd() const { return listenFd_; }
  // Why the socket file at `path` is no longer the one this server listens
  // on (not bound at all, removed, or something else stands there); nothing
  // while it is.
  std::optional<std::string> lostAt(const std::string& path) const;
  // Closes the listening socket (connected clients stay) and binds `path`
  // again.
  bool relisten(const std::string& path, std::string* why = nullptr);

  // One read step for a client, as if `bytes` had just been read from it:
  // the cap, then the lines. False when the client is gone afterwards (over
  // the cap, or detached by a line's handler).
  bool feed(int fd, std::string_view bytes);

  // Registers `fd` as a client without watching it (tests); the server owns
  // and closes it from now on.
  void registerClient(int fd, bool watch);
  bool hasClient(int fd) const { return clients_.count(fd) != 0; }
  // Removes a client and closes its descriptor.
  void detach(int fd);
  std::size_t clientCount() const { return clients_.size(); }
  // Whether accepting is paused for want of descriptors (tests).
  bool acceptPaused() const { return acceptPaused_; }
  // Accept attempts made so far (tests: a paused server makes few).
  std::uint64_t acceptAttempts() const { return acceptAttempts_; }

 private:
  struct Client;
  void acceptOne();
  void pauseAccepting(int error);
  // Closes the client idle the longest: one without a partial line first.
  void evictIdlest();
  void readFrom(int fd);

  Options options_;
  Events events_;
  int listenFd_ = -1;
  // The socket file as bound: a file of another identity is not ours.
  std::uint64_t boundDev_ = 0, boundIno_ = 0;
  std::unique_ptr<platform::ReadSource> acceptSource_;
  std::map<int, std::shared_ptr<Client>> clients_;
  // Counts accepts and reads, so that a client's last turn orders it by idleness.
  std::uint64_t activityClock_ = 0;
  std::uint64_t acceptAttempts_ = 0;
  bool acceptPaused_ = false;
  std::uint64_t pauses_ = 0;  // a resume ends only the pause that scheduled it
  bool saidPause_ = false;
  std::chrono::steady_clock::time_point lastPause_;
  bool saidEviction_ = false;
  std::chrono::milliseconds acceptPause_ = kFirstAcceptPause;
  std::shared_ptr<bool> alive_;
};

}  // namespace murla
