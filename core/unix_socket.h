#pragma once
// Unix-domain stream sockets (control socket, caption server, hand-off) and
// the single-instance lock.
//
// Every descriptor made here is close-on-exec, so children (the Kokoro
// worker, uv, node) never inherit a socket or the instance lock. Linux has no
// per-socket SO_NOSIGPIPE: write to these sockets with sendAll(), which uses
// MSG_NOSIGNAL, so a peer that went away fails the write instead of killing
// the process.

#include "core/check_recorder.h"

#include <chrono>
#include <string>
#include <string_view>
#include <optional>

#include <sys/un.h>

namespace murla {

// Longest socket path accepted, in bytes (without the terminating NUL).
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// Copies `path` and its NUL into the address. A path over 103 bytes does not
// fit: the address stays as it was, stderr gets the "socket path too long"
// line (its length counts the NUL) and the result is false.
bool packSunPath(sockaddr_un& address, const std::string& path);

// A listening socket bound to `path` (permissions 0600, backlog 8), or -1
// with `why` set to the cause, worded for a user. A stale socket left at the
// path is removed first; anything at the path that is not a socket is left
// alone and the bind fails. The file is made under a umask of 077, so it is
// never open to others, not even for an instant.
int bindUnixSocket(const std::string& path, std::string* why = nullptr);

// Makes `dir` a folder only this user can enter: created (with its missing
// parents) as 0700 when absent; when it exists it must be a real folder (not
// a link) owned by this user, and group and other permissions are removed.
// False, with `why` set, when that cannot be had.
bool ensurePrivateFolder(const std::string& dir, std::string* why = nullptr);

// The user id of the process at the other end of a connected Unix socket
// (SO_PEERCRED), or nothing with errno set.
std::optional<unsigned> peerUid(int fd);

// The process at the other end of a connected Unix socket (SO_PEERCRED): for
// a client, the process that made the listening socket.
struct PeerCredentials {
  unsigned uid = 0;
  int pid = 0;
};
std::optional<PeerCredentials> peerCredentials(int fd);

// A socket connected to `path`, or -1 (nothing listening, path too long…).
int connectUnixSocket(const std::string& path);

// The same, given up at `deadline`: a listener that does not accept (stopped,
// hung) fills its backlog, and a plain connect would then wait for as long as
// it stays so. -1 with errno ETIMEDOUT when the deadline came first. The
// descriptor keeps blocking I/O; sendAllBefore() bounds a write to it.
int connectUnixSocket(const std::string& path, std::chrono::steady_clock::time_point deadline);

// Accepts one client of a listening socket as a close-on-exec descriptor, or
// -1 (errno set; EAGAIN when none is waiting on a non-blocking socket).
int acceptUnixClient(int listenFd);

// Writes all of `bytes`, retrying short writes, never raising SIGPIPE.
// False when the peer is gone or another error ends the write.
bool sendAll(int fd, std::string_view bytes);
// sendAll(), given up at `deadline` (errno ETIMEDOUT) when the reader stops
// taking bytes.
bool sendAllBefore(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Waits until the peer closes its end (end of stream), reading and dropping
// whatever it sends. True once it did, having read all this side sent; false
// with errno ETIMEDOUT at `deadline`, or ECONNRESET when the peer closed
// leaving bytes of ours unread.
bool awaitPeerClose(int fd, std::chrono::steady_clock::time_point deadline);

// The single-instance lock: an exclusive flock on `lockPath` (default:
// $HOME/.claude/tts/murla.lock, whose folder is created), stamped with the
// pid and a newline, held until the process ends. Says nothing: the caller
// knows what the launch was for and so what to tell the user.
struct ServiceLockAttempt {
  enum class Outcome {
    taken,
    // Another instance (or another descriptor of this process) holds it.
    heldElsewhere,
    // The file cannot be opened or locked; `why` says why.
    failed,
  };
  Outcome outcome = Outcome::failed;
  std::string why;
};
ServiceLockAttempt tryServiceLock(const std::optional<std::string>& lockPath = std::nullopt);

// The pid stamped in the instance lock (same default path) while another
// process holds it; nothing when nobody holds it or it cannot be read.
std::optional<int> serviceLockHolder(const std::optional<std::string>& lockPath = std::nullopt);

struct ServiceLockSelfTest {
  // $TTS_SERVICE_LOCK_SELFTEST: "[service-lock] FAIL: <name>" per failed
  // check on stderr, "[service-lock] <p> passed, <f> failed" on stdout.
  static selftest::Counts runSelfTest();
};

}  // namespace murla
