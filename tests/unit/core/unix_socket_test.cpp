// Unix sockets and the single-instance lock.
#include "core/unix_socket.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

using murla::test_support::readFile;
using Outcome = murla::ServiceLockAttempt::Outcome;

namespace {

// Gives each test a scratch folder of its own, so socket and lock files of one test are never
// found by another.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer and not
    // a literal.
    std::string pattern = fs::temp_directory_path().string() + "/core-sock.XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A path of exactly `bytes` bytes inside the scratch folder.
  std::string pathOfLength(size_t bytes) {
    // The length asked for must be at least that of the folder plus its slash, as the subtraction
    // is unsigned. With a 20-byte folder, 103 gives 21 bytes of prefix and 82 of filler.
    std::string p = dir_ + "/";
    p += std::string(bytes - p.size(), 's');
    return p;
  }
  std::string dir_;
};

bool isCloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Listing the folder opens a descriptor that is counted too. Both counts include it, so they can
// be compared with each other but not read as an exact number.
int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST_F(SocketTest, PathLimitIs103Bytes) {
  const std::string ok = pathOfLength(103);
  int server = murla::bindUnixSocket(ok);
  ASSERT_GE(server, 0);
  int client = murla::connectUnixSocket(ok);
  EXPECT_GE(client, 0);
  ::close(client);
  ::close(server);

  const std::string tooLong = pathOfLength(104);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(murla::bindUnixSocket(tooLong), -1);
  EXPECT_EQ(murla::connectUnixSocket(tooLong), -1);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The message counts the terminating zero: a path of 104 characters is reported as 105 bytes
  // against a maximum of 104, which leaves 103 for the path itself.
  EXPECT_NE(err.find("tts: socket path too long (105 bytes, max 104): " + tooLong + "\n"), std::string::npos) << err;

  // A marker byte in the address shows whether a refused path was partly copied before the length
  // was checked.
  sockaddr_un a {};
  a.sun_path[0] = 'x';
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(murla::packSunPath(a, tooLong));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.sun_path[0], 'x') << "address untouched on failure";
  EXPECT_TRUE(murla::packSunPath(a, ok));
  EXPECT_EQ(std::string(a.sun_path), ok);
}

TEST_F(SocketTest, BindReplacesAStaleSocketWithOwnerOnlyPermissions) {
  const std::string p = dir_ + "/service.sock";
  int first = murla::bindUnixSocket(p);
  ASSERT_GE(first, 0);
  ::close(first);  // a crashed run leaves the socket file behind
  // The kernel refuses to bind to a path that already exists, so this succeeds only if the stale
  // socket file is removed first.
  int second = murla::bindUnixSocket(p);
  ASSERT_GE(second, 0);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(isCloexec(second));
  ::close(second);
}

TEST_F(SocketTest, BindNeverDeletesARegularFile) {
  const std::string p = dir_ + "/state.json";
  { std::ofstream(p) << "{\"keep\":1}"; }
  // Replacing a stale file is limited to sockets: a mistaken path must cost the user no data, so
  // the bind fails and the content stays.
  EXPECT_EQ(murla::bindUnixSocket(p), -1);
  EXPECT_EQ(readFile(p), "{\"keep\":1}");
}

TEST_F(SocketTest, ConnectToNothingLeaksNoDescriptor) {
  int before = openFdCount();
  EXPECT_EQ(murla::connectUnixSocket(dir_ + "/nobody.sock"), -1);
  // The socket is created before the connect can fail, so the failure path has to close it.
  EXPECT_EQ(openFdCount(), before);
}

