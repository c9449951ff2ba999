// The MPRIS player as a D-Bus client sees it. Needs a session bus: run under
// dbus-run-session; skipped without one.
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/mpris.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "selftest/playback_suites_fixtures.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <string>

namespace murla::platform {
namespace {

// Runs a D-Bus client while the main loop keeps answering its calls.
std::string runClient(const QString& program, const QStringList& args) {
  // The process is local, so every path below has to leave it finished before the function
  // returns.
  QProcess p;
  p.start(program, args);
  // QProcess's own blocking wait would hold the main thread, and the client's call to the player
  // in this same process would go unanswered until the client gave up. A program that cannot be
  // started also returns to NotRunning, so the wait covers that too.
  runMainLoopFor(60, [&] { return p.state() == QProcess::NotRunning; });
  // A client still running after the wait is killed and reaped. Blocking is fine here, since a
  // killed client needs no more answers.
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished();
  }
  // Standard output comes first, then the errors, so a client's complaint can show in a failed
  // check. The exit status is not looked at: callers judge by the text alone.
  return p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
}

TEST(PlaybackMprisTest, ClientsSeeStatusMetadataAndReachTheCommands) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  auto& center = NowPlayingCenter::shared();
  // The player goes on the bus once the bus has answered its check.
  ASSERT_TRUE(runMainLoopFor(60, [&] { return center.mprisActive(); }));
  const QString name = QString::fromStdString(center.mprisServiceName());
  EXPECT_EQ(name, "org.mpris.MediaPlayer2.murla");

  int toggles = 0;
  // The handler holds the local counter by reference, so it has to be removed from the shared
  // command centre before the test returns.
  RemoteCommandCenter::shared().setHandler(RemoteCommand::toggle, [&] {
    ++toggles;
    return RemoteCommandStatus::success;
  });
  // The duration goes in as 3.0 and must reach the bus as 3.0 * 1000000 = 3000000, the number
  // searched for in the metadata below.
  center.setInfo(NowPlayingInfo{{nowplaying::kTitle, std::string("Hello")},
                                {nowplaying::kArtist, std::string("Murla")},
                                {nowplaying::kPlaybackDuration, 3.0},
                                {nowplaying::kElapsedPlaybackTime, 1.0},
                                {nowplaying::kPlaybackRate, 1.0}});
  center.setPlaybackState(NowPlayingPlaybackState::playing);

  const QStringList prop = {"--user", "get-property", name, "/org/mpris/MediaPlayer2",
                            "org.mpris.MediaPlayer2.Player"};
  // busctl prints a string property in quotes, so searching with the quotes matches the whole
  // value and not a part of a longer one.
  EXPECT_NE(runClient("busctl", prop + QStringList{"PlaybackStatus"}).find("\"Playing\""), std::string::npos);
  const std::string meta = runClient("busctl", prop + QStringList{"Metadata"});
  EXPECT_NE(meta.find("xesam:title"), std::string::npos) << meta;
  EXPECT_NE(meta.find("Hello"), std::string::npos) << meta;
  EXPECT_NE(meta.find("3000000"), std::string::npos) << meta;  // mpris:length in microseconds
  EXPECT_NE(runClient("busctl", prop + QStringList{"CanPause"}).find("false"), std::string::npos);

  // With --print-reply the client stays until the method is answered, so the command has been
  // through the main loop by the time the counter is checked.
  runClient("dbus-send", {"--session", "--print-reply", "--dest=" + name, "/org/mpris/MediaPlayer2",
                          "org.mpris.MediaPlayer2.Player.PlayPause"});
  EXPECT_EQ(toggles, 1);

  center.setInfo(NowPlayingInfo{});
  center.setPlaybackState(NowPlayingPlaybackState::stopped);
  EXPECT_NE(runClient("busctl", prop + QStringList{"PlaybackStatus"}).find("\"Stopped\""), std::string::npos);
  RemoteCommandCenter::shared().removeHandler(RemoteCommand::toggle);
}

// The audio queue reaches the bus through its default now-playing listener.
TEST(PlaybackMprisTest, AQueuesPlaybackIsPublished) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  AudioOutput::_test_setBackend(AudioOutput::Backend::silent);
  // tempDir() ends with a slash, so the file name is appended directly.
  const std::string wav = tempDir() + "mpris-chunk.wav";
  // A minute long: it still plays after however long the clients below take
  // to start on a busy machine (a one-second chunk had ended before them).
  ASSERT_TRUE(selftest::playback_fixtures::writeFloatWav(wav, std::vector<float>(60 * 24000, 0.1f), 24000));
  auto queue = AudioQueue::create();
  queue->setSnapshotWriter(
      std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(),
                                                 tempDir() + "mpris-np.json"));
  AudioChunk chunk{wav, "words", "Spoken title", "Murla", "", "s", "m"};
  chunk.ephemeral = false;
  queue->enqueue(chunk);

  ASSERT_TRUE(runMainLoopFor(60, [] { return NowPlayingCenter::shared().mprisActive(); }));
  const QString name = QString::fromStdString(NowPlayingCenter::shared().mprisServiceName());
  // Every client below is addressed by this name; without it their answers would say nothing about
  // the player.
  ASSERT_FALSE(name.isEmpty());
  const QStringList prop = {"--user", "get-property", name, "/org/mpris/MediaPlayer2",
                            "org.mpris.MediaPlayer2.Player"};
  EXPECT_NE(runClient("busctl", prop + QStringList{"PlaybackStatus"}).find("\"Playing\""), std::string::npos);
  EXPECT_NE(runClient("busctl", prop + QStringList{"Metadata"}).find("Spoken title"), std::string::npos);
  // Each property check starts a new client, so it sees what the player answers after the change
  // and not a value kept from an earlier call.
  queue->setPaused(true);
  EXPECT_NE(runClient("busctl", prop + QStringList{"PlaybackStatus"}).find("\"Paused\""), std::string::npos);
  // Clearing has to take back the metadata as well as the status: the title found above must be
  // gone.
  queue->clear();
  EXPECT_NE(runClient("busctl", prop + QStringList{"PlaybackStatus"}).find("\"Stopped\""), std::string::npos);
  EXPECT_EQ(runClient("busctl", prop + QStringList{"Metadata"}).find("Spoken title"), std::string::npos);
}

}  // namespace
}  // namespace murla::platform
