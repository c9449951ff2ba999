// Switch entry points for the application shell: the control socket server
// and the quit sequence's watchdog.
#include "core/check_recorder.h"
#include "core/companion_calls.h"
#include "core/files.h"
#include "core/ipc_server.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"

#include <grp.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <semaphore>
#include <thread>
#include <vector>

namespace murla::selftest {

// ---------------------------------------------------------------------------
// [ipc-server]: framing, the byte cap, malformed lines, the protocol check,
// normalisation and the peer check, on fake and real clients.

namespace {

// A server together with a record of each command it dispatched, in order of arrival. The callback
// captures this object's address, so a probe must stay where it was built.
struct IpcProbe {
  IPCServer server;
  std::vector<Json> dispatched;
  explicit IpcProbe(const std::string& path) : server(path) {
    server.onCommand = [this](const Json& c) { dispatched.push_back(c); };
  }
  // A connected pair: the server owns one end as a client, we keep the other.
  int fakeClient() {
    // The far end is closed at once, because the tests feed bytes straight into appendAndCheckCap
    // and need the returned descriptor only to name the client. The main loop is not run while
    // such clients are in use.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    server._selftestRegisterFakeClient(fds[0]);
    ::close(fds[1]);
    return fds[0];
  }
  // Joins the commands with commas, as in "first,skip,pause", so one comparison covers number,
  // order and content. An object without a command appears as "?" and is not lost.
  std::string cmds() const {
    std::string out;
    for (const auto& c : dispatched) out += (out.empty() ? "" : ",") + json::getString(c, "cmd").value_or("?");
    return out;
  }
};

// A child that takes another user id, connects and sends one line.
pid_t connectAsOtherUser(const std::string& path, uid_t uid) {
  // The parent returns here with the child's id. The child never returns: it leaves through _exit,
  // which skips the exit handlers and static destructors copied from the test program.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const gid_t gid = static_cast<gid_t>(uid);
  // Groups go first and the user id last, because after giving up root the process may no longer
  // change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
  const int fd = connectUnixSocket(path);
  if (fd < 0) ::_exit(4);
  const std::string line = "{\"cmd\":\"intruder\",\"proto\":1}\n";
  // The server may have closed its end before the write (which then fails).
  if (!sendAll(fd, line) && errno != EPIPE && errno != ECONNRESET) ::_exit(5);
  // Cut off (0), or still connected after a while (6).
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char b;
  // Zero bytes or a reset means that the server cut the connection. A timeout after 2 s, or a byte
  // actually received, ends in exit code 6.
  const ssize_t n = ::read(fd, &b, 1);
  ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 6);
}

}  // namespace

