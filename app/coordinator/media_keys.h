#pragma once
// The media keys (the MPRIS player's methods): play, pause, toggle, next and
// previous, each one row of a table, carried out by playback control. Main
// queue only.

#include "platform/mpris.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace murla::app {

class PlaybackControl;

enum class MediaKey { play, pause, toggle, next, previous };

class MediaKeys {
 public:
  explicit MediaKeys(std::weak_ptr<PlaybackControl> playback) : playback_(std::move(playback)) {}

  // Registers and enables every key's handler; once, however often called.
  void install();
  bool installed() const { return installed_; }
  // What the key's handler does; a failure once playback control is gone.
  platform::RemoteCommandStatus press(MediaKey key) const;

  // The handlers install() registered, by key name ("play", "next", …).
  using Handlers = std::map<std::string, std::function<platform::RemoteCommandStatus()>>;
  const Handlers& handlers() const { return handlers_; }

 private:
  static platform::RemoteCommandStatus run(PlaybackControl& playback, MediaKey key);

  std::weak_ptr<PlaybackControl> playback_;
  bool installed_ = false;
  Handlers handlers_;
};

}  // namespace murla::app
