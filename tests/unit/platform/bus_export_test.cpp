#include "platform/bus_export.h"
#include "platform/bus_check.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <QObject>

#include <unistd.h>

#include <cstring>
#include <optional>
#include <dirent.h>
#include <fstream>
#include <string>

namespace murla::platform {
namespace {

using test_support::ScopedEnv;
using test_support::UnixSocketFile;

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

// An address a closed login left behind: the export waits for the check,
// never registers, and Qt is never asked for the dead bus.
TEST(BusExport, AStaleAddressPublishesNothingAndQtStartsNoConnection) {
  const std::string dir = test_support::scratchDir("bus-stale-");
  UnixSocketFile leftOver(dir + "/bus", false);
  ASSERT_TRUE(leftOver.ok());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str());
  ScopedEnv display("DISPLAY", nullptr);
  BusCheck::_test_reset();
  QObject object;
  std::string error;
  auto exported = BusExport::publish(&object, "/dev/murla/Test", "dev.murla.Test", nullptr, &error);
  ASSERT_NE(exported, nullptr) << error;
  // Answers go out in the order they were asked for: once this one is
  // here, the export has had its own.
  std::optional<BusAnswer> answer;
  BusCheck::whenKnown(BusCheck::Bus::session, [&](const BusAnswer& a) { answer = a; });
  ASSERT_TRUE(runMainLoopFor(30, [&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->reachable);
  EXPECT_FALSE(exported->registered());
  EXPECT_FALSE(threadNamed("QDBusConnection"));
  exported.reset();
  BusCheck::_test_reset();
}

// The service settles Qt's own bus before its first window. With nothing to
// try, Qt would find no bus either: a start without one opens none of D-Bus.
TEST(BusExport, WithoutABusSettlingQtsOwnConnectionStartsNone) {
  const std::string run = test_support::scratchDir("bus-none-");
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  BusCheck::_test_reset();
  ASSERT_FALSE(threadNamed("QDBusConnection")) << "Qt's bus was opened earlier in this process";
  const BusAnswer answer = BusCheck::settleQtSessionBus();
  EXPECT_FALSE(answer.reachable);
  EXPECT_EQ(answer.cause, "no session bus");
  EXPECT_FALSE(threadNamed("QDBusConnection"));
  BusCheck::_test_reset();
}

}  // namespace
}  // namespace murla::platform