TEST_F(SocketTest, AcceptAndSendWithoutSigpipe) {
  const std::string p = dir_ + "/s.sock";
  int server = murla::bindUnixSocket(p);
  ASSERT_GE(server, 0);
  // The connect completes before anyone accepts, because the kernel queues it on the listening
  // socket. That lets one thread play both ends.
  int client = murla::connectUnixSocket(p);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(isCloexec(client));
  int peer = murla::acceptUnixClient(server);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(isCloexec(peer));
  ASSERT_TRUE(murla::sendAll(client, "{\"type\":\"quit\"}\n"));
  char buf[64] = {};
  // Fifteen characters and the newline make 16. The buffer starts zeroed, so the bytes read are
  // already terminated for the comparison below.
  EXPECT_EQ(::read(peer, buf, sizeof buf), 16);
  EXPECT_EQ(std::string(buf), "{\"type\":\"quit\"}\n");
  ::close(peer);
  // With SIGPIPE at its default action a write to a closed peer would end the
  // process; the write must fail instead.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  bool sent = true;
  // Stops at the first failed send. Up to four blocks of 64 KiB are tried, so the failure need not
  // come with the first one.
  for (int i = 0; i < 4 && sent; ++i) sent = murla::sendAll(client, std::string(65536, 'x'));
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(sent);
  ::close(client);
  ::close(server);
}

TEST_F(SocketTest, ServiceLockExcludesOtherProcessesUntilTheHolderEnds) {
  const std::string lock = dir_ + "/murla.lock";
  // The child reports over ready whether it got the lock, then blocks on finish until the parent
  // closes its write end. The child must close its own copy of finish[1], or its read would never
  // see the end of the pipe.
  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(finish[1]);
    ::close(ready[0]);
    // The attempt object is a temporary and is gone after this line, yet the lock stays held until
    // the process ends.
    bool got = murla::tryServiceLock(lock).outcome == Outcome::taken;
    char c = got ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(finish[0], &c, 1);  // hold until told to end
    ::_exit(0);
  }
  char c = 0;
  // This read blocks until the child has tried the lock, so the parent's own attempt cannot come
  // first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(readFile(lock), std::to_string(child) + "\n");

  ::testing::internal::CaptureStderr();
  const auto refused = murla::tryServiceLock(lock);
  EXPECT_EQ(refused.outcome, Outcome::heldElsewhere);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the caller says what a refusal means";
  EXPECT_EQ(readFile(lock), std::to_string(child) + "\n") << "holder's pid left in place";
  EXPECT_EQ(murla::serviceLockHolder(lock), child);

  ::close(finish[1]);  // the holder ends
  int status;
  // Waiting for the child makes sure its descriptors are closed and the lock with them, before the
  // lock is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The file still holds the child's pid here. The pid counts only while the lock is held, so the
  // text alone must not name a holder.
  EXPECT_EQ(murla::serviceLockHolder(lock), std::nullopt) << "a pid left by a holder that has ended";
  EXPECT_EQ(murla::tryServiceLock(lock).outcome, Outcome::taken);
  EXPECT_EQ(readFile(lock), std::to_string(::getpid()) + "\n");
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(finish[0]);
}

TEST_F(SocketTest, ServiceLockThatCannotBeOpenedFailsWithItsCause) {
  // A missing folder, and a folder standing at the lock's path (as root
  // could leave it, where no permission bit stops this test's user).
  fs::create_directory(dir_ + "/a-folder");
  const struct {
    std::string lock, why;
  } cases[] = {
      {dir_ + "/no/such/murla.lock", "could not open " + dir_ + "/no/such/murla.lock: No such file or directory"},
      {dir_ + "/a-folder", "could not open " + dir_ + "/a-folder: Is a directory"},
  };
  for (const auto& c : cases) {
    const auto attempt = murla::tryServiceLock(c.lock);
    EXPECT_EQ(attempt.outcome, Outcome::failed) << c.lock;
    EXPECT_EQ(attempt.why, c.why);
  }
  // A failed attempt must not create the missing parent folders.
  EXPECT_FALSE(fs::exists(dir_ + "/no"));
}

TEST_F(SocketTest, ServiceLockDescriptorIsNotInheritedByChildren) {
  const std::string lock = dir_ + "/murla.lock";
  ASSERT_EQ(murla::tryServiceLock(lock).outcome, Outcome::taken);
  // A child that execs must not keep the lock: once it has exec'd, the lock
  // file's descriptor is gone from its table.
  pid_t child = ::fork();
  // The shell lists its own descriptors and exits 1 if the lock's path is among them. A failed
  // exec ends with 3, so only a shell that ran and found nothing gives 0.
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", ("ls -l /proc/$$/fd | grep -q '" + lock + "' && exit 1; exit 0").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