// Feeds bytes by hand to a server that never listens, then uses a real socket with a client of
// this user and, as root, one of another user. Paths that cannot be bound come last.
int runIpcServerSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failOnly(c, "[ipc-server]", Recorder::Detail::ParenOnFail);
  const std::string dir = platform::tempDir() + "murla-ipc-selftest-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);

  {
    IpcProbe p(dir + "/unused.sock");
    const int fd = p.fakeClient();
    // The piece ends inside the "proto" key, so nothing can be parsed until the next piece
    // completes the line.
    p.server.appendAndCheckCap(fd, "{\"cmd\":\"first\",\"pro");
    check("partial line waits for its line feed", p.dispatched.empty(), p.cmds());
    p.server.appendAndCheckCap(fd, "to\":1}\n{\"cmd\":\"skip\",\"proto\":1}\n{\"cmd\":\"pause\",\"proto\":1}\n");
    check("line split across reads, then two in one read, in order", p.cmds() == "first,skip,pause", p.cmds());

    p.dispatched.clear();
    p.server.appendAndCheckCap(fd, "not json at all\n\n[1,2]\n{\"cmd\":\"after\",\"proto\":1}\n");
    check("malformed, empty and non-object lines skip; client kept", p.cmds() == "after" && p.server._selftestHasClient(fd),
          p.cmds());

    p.dispatched.clear();
    // Covers an unknown number, no number, a string and a fraction. The last two are 2^64 + 1,
    // which would wrap to 1 if cut to 64 bits, and 2^64 - 1, which would turn into -1 as a signed
    // value.
    p.server.appendAndCheckCap(fd,
                               "{\"cmd\":\"skip\",\"proto\":999}\n{\"cmd\":\"skip\"}\n{\"cmd\":\"skip\",\"proto\":\"1\"}\n"
                               "{\"cmd\":\"skip\",\"proto\":1.0}\n{\"cmd\":\"skip\",\"proto\":18446744073709551617}\n"
                               "{\"cmd\":\"skip\",\"proto\":18446744073709551615}\n");
    check("proto other than the integers 1 and 2 is refused", p.dispatched.empty(), p.cmds());
    p.server.appendAndCheckCap(fd, "{\"proto\":2,\"kind\":\"command\",\"cmd\":\"v2\"}\r\n");
    check("proto 2 with a carriage return before the line feed", p.cmds() == "v2", p.cmds());

    p.dispatched.clear();
    // Each field tests one step of the precedence: wav is both flat and in args, text and
    // messageId are in args and target, and sessionId is in target alone.
    p.server.appendAndCheckCap(fd,
                               "{\"proto\":2,\"cmd\":\"play\",\"wav\":\"/flat.wav\",\"args\":{\"wav\":\"/args.wav\","
                               "\"text\":\"a\",\"messageId\":\"from-args\"},\"target\":{\"messageId\":\"m9\",\"text\":\"t\","
                               "\"sessionId\":\"s1\"}}\n");
    // Calling front() on an empty vector is undefined, so an empty object is used and the check
    // fails normally.
    const Json got = p.dispatched.empty() ? Json::object() : p.dispatched.front();
    check("flat beats args beats target",
          json::getString(got, "wav") == "/flat.wav" && json::getString(got, "text") == "a" &&
              json::getString(got, "messageId") == "from-args" && json::getString(got, "sessionId") == "s1" &&
              json::getObject(got, "args") != nullptr,
          got.dump());
    check("version 1 is normalised too",
          IPCServer::normalize(Json::parse(R"({"proto":1,"cmd":"scrub","args":{"index":5}})"))["index"] == 5);
    check("a flat object comes back unchanged",
          IPCServer::normalize(Json::parse(R"({"proto":1,"cmd":"skip"})")) == Json::parse(R"({"proto":1,"cmd":"skip"})"));
    check("a requestId stays in the object",
          IPCServer::normalize(Json::parse(R"({"proto":1,"cmd":"x","requestId":"r"})")).value("requestId", "") == "r");

    check("4,096 bytes stay under the cap", p.server.appendAndCheckCap(fd, std::string(4096, 'x')) &&
                                               p.server._selftestHasClient(fd));
    // The 4,096 bytes from before are still buffered, so the line reaches 4,096 + 1,572,864 =
    // 1,576,960 bytes. Its line feed comes in the same read, so the cap must be applied before the
    // line is accepted as complete.
    const bool kept = p.server.appendAndCheckCap(fd, std::string(1536 * 1024, 'y') + "\n");
    check("1.5 MiB without a line feed drops the client, even when the read ends the line",
          !kept && !p.server._selftestHasClient(fd));

    const int fd2 = p.fakeClient();
    p.dispatched.clear();
    // The text is complete JSON and lacks only its line feed, so it is the framing that keeps it
    // from being dispatched on disconnect.
    p.server.appendAndCheckCap(fd2, "{\"cmd\":\"tail\",\"proto\":1}");
    p.server._selftestForceDetach(fd2);
    check("bytes without a line feed at the end dispatch nothing", p.dispatched.empty(), p.cmds());
  }

  {
    const std::string path = dir + "/real.sock";
    IpcProbe p(path);
    const bool listening = p.server.listen();
    check("binds in a fresh folder", listening);
    struct stat st {};
    check("socket file is 0600", ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);

    const int fd = connectUnixSocket(path);
    sendAll(fd, "{\"cmd\":\"hello\",\"proto\":1}\n");
    // The server accepts and reads on the main loop, which this thread has to run; until then the
    // sent bytes wait in the socket.
    platform::runMainLoopFor(2.0, [&] { return !p.dispatched.empty(); });
    check("a client of this user is heard", p.cmds() == "hello", p.cmds());
    ::close(fd);

    if (::getuid() == 0) {
      // The stranger needs a way to the socket at all: a folder it can
      // enter and a socket it may write, so only the peer check stands.
      const std::string open = "/tmp/murla-ipc-foreign-" + std::to_string(::getpid());
      std::filesystem::create_directories(open);
      ::chmod(open.c_str(), 0755);
      IpcProbe f(open + "/s.sock");
      f.server.listen();
      ::chmod((open + "/s.sock").c_str(), 0666);
      const pid_t child = connectAsOtherUser(open + "/s.sock", 65534);
      // If the child never ends, -1 stays in place. It does not count as a normal exit, so both
      // checks below fail.
      int status = -1;
      // Polls without blocking, since a blocking wait would stop the main loop and with it the
      // server that the child is waiting for.
      platform::runMainLoopFor(10.0, [&] { return ::waitpid(child, &status, WNOHANG) == child; });
      // Gives a line that was read late the time to be dispatched before the check that none was.
      platform::runMainLoopFor(0.2);
      const bool cutOff = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      // Exit codes 0 and 6 both mean that the line was sent or the connection was already cut; 3,
      // 4 and 5 mean that the child failed earlier and proves nothing about the peer check.
      check("the stranger connected and wrote", cutOff || (WIFEXITED(status) && WEXITSTATUS(status) == 6),
            "status " + std::to_string(status));
      check("a client of another user is refused unread", f.dispatched.empty() && cutOff, f.cmds());
      std::error_code ignored;
      std::filesystem::remove_all(open, ignored);
    } else {
      writeStderrLine("[ipc-server] note: the foreign-user check needs root; not run");
    }
  }

  {
    IPCServer bad(dir + "/no/such/folder/x.sock");
    check("a folder that does not exist fails to bind", !bad.listen());
    const std::string regular = dir + "/regular.sock";
    files::writeAtomically(regular, "keep me");
    IPCServer onFile(regular);
    const bool bound = onFile.listen();
    // The content is compared as well, so a file that was replaced or emptied fails just like a
    // deleted one.
    check("a regular file at the socket path is never deleted",
          !bound && files::read(regular).value_or("") == "keep me");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return finish("[ipc-server]", c);
}

