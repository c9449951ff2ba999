/*
 * Receives JSON commands, one per line, over a Unix socket and passes them to onCommand, and also
 * holds the client side that sends one such command. The transport owns the connections and calls
 * handleLine() for a line, which parses it, checks its protocol number, flattens it with
 * normalize() and dispatches it. start() or listen() must succeed once before keepListening(),
 * called at intervals, does anything; from then on it binds the socket again whenever it is lost.
 * sendControlCommand() needs no server object and reports its result as a HandOff.
 */
#include "core/ipc_server.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "platform/paths.h"
#include "platform/process_exit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>

namespace murla {

namespace {

const LogPtr& ipcLog() {
  static const LogPtr log = Log::shared()->child({{"class", "IPCServer"}});
  return log;
}

std::string acceptedList() {
  std::string out;
  for (auto v : IPC_PROTO_ACCEPTED) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

std::string sampleOf(std::string_view line) {
  std::string_view head = line.substr(0, 80);
  if (!text::isValidUtf8(head)) return "<non-utf8>";
  return std::string(head);
}

// Text and newline go out in a single write, so output from other threads is not placed between
// them by this function.
void writeStderr(const std::string& line) {
  const std::string s = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, s.data(), s.size());
  (void)ignored;
}

}  // namespace

// The line callback keeps `this`, so the server must stay at the same address for as long as the
// transport can deliver lines. The other callbacks only log and capture nothing.
IPCServer::IPCServer(std::string socketPath)
    : socketPath_(std::move(socketPath)),
      transport_(
          LineSocketServer::Options{IPC_READ_BYTES, IPC_MAX_CLIENT_BYTES, true, IPC_MAX_CLIENTS},
          LineSocketServer::Events{
              [this](int fd, std::string_view line) { handleLine(line, fd); },
              [](int fd, int err) {
                ipcLog()->warn("ipc getpeereid failed, dropping", {{"input", {{"fd", fd}, {"errno", err}}}});
              },
              [](int fd, unsigned uid) {
                ipcLog()->warn("ipc rejecting foreign uid", {{"input", {{"fd", fd}, {"uid", uid}}}});
              },
              [](int fd, std::size_t bytes, std::size_t cap) {
                ipcLog()->warn("ipc client over byte cap, detaching",
                               {{"input", {{"fd", fd}, {"bytes", bytes}, {"cap", cap}}}});
              },
              [](int fd, std::size_t cap) {
                ipcLog()->warn("ipc clients at their cap; closing the idlest for each newcomer",
                               {{"input", {{"fd", fd}, {"cap", cap}}}});
              },
              [](int error, std::chrono::milliseconds retryIn) {
                ipcLog()->warn("ipc accept out of file descriptors; pausing and trying again",
                               {{"input", {{"retryInMs", static_cast<std::int64_t>(retryIn.count())},
                                           {"cause", std::strerror(error)}}}});
              }}) {}

IPCServer::~IPCServer() = default;

// Acts only when the socket's parent folder is exactly the default one; a folder chosen by the
// caller is left alone. Failure is not fatal: it is logged if `say` is set, and binding goes
// ahead.
void IPCServer::keepFolderPrivate(bool say) {
  // The default folder is shared with the companion tool; it is made private
  // to this user, so the socket sits where nobody else can even reach it.
  const std::string folder = std::filesystem::path(socketPath_).parent_path().string();
  if (folder != platform::claudeTtsDir()) return;
  std::string why;
  if (!ensurePrivateFolder(folder, &why) && say)
    ipcLog()->warn("ipc socket folder is not private", {{"input", {{"socketPath", socketPath_}, {"why", why}}}});
}

bool IPCServer::listen(std::string* why) {
  ipcLog()->info("ipc server starting", {{"input", {{"socketPath", socketPath_}}}});
  keepFolderPrivate(true);
  std::string cause;
  if (!transport_.listen(socketPath_, &cause)) {
    ipcLog()->error("ipc bind/listen failed", std::nullopt, {{"input", {{"socketPath", socketPath_}}}, {"cause", cause}});
    if (why) *why = std::move(cause);
    return false;
  }
  ipcLog()->info("ipc server listening");
  listening_ = true;
  // The removal is registered once per server, however often listen() succeeds. The hook owns a
  // copy of the path, so it does not depend on this object still being alive when the process
  // exits.
  if (!exitRemovalRegistered_) {
    exitRemovalRegistered_ = true;
    const std::string path = socketPath_;
    platform::registerQuickExitFlush([path] { ::unlink(path.c_str()); });
  }
  return true;
}

// listening_ stays true through a loss, which is what lets later ticks go on trying after a failed
// rebind. Before the first successful listen() this does nothing.
void IPCServer::keepListening() {
  if (!listening_) return;
  const auto loss = transport_.lostAt(socketPath_);
  if (!loss) {
    lastLoss_.clear();
    return;
  }
  // Tried at every tick until it binds; said when the cause changes.
  const bool say = *loss != lastLoss_;
  if (say) ipcLog()->warn("ipc socket lost; binding again", {{"input", {{"socketPath", socketPath_}, {"cause", *loss}}}});
  // The same checks as at start.
  keepFolderPrivate(say);
  std::string why;
  if (transport_.relisten(socketPath_, &why)) {
    lastLoss_.clear();
    ipcLog()->info("ipc server listening again", {{"input", {{"socketPath", socketPath_}}}});
    return;
  }
  if (say)
    ipcLog()->error("ipc bind/listen failed", std::nullopt,
                    {{"input", {{"socketPath", socketPath_}, {"cause", *loss}}}, {"cause", why}});
  // Remembering the cause keeps the next ticks quiet while it stays the same. Both a healthy check
  // and a successful rebind clear it, so a later loss for the same cause is logged again.
  lastLoss_ = *loss;
}

// For callers that cannot go on without the socket: a failure ends the process with status 1. Use
// listen() to handle the failure instead.
void IPCServer::start() {
  std::string why;
  if (listen(&why)) return;
  writeStderr("ipc: bind/listen failed for " + text::shownForTerminal(socketPath_, text::kShownPathCharacters) + ": " +
              why);
  platform::exitProcess(1);
}

bool IPCServer::appendAndCheckCap(int fd, std::string_view bytes) { return transport_.feed(fd, bytes); }

// Lifts the members of "args" and then "target" to the top level, where a key already present
// wins. {"cmd":"a","args":{"cmd":"b","n":1},"target":{"n":2}} gains only "n":1. The nested objects
// stay in place too. Iteration runs over the input while the copy is changed, so inserting cannot
// invalidate the iterators.
Json IPCServer::normalize(const Json& object) {
  Json out = object;
  if (!out.is_object()) return out;
  for (const char* key : {"args", "target"}) {
    const Json* nested = json::getObject(object, key);
    if (!nested) continue;
    for (auto it = nested->begin(); it != nested->end(); ++it)
      if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// A line that fails to parse or carries no accepted protocol number is logged and dropped; the
// sender gets no reply from here.
void IPCServer::handleLine(std::string_view line, int fd) {
  json::Fault fault = json::Fault::notJson;
  auto object = json::parseObject(line, &fault);
  if (!object) {
    ipcLog()->warn("ipc malformed json", {{"input",
                                           {{"fd", fd},
                                            {"bytes", line.size()},
                                            {"sample", sampleOf(line)},
                                            {"cause", json::describe(fault)}}}});
    return;
  }
  const auto cmd = json::getString(*object, "cmd");
  // "proto" must be a JSON integer; a huge unsigned one keeps its own text
  // and never wraps into an accepted value.
  std::optional<std::int64_t> proto;
  std::string got = "absent";
  if (auto it = object->find("proto"); it != object->end()) {
    // The unsigned test comes first because is_number_integer() is true of unsigned values as
    // well. 18446744073709551615 is above INT64_MAX, so it is kept in `got` for the log while
    // proto stays empty and the line is refused. A string or a fraction matches neither branch and
    // is refused too.
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      got = std::to_string(u);
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) proto = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      proto = it->get<std::int64_t>();
      got = std::to_string(*proto);
    }
  }
  if (!proto || IPC_PROTO_ACCEPTED.count(*proto) == 0) {
    ipcLog()->warn("ipc proto mismatch, ignoring",
                   {{"input", {{"fd", fd}, {"cmd", cmd.value_or("<absent>")}, {"got", got}, {"want", acceptedList()}}}});
    return;
  }
  const Json normalized = normalize(*object);
  // The two log lines, and the fresh request id that only they use, are
  // made only when info lines are written at all: under load they are most
  // of the cost of a line.
  LogPtr log;
  if (ipcLog()->level() <= LogLevel::info) {
    auto requestId = json::getString(*object, "requestId");
    log = ipcLog()->child({{"method", "drain"},
                           {"requestId", requestId ? *requestId : Log::newRequestId()},
                           {"input", {{"cmd", cmd.value_or("unknown")}, {"proto", *proto}}}});
    log->info("ipc message");
  }
  // Runs on the calling thread, so a slow handler holds up the lines behind it, and "ipc
  // dispatched" is written only after it returns. With no handler set the command is dropped.
  if (onCommand) onCommand(normalized);
  if (log) log->info("ipc dispatched");
}

// One deadline covers connecting, sending and waiting, so the steps share the time rather than
// each getting its own. A command that cannot be serialised, or a listener run by another user,
// gives a default HandOff.
HandOff sendControlCommand(const std::string& socketPath, const Json& command,
                           std::chrono::steady_clock::time_point deadline) {
  using Outcome = HandOff::Outcome;
  const auto line = json::compact(command);
  if (!line) return {};
  const int fd = connectUnixSocket(socketPath, deadline);
  // errno must be read before any other call can change it; it tells a timeout from a service that
  // is not there.
  if (fd < 0) return {errno == ETIMEDOUT ? Outcome::unanswered : Outcome::noService, std::nullopt};
  files::Fd held(fd);
  // Hand nothing to a listener that is not ours.
  const auto peer = peerCredentials(fd);
  if (!peer || peer->uid != ::getuid()) return {};
  HandOff result{Outcome::taken, peer->pid};
  // The newline completes the line, and shutting down the write side tells the service that
  // nothing more follows; its closing of the connection then counts as taken. The chain stops at
  // the first failure, so errno below belongs to that step. `held` closes the descriptor only
  // after errno has been read.
  const bool done = sendAllBefore(fd, *line + "\n", deadline) && ::shutdown(fd, SHUT_WR) == 0 &&
                    awaitPeerClose(fd, deadline);
  // The peer's pid stays in the result even when the outcome is changed here, so the caller still
  // knows which process did not finish.
  if (!done) result.outcome = errno == ETIMEDOUT ? Outcome::unanswered : Outcome::noService;
  return result;
}

}  // namespace murla
