#pragma once
// The system's now-playing information and media-key commands, published on
// Linux as an MPRIS 2 player ("org.mpris.MediaPlayer2.murla") on the session
// bus. The in-process centres below hold what is published, so the rest of
// the system (and its tests) read and write them the same way with or
// without a bus; with no session bus the MPRIS side is simply off.
// Main queue only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace murla::platform {

enum class NowPlayingPlaybackState { unknown, playing, paused, stopped, interrupted };

using NowPlayingValue = std::variant<std::string, double>;
using NowPlayingInfo = std::map<std::string, NowPlayingValue>;

// Keys of NowPlayingInfo the system uses.
namespace nowplaying {
inline constexpr const char* kTitle = "title";
inline constexpr const char* kArtist = "artist";
inline constexpr const char* kAlbumTitle = "albumTitle";
inline constexpr const char* kPlaybackDuration = "playbackDuration";        // seconds
inline constexpr const char* kElapsedPlaybackTime = "elapsedPlaybackTime";  // seconds
inline constexpr const char* kPlaybackRate = "playbackRate";                // 1 playing, 0 not
inline constexpr const char* kMediaType = "mediaType";                      // 1 = audio
}  // namespace nowplaying

class MprisService;
class SerialQueue;

class NowPlayingCenter {
 public:
  // The process-wide centre; the first use has the session bus checked and
  // registers the MPRIS player once it answers (soon after, not within the
  // call). With a session bus configured, a first use before the connect
  // queue was handed in is a programming error and throws std::logic_error.
  static NowPlayingCenter& shared();

  // The queue on which the player's first connection to the session bus is
  // made (it waits for the bus's answer), made by makeConnectQueue() and
  // handed in by the program before the centre's first use. Any thread.
  static void useConnectQueue(std::shared_ptr<SerialQueue> queue);
  // A queue with a thread only while it connects.
  static std::shared_ptr<SerialQueue> makeConnectQueue();

  const std::optional<NowPlayingInfo>& info() const { return info_; }
  void setInfo(std::optional<NowPlayingInfo> info);
  NowPlayingPlaybackState playbackState() const { return state_; }
  void setPlaybackState(NowPlayingPlaybackState state);

  // The position a reader sees now: the last published elapsed time moved
  // on by the playback rate since it was published (seconds).
  double extrapolatedPosition() const;

  // Whether the MPRIS player is on the bus yet, and under which name.
  bool mprisActive() const;
  std::string mprisServiceName() const;

  ~NowPlayingCenter();

 private:
  NowPlayingCenter();
  std::optional<NowPlayingInfo> info_;
  NowPlayingPlaybackState state_ = NowPlayingPlaybackState::unknown;
  double infoSetAt_ = 0;  // monotonic seconds
  std::unique_ptr<MprisService> mpris_;
};

enum class RemoteCommand { play, pause, toggle, next, previous };

// The statuses a command handler answers (the values the system reports).
enum class RemoteCommandStatus : int {
  success = 0,
  noSuchContent = 100,
  noActionableNowPlayingItem = 110,
  deviceNotFound = 120,
  commandFailed = 200,
};

class RemoteCommandCenter {
 public:
  using Handler = std::function<RemoteCommandStatus()>;

  static RemoteCommandCenter& shared();

  // Installing a handler enables its command; removing it disables it.
  void setHandler(RemoteCommand command, Handler handler);
  void removeHandler(RemoteCommand command);
  bool hasHandler(RemoteCommand command) const;
  void setEnabled(RemoteCommand command, bool enabled);
  bool isEnabled(RemoteCommand command) const;

  // Runs the command's handler: nothing when the command is disabled or has
  // no handler (media keys from MPRIS arrive here).
  std::optional<RemoteCommandStatus> fire(RemoteCommand command);

 private:
  struct Entry {
    Handler handler;
    bool enabled = false;
  };
  std::map<RemoteCommand, Entry> entries_;
};

// Monotonic seconds since an arbitrary start (the system's uptime clock), or
// a test's own clock while one is set.
double uptimeSeconds();
// Sets the clock behind uptimeSeconds() for a test, so that positions and
// pacing read a time the test moves itself; nullptr brings the system's back.
void _test_setUptimeClock(double (*clock)());

}  // namespace murla::platform
