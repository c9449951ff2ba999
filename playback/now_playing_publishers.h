#pragma once
// The two default listeners of the audio queue: one mirrors playback into the
// system's now-playing centre (which MPRIS publishes), one into the snapshot
// file other programs read. Main queue only.

#include "playback/now_playing_snapshot.h"
#include "playback/playback_events.h"

#include <memory>

namespace murla {

// Feeds platform::NowPlayingCenter::shared(): the chunk's labels and length
// when it starts, the position about once a second while it plays and at
// once when it moves, play/pause, and an empty, stopped entry once the queue
// is idle. The centre is looked up only when an event changes it, so making
// a queue does not by itself put the MPRIS player on the bus.
class NowPlayingPublisher : public PlaybackListener {
 public:
  void chunkStarted(const PlaybackStatus& status) override;
  void progress(const PlaybackStatus& status) override;
  void seeked(const PlaybackStatus& status) override;
  void transportChanged(const PlaybackStatus& status) override;
  void stateReported(PlaybackState state, const PlaybackStatus& status) override;

 private:
  void refresh(const PlaybackStatus& status, bool force);

  double lastPush_ = 0;  // uptime of the last position push
};

// Writes the playback slice of the snapshot on every state report but
// "stopped" (the "idle" report before it already said so). The writer is
// replaceable so that one file carries playback and the history cursor.
class SnapshotPublisher : public PlaybackListener {
 public:
  explicit SnapshotPublisher(std::shared_ptr<NowPlayingSnapshotWriter> writer)
      : writer_(std::move(writer)) {}

  const std::shared_ptr<NowPlayingSnapshotWriter>& writer() const { return writer_; }
  void setWriter(std::shared_ptr<NowPlayingSnapshotWriter> writer) { writer_ = std::move(writer); }

  void stateReported(PlaybackState state, const PlaybackStatus& status) override;

 private:
  std::shared_ptr<NowPlayingSnapshotWriter> writer_;
};

}  // namespace murla
