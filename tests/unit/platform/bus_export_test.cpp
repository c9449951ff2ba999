#include "platform/bus_export.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <QObject>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>

namespace murla::platform {
namespace {

using test_support::ScopedEnv;

// A listening Unix socket at `path`, as a bus daemon leaves in the runtime
// folder; closed (the file stays) with the object.
class SocketFile {
 public:
  explicit SocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SocketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

bool threadNamed(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = tasks ? ::readdir(tasks) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
    found = found || comm == name;
  }
  if (tasks) ::closedir(tasks);
  return found;
}

TEST(BusExport, ASessionBusIsLookedForWhereLibdbusLooksForIt) {
  const std::string run = test_support::scratchDir("bus-run-");
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_FALSE(sessionBusReachable());

  struct Case {
    const char* variable;
    const char* value;
    bool reachable;
  };
  const Case cases[] = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere", true},
      {"DBUS_SESSION_BUS_ADDRESS", "", false},
      {"DISPLAY", ":7", true},  // libdbus may start a bus for the display
      {"DISPLAY", "", false},
      {"XDG_RUNTIME_DIR", "", false},
  };
  for (const Case& c : cases) {
    ScopedEnv set(c.variable, c.value);
    EXPECT_EQ(sessionBusReachable(), c.reachable) << c.variable << "=" << c.value;
  }

  // Only a socket in the runtime folder is a bus.
  test_support::writeFile(run + "/bus", "");
  EXPECT_FALSE(sessionBusReachable());
  ASSERT_EQ(::unlink((run + "/bus").c_str()), 0);
  SocketFile socket(run + "/bus");
  ASSERT_TRUE(socket.bound());
  EXPECT_TRUE(sessionBusReachable());
}

TEST(BusExport, WithoutABusNothingIsPublishedAndQtStartsNoConnection) {
  const std::string run = test_support::scratchDir("bus-none-");
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  QObject object;
  std::string error;
  EXPECT_EQ(BusExport::publish(&object, "/dev/murla/Test", "dev.murla.Test", nullptr, &error), nullptr);
  EXPECT_EQ(error, "no session bus");
  EXPECT_FALSE(threadNamed("QDBusConnection"));
}

}  // namespace
}  // namespace murla::platform
