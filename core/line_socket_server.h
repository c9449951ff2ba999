#pragma once
// The transport under the service's line sockets: a Unix-domain stream socket
// that accepts clients, checks each peer's user id before reading a byte,
// reads in bounded pieces on the main queue and cuts what arrives into lines
// with a cap on one client's unconsumed bytes. What a line means is the
// owner's business (the control socket, the legacy caption server).
//
// Main queue only; the server never writes to a client.

#include "core/line_framer.h"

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
  };
  struct Events {
    std::function<void(int fd, std::string_view line)> onLine;
    std::function<void(int fd, int error)> onPeerCheckFailed;
    std::function<void(int fd, unsigned uid)> onForeignPeer;
    std::function<void(int fd, std::size_t bytes, std::size_t cap)> onOverCap;
  };

  LineSocketServer(Options options, Events events);
  ~LineSocketServer();
  LineSocketServer(const LineSocketServer&) = delete;
  LineSocketServer& operator=(const LineSocketServer&) = delete;

  // Binds `path` (core/unix_socket.h) and starts accepting. False when the
  // socket cannot be bound.
  bool listen(const std::string& path);
  int listenFd() const { return listenFd_; }
  // Why the socket file at `path` is no longer the one this server listens
  // on (not bound at all, removed, or something else stands there); nothing
  // while it is.
  std::optional<std::string> lostAt(const std::string& path) const;
  // Closes the listening socket (connected clients stay) and binds `path`
  // again.
  bool relisten(const std::string& path);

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

 private:
  struct Client;
  void acceptOne();
  void readFrom(int fd);

  Options options_;
  Events events_;
  int listenFd_ = -1;
  // The socket file as bound: a file of another identity is not ours.
  std::uint64_t boundDev_ = 0, boundIno_ = 0;
  std::unique_ptr<platform::ReadSource> acceptSource_;
  std::map<int, std::shared_ptr<Client>> clients_;
  std::shared_ptr<bool> alive_;
};

}  // namespace murla
