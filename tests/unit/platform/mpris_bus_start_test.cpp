// The MPRIS player takes its bus name without the main queue waiting for the
// bus: with the bus stopped the main queue goes on (the player's object is
// there, its name still asked for), and once the bus answers the name is had.
// Needs a session bus of its own (dbus-run-session) and a process where the
// now-playing centre was not made yet; skipped without a bus.
#include "platform/bus_check.h"
#include "platform/dispatch.h"
#include "platform/mpris.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>

#include <signal.h>
#include <sys/types.h>

#include <stdexcept>

namespace murla::platform {
namespace {

// The centre connects on the queue the program hands in: one not handed
// in is a wiring mistake, said at the first use. The centre is not made
// then, so the case below still finds it unmade.
TEST(MprisBusStart, AFirstUseBeforeTheConnectQueueIsRefused) {
  if (!BusCheck::sessionBusConfigured()) GTEST_SKIP() << "no session bus";
  NowPlayingCenter::useConnectQueue(nullptr);
  EXPECT_THROW((void)NowPlayingCenter::shared(), std::logic_error);
  NowPlayingCenter::useConnectQueue(NowPlayingCenter::makeConnectQueue());
}

TEST(MprisBusStart, TheNameIsAskedForWhileTheMainQueueGoesOn) {
  if (!BusCheck::sessionBusConfigured()) GTEST_SKIP() << "no session bus";
  std::optional<bool> reachable;
  BusCheck::whenKnown(BusCheck::Bus::session, [&](const BusAnswer& answer) { reachable = answer.reachable; });
  ASSERT_TRUE(runMainLoopFor(60, [&] { return reachable.has_value(); }));
  ASSERT_TRUE(*reachable);
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QDBusReply<uint> daemon =
      bus.interface()->call("GetConnectionUnixProcessID", QStringLiteral("org.freedesktop.DBus"));
  ASSERT_TRUE(daemon.isValid()) << daemon.error().message().toStdString();

  // The bus stops answering; it goes on at the end, also when a check failed.
  const auto pid = static_cast<pid_t>(daemon.value());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct GoesOn {
    pid_t pid;
    ~GoesOn() { ::kill(pid, SIGCONT); }
  } goesOn{pid};

  NowPlayingCenter& center = NowPlayingCenter::shared();
  // The main queue runs this check between its tasks: a name asked for by a
  // call that waits holds it until the call times out, and then has no
  // player object any more.
  ASSERT_TRUE(runMainLoopFor(60, [&] { return bus.objectRegisteredAt("/org/mpris/MediaPlayer2") != nullptr; }))
      << "the main queue waited for the stopped bus";
  EXPECT_FALSE(center.mprisActive()) << "named by a bus that does not answer";

  ::kill(pid, SIGCONT);
  ASSERT_TRUE(runMainLoopFor(60, [&] { return center.mprisActive(); }));
  EXPECT_EQ(center.mprisServiceName(), "org.mpris.MediaPlayer2.murla");
  const QDBusReply<QString> owner = bus.interface()->serviceOwner(QStringLiteral("org.mpris.MediaPlayer2.murla"));
  ASSERT_TRUE(owner.isValid());
  EXPECT_EQ(owner.value(), bus.baseService());
}

}  // namespace
}  // namespace murla::platform
