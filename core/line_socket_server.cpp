/*
 * Accepts connections on a Unix socket and turns each client's bytes into line events on the main
 * thread. The accept source runs acceptOne(), which may check the peer's user before registering
 * the client. That client's read source then leads through readFrom() to feed(), whose framer cuts
 * the lines. End of stream, read errors, over-cap input and eviction all drop a client through
 * detach(). lostAt() tells whether the path still leads to the bound socket, and relisten() binds
 * anew.
 */
#include "core/line_socket_server.h"

#include "core/unix_socket.h"
#include "platform/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace murla {

// Shared by the client table, a running feed() and the closing task detach() posts, so it outlives
// its table entry; `attached` tells feed() that the entry is gone.
struct LineSocketServer::Client {
  explicit Client(std::size_t cap) : framer(cap) {}
  LineFramer framer;
  std::unique_ptr<platform::ReadSource> source;
  bool attached = true;
  std::uint64_t lastActive = 0;  // the server's activity count at its last accept or read
};

namespace {
void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
}  // namespace

LineSocketServer::LineSocketServer(Options options, Events events)
    : options_(options), events_(std::move(events)), alive_(std::make_shared<bool>(true)) {
  MURLA_ASSERT_MAIN_THREAD();
}

// Clearing the flag turns callbacks and resumes still due into no-ops. Each detach() erases its
// entry, which ends the loop; the closing tasks hold the client, not this server.
LineSocketServer::~LineSocketServer() {
  *alive_ = false;
  acceptSource_.reset();
  while (!clients_.empty()) detach(clients_.begin()->first);
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool LineSocketServer::listen(const std::string& path, std::string* why) {
  MURLA_ASSERT_MAIN_THREAD();
  listenFd_ = bindUnixSocket(path, why);
  if (listenFd_ < 0) return false;
  // Device and inode identify the file just bound, for lostAt() to compare. lstat looks at the
  // path itself, not at a symlink's target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    boundDev_ = static_cast<std::uint64_t>(st.st_dev);
    boundIno_ = static_cast<std::uint64_t>(st.st_ino);
  }
  setNonBlocking(listenFd_);
  std::weak_ptr<bool> alive = alive_;
  acceptSource_ = std::make_unique<platform::ReadSource>(listenFd_, [this, alive] {
    if (auto a = alive.lock(); a && *a) acceptOne();
  });
  return true;
}

std::optional<std::string> LineSocketServer::lostAt(const std::string& path) const {
  MURLA_ASSERT_MAIN_THREAD();
  if (listenFd_ < 0) return std::string("the socket is not bound");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::string("the socket file was removed");
  if (!S_ISSOCK(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != boundDev_ ||
      static_cast<std::uint64_t>(st.st_ino) != boundIno_)
    return std::string("another file stands at the socket's path");
  return std::nullopt;
}

bool LineSocketServer::relisten(const std::string& path, std::string* why) {
  MURLA_ASSERT_MAIN_THREAD();
  // The source goes before its descriptor is closed, as the system may reuse the number. When
  // binding fails, listenFd_ stays negative and lostAt() reports a loss.
  acceptSource_.reset();
  acceptPaused_ = false;  // a resume still due finds the new source running
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  return listen(path, why);
}

void LineSocketServer::acceptOne() {
  ++acceptAttempts_;
  const int fd = acceptUnixClient(listenFd_);
  if (fd < 0) {
    // The connection stays waiting: left as it is, the source would fire
    // again at once and the main queue would spin.
    if (errno == EMFILE || errno == ENFILE) pauseAccepting(errno);
    return;
  }
  // A successful accept ends the shortage, so the next one starts from the shortest pause again.
  acceptPause_ = kFirstAcceptPause;
  if (options_.checkPeerUid) {
    const auto uid = peerUid(fd);
    if (!uid) {
      const int err = errno;
      if (events_.onPeerCheckFailed) events_.onPeerCheckFailed(fd, err);
      ::close(fd);
      return;
    }
    if (*uid != ::getuid()) {
      if (events_.onForeignPeer) events_.onForeignPeer(fd, *uid);
      ::close(fd);
      return;
    }
  }
  if (options_.maxClients != 0 && clients_.size() >= options_.maxClients) evictIdlest();
  registerClient(fd, true);
}

void LineSocketServer::pauseAccepting(int error) {
  if (acceptPaused_ || !acceptSource_) return;
  acceptPaused_ = true;
  acceptSource_->setEnabled(false);
  const auto pause = acceptPause_;
  acceptPause_ = std::min(acceptPause_ * 2, kLongestAcceptPause);
  // Descriptors that come and go would have it said at every pause: said
  // again only after a quiet while.
  const auto now = std::chrono::steady_clock::now();
  const bool say = !saidPause_ || now - lastPause_ > kQuietAfterShortage;
  saidPause_ = true;
  // Updated even when nothing is said: the quiet while counts from the previous pause, not from
  // the previous message.
  lastPause_ = now;
  if (say && events_.onAcceptPaused) events_.onAcceptPaused(error, pause);
  std::weak_ptr<bool> alive = alive_;
  // The number ties this resume to its own pause. After relisten() has cleared one pause and
  // another has begun, the older resume finds a different number and cannot end the new pause
  // early.
  platform::postMainAfter(pause, [this, alive, pauseNumber = ++pauses_] {
    auto a = alive.lock();
    if (!a || !*a || !acceptPaused_ || pauseNumber != pauses_) return;
    acceptPaused_ = false;
    if (acceptSource_) acceptSource_->setEnabled(true);
  });
}

void LineSocketServer::evictIdlest() {
  auto idlest = clients_.end();
  // Pairs compare left to right and false sorts before true, so clients without a partial line go
  // first, the longest inactive leading. Of (true, 3), (false, 9) and (false, 5), the last is
  // evicted.
  auto rank = [](const Client& c) { return std::make_pair(c.framer.pendingBytes() != 0, c.lastActive); };
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (idlest == clients_.end() || rank(*it->second) < rank(*idlest->second)) idlest = it;
  }
  if (idlest == clients_.end()) return;
  const int fd = idlest->first;
  if (!saidEviction_ && events_.onClientEvicted) events_.onClientEvicted(fd, options_.maxClients);
  saidEviction_ = true;
  detach(fd);
}

