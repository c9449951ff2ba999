// The MPRIS player as a D-Bus client sees it. Needs a session bus: run under
// dbus-run-session; skipped without one.
#include "platform/dispatch.h"
#include "platform/mpris.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <string>

namespace murla::platform {
namespace {

// Runs a D-Bus client while the main loop keeps answering its calls.
std::string runClient(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  // A blocking wait here would stall the very loop that has to answer the client, so the loop is
  // run until the client exits or 10 seconds pass.
  runMainLoopFor(10, [&] { return p.state() == QProcess::NotRunning; });
  if (p.state() != QProcess::NotRunning) {
    // A client that hangs is killed and reaped before the QProcess goes out of scope; what it
    // printed so far is still returned.
    p.kill();
    p.waitForFinished();
  }
  // Error text is appended so that a failed call shows its reason where the output is printed with
  // the expectation.
  return p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
}

TEST(PlaybackMprisTest, ClientsSeeStatusMetadataAndReachTheCommands) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  auto& center = NowPlayingCenter::shared();
  ASSERT_TRUE(center.mprisActive());
  const QString name = QString::fromStdString(center.mprisServiceName());
  EXPECT_EQ(name, "org.mpris.MediaPlayer2.murla");

  int toggles = 0;
  // The handler refers to a local counter while the command centre is shared by the process, so it
  // is removed at the end of the test.
  RemoteCommandCenter::shared().setHandler(RemoteCommand::toggle, [&] {
    ++toggles;
    return RemoteCommandStatus::success;
  });
  center.setInfo(NowPlayingInfo{{nowplaying::kTitle, std::string("Hello")},
                                {nowplaying::kArtist, std::string("Murla")},
                                {nowplaying::kPlaybackDuration, 3.0},
                                {nowplaying::kElapsedPlaybackTime, 1.0},
                                {nowplaying::kPlaybackRate, 1.0}});
  center.setPlaybackState(NowPlayingPlaybackState::playing);

  const QStringList prop = {"--user", "get-property", name, "/org/mpris/MediaPlayer2",
                            "org.mpris.MediaPlayer2.Player"};
  // The quotes belong to the match, as busctl prints string values in them.
  EXPECT_NE(runClient("busctl", prop + QStringList{"PlaybackStatus"}).find("\"Playing\""), std::string::npos);
  const std::string meta = runClient("busctl", prop + QStringList{"Metadata"});
  EXPECT_NE(meta.find("xesam:title"), std::string::npos) << meta;
  EXPECT_NE(meta.find("Hello"), std::string::npos) << meta;
  EXPECT_NE(meta.find("3000000"), std::string::npos) << meta;  // mpris:length in microseconds
  // This test registers a handler for toggle alone and expects CanPause to read false.
  EXPECT_NE(runClient("busctl", prop + QStringList{"CanPause"}).find("false"), std::string::npos);

  // With --print-reply the client waits for the player's answer, so the call has been handled
  // before the counter is checked.
  runClient("dbus-send", {"--session", "--print-reply", "--dest=" + name, "/org/mpris/MediaPlayer2",
                          "org.mpris.MediaPlayer2.Player.PlayPause"});
  EXPECT_EQ(toggles, 1);

  center.setInfo(NowPlayingInfo{});
  center.setPlaybackState(NowPlayingPlaybackState::stopped);
  EXPECT_NE(runClient("busctl", prop + QStringList{"PlaybackStatus"}).find("\"Stopped\""), std::string::npos);
  RemoteCommandCenter::shared().removeHandler(RemoteCommand::toggle);
}

}  // namespace
}  // namespace murla::platform