// ---------------------------------------------------------------------------
// [quit-teardown]: the quit plan's constants and an off-main watchdog.

int runQuitTeardownSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::ParenOnFail);
  const double deadline = QuitTeardownPlan::watchdogDeadline;
  std::string shown = text::shortestDecimal(deadline);
  // A whole number such as 2 comes out as "2" and is shown as "2.0". The n in the search set
  // leaves "inf" and "nan" as they are.
  if (shown.find_first_of(".eEn") == std::string::npos) shown += ".0";
  check("watchdog is armed off the main queue", QuitTeardownPlan::watchdogIsOffMain);
  check("watchdog queue is not .main", std::string_view(QuitTeardownPlan::watchdogQueue) != "murla.main");
  check("daemon teardown is fire-and-forget", !QuitTeardownPlan::stopDaemonBlocks);
  check("watchdog deadline is positive", deadline > 0, "got " + shown);
  check("watchdog deadline is a short quit budget (<= 2s)", std::isfinite(deadline) && deadline <= 2.0,
        "got " + shown);

  using namespace std::chrono_literals;
  auto offMain = std::make_shared<std::binary_semaphore>(0);
  platform::armWatchdog(50ms, [offMain] { offMain->release(); });
  // Sleeping here keeps the main loop from running for 200 ms, well beyond the 50 ms deadline, so
  // the release must come from another thread.
  std::this_thread::sleep_for(200ms);
  check("off-main watchdog fired despite a blocked main thread", offMain->try_acquire_for(1s));

  // The callback shares ownership of the semaphore because it is still pending when this function
  // returns and may run later.
  auto onMain = std::make_shared<std::binary_semaphore>(0);
  platform::postMainAfter(50ms, [onMain] { onMain->release(); });
  std::this_thread::sleep_for(200ms);
  check("a .main watchdog would have been starved by the blocked main thread", !onMain->try_acquire_for(10ms));

  writeStderrLine(summaryLine("[quit-teardown]", c));
  return exitStatus(c);
}

}  // namespace murla::selftest