void LineSocketServer::registerClient(int fd, bool watch) {
  MURLA_ASSERT_MAIN_THREAD();
  auto client = std::make_shared<Client>(options_.maxPendingBytes);
  client->lastActive = ++activityClock_;
  clients_[fd] = client;
  if (!watch) return;
  setNonBlocking(fd);
  std::weak_ptr<bool> alive = alive_;
  client->source = std::make_unique<platform::ReadSource>(fd, [this, alive, fd] {
    if (auto a = alive.lock(); a && *a) readFrom(fd);
  });
}

void LineSocketServer::detach(int fd) {
  MURLA_ASSERT_MAIN_THREAD();
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  auto client = it->second;
  clients_.erase(it);
  // Eviction is reported again only after the table has emptied to half the cap, 32 clients for a
  // cap of 64, so hovering at the cap does not repeat it.
  if (clients_.size() <= options_.maxClients / 2) saidEviction_ = false;
  client->attached = false;
  // The source may be the one whose callback is running: it is silenced now
  // and dropped, with the descriptor, on a later turn of the main queue.
  if (client->source) client->source->setEnabled(false);
  ::shutdown(fd, SHUT_RDWR);
  // Until this task closes it, the descriptor number stays taken, so no new connection can get it
  // while callbacks for the old client are still unwinding.
  platform::postMain([client, fd] {
    client->source.reset();
    ::close(fd);
  });
}

void LineSocketServer::readFrom(int fd) {
  std::vector<char> buffer(options_.readSize);
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    detach(fd);  // end of stream or error: a partial line is dropped
    return;
  }
  feed(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

bool LineSocketServer::feed(int fd, std::string_view bytes) {
  MURLA_ASSERT_MAIN_THREAD();
  auto it = clients_.find(fd);
  if (it == clients_.end()) return false;
  std::shared_ptr<Client> client = it->second;  // kept while its lines run
  client->lastActive = ++activityClock_;
  // A line's handler may lead to detach() for this client; returning `attached` then stops the
  // framer before the next line.
  const auto result = client->framer.append(bytes, [&](std::string_view line) {
    if (events_.onLine) events_.onLine(fd, line);
    return client->attached;
  });
  if (result == LineFramer::Result::overCap) {
    if (events_.onOverCap) events_.onOverCap(fd, client->framer.lastOverCapBytes(), client->framer.cap());
    detach(fd);
    return false;
  }
  return client->attached;
}

}  // namespace murla
