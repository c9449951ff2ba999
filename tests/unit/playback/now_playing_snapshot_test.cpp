#include "core/json.h"
#include "playback/now_playing_snapshot.h"
#include "selftest/playback_suites_fixtures.h"
#include "tests/unit/playback/audio_queue_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace murla {
namespace {

namespace fs = std::filesystem;
namespace fx = selftest::playback_fixtures;
using queue_test::tempPath;

TEST(PlaybackSnapshotTest, NonFiniteTimesStillWriteValidJson) {
  const std::string path = tempPath("nf.json");
  NowPlayingSnapshotWriter w(NowPlayingSnapshotWriter::makeWriteQueue(), path);
  w.updatePlayback("playing", "m", std::nan(""), INFINITY, 0, 1, false);
  w.flush();
  const auto obj = fx::readObj(path);
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["elapsed"], 0.0);
  EXPECT_EQ((*obj)["duration"], 0.0);
}

TEST(PlaybackSnapshotTest, WritesIntoAFolderThatDoesNotExistYet) {
  const std::string path = tempPath("fresh/dir/now-playing.json");
  NowPlayingSnapshotWriter w(NowPlayingSnapshotWriter::makeWriteQueue(), path);
  w.updateCursor("s", NowPlayingSnapshotWriter::Cursor::live(), 0, 3, 7);
  w.flush();
  const auto obj = fx::readObj(path);
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["cursor"]["kind"], "live");
  EXPECT_EQ((*obj)["cursor"]["totalKnown"], 7);
  EXPECT_EQ((*obj)["rev"], 1);
  EXPECT_FALSE(fs::exists(path + ".lock"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// The analysis must scale like a packed real FFT (twice the DFT): check one
// frame of noise against a plain DFT with the same window.

}  // namespace
}  // namespace murla
