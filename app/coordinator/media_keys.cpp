/*
 * Turns media keys into playback control calls and reports whether each was carried out. install()
 * registers one handler per key with the shared command center; those handlers and press() both
 * lock the weak playback pointer and go through run(), so a key acts alike by either route.
 */
#include "app/coordinator/media_keys.h"

#include "app/coordinator/playback_control.h"

namespace murla::app {

platform::RemoteCommandStatus MediaKeys::run(PlaybackControl& playback, MediaKey key) {
  using Status = platform::RemoteCommandStatus;
  switch (key) {
    case MediaKey::play:
      // Playback is switched by a toggle, so play acts only when paused and pause only when not. A
      // repeated key changes nothing and still reports success.
      if (playback.isPaused()) playback.togglePause();
      return Status::success;
    case MediaKey::pause:
      if (!playback.isPaused()) playback.togglePause();
      return Status::success;
    case MediaKey::toggle:
      playback.togglePause();
      return Status::success;
    case MediaKey::next:
      // Leaves playback untouched and tells the caller that the key had no effect.
      if (!playback.canNavigateHistory()) return Status::commandFailed;
      playback.skipForward();
      return Status::success;
    case MediaKey::previous:
      if (!playback.canNavigateHistory()) return Status::commandFailed;
      playback.skipBack();
      return Status::success;
  }
  // All five keys return above; this answers a value outside the enumeration.
  return Status::commandFailed;
}

platform::RemoteCommandStatus MediaKeys::press(MediaKey key) const {
  auto playback = playback_.lock();
  return playback ? run(*playback, key) : platform::RemoteCommandStatus::commandFailed;
}

void MediaKeys::install() {
  if (installed_) return;
  auto& center = platform::RemoteCommandCenter::shared();
  struct Row {
    platform::RemoteCommand command;
    MediaKey key;
    const char* name;
  };
  static constexpr Row rows[] = {
      {platform::RemoteCommand::play, MediaKey::play, "play"},
      {platform::RemoteCommand::pause, MediaKey::pause, "pause"},
      {platform::RemoteCommand::toggle, MediaKey::toggle, "toggle"},
      {platform::RemoteCommand::next, MediaKey::next, "next"},
      {platform::RemoteCommand::previous, MediaKey::previous, "previous"},
  };
  for (const Row& row : rows) {
    // Copies the weak pointer and the key and does not capture `this`, so a registered handler
    // stays valid after this object is gone.
    auto handler = [weak = playback_, key = row.key] {
      auto playback = weak.lock();
      return playback ? run(*playback, key) : platform::RemoteCommandStatus::commandFailed;
    };
    center.setHandler(row.command, handler);
    center.setEnabled(row.command, true);
    // Keeps a copy of the callable the center was given, so calling it by name takes the same
    // path.
    handlers_[row.name] = handler;
  }
  installed_ = true;
}

}  // namespace murla::app
