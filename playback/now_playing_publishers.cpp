/*
 * Turns playback events into updates of two outlets. Chunk starts, seeks and transport changes go
 * to the now-playing centre at once, while progress passes through a throttle in refresh() that
 * they share through lastPush_. chunkStarted() builds a whole new entry, and refresh() later edits
 * that entry in place, so the labels depend on a chunk start having come first. State reports take
 * a separate path: "stopped" empties the centre, and the others go to the snapshot writer.
 */
#include "playback/now_playing_publishers.h"

#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/mpris.h"
#include "playback/audio_queue.h"

#include <algorithm>

namespace murla {

using platform::NowPlayingCenter;
using platform::NowPlayingInfo;
using platform::NowPlayingPlaybackState;
namespace np = platform::nowplaying;

// ---------------------------------------------------------------- now-playing centre

void NowPlayingPublisher::chunkStarted(const PlaybackStatus& status) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!status.chunk) return;
  const AudioChunk& chunk = *status.chunk;
  NowPlayingInfo info;
  info[np::kTitle] = chunk.title;
  info[np::kArtist] = chunk.artist;
  // With no album line the key is left out, and since the entry is replaced whole, the previous
  // chunk's album does not linger.
  if (!chunk.albumLine.empty()) info[np::kAlbumTitle] = text::graphemePrefix(chunk.albumLine, 120);
  info[np::kPlaybackDuration] = status.duration;
  info[np::kElapsedPlaybackTime] = 0.0;
  info[np::kPlaybackRate] = 1.0;
  info[np::kMediaType] = 1.0;
  auto& center = NowPlayingCenter::shared();
  center.setInfo(std::move(info));
  center.setPlaybackState(NowPlayingPlaybackState::playing);
  // The start counts as a push, so the throttle measures the next progress event from here.
  lastPush_ = platform::uptimeSeconds();
}

void NowPlayingPublisher::progress(const PlaybackStatus& status) {
  MURLA_ASSERT_MAIN_THREAD();
  refresh(status, false);
}

void NowPlayingPublisher::seeked(const PlaybackStatus& status) {
  MURLA_ASSERT_MAIN_THREAD();
  refresh(status, true);
}

void NowPlayingPublisher::transportChanged(const PlaybackStatus& status) {
  MURLA_ASSERT_MAIN_THREAD();
  // Set outside refresh(), which returns early without a chunk and would lose the change.
  NowPlayingCenter::shared().setPlaybackState(status.sounding ? NowPlayingPlaybackState::playing
                                                              : NowPlayingPlaybackState::paused);
  refresh(status, true);
}

void NowPlayingPublisher::stateReported(PlaybackState state, const PlaybackStatus&) {
  MURLA_ASSERT_MAIN_THREAD();
  if (state != PlaybackState::stopped) return;
  auto& center = NowPlayingCenter::shared();
  center.setInfo(NowPlayingInfo{});
  center.setPlaybackState(NowPlayingPlaybackState::stopped);
}

// Only the position and rate change here; the labels stay as published.
void NowPlayingPublisher::refresh(const PlaybackStatus& status, bool force) {
  if (!status.chunk) return;
  const double now = platform::uptimeSeconds();
  if (!AudioQueue::shouldPushNowPlaying(now, lastPush_, force)) return;
  lastPush_ = now;
  auto& center = NowPlayingCenter::shared();
  // Setting the info replaces all of it, so the current entry is read back first to keep its title
  // and artist.
  NowPlayingInfo info = center.info().value_or(NowPlayingInfo{});
  info[np::kElapsedPlaybackTime] = status.elapsed;
  info[np::kPlaybackRate] = status.sounding ? 1.0 : 0.0;
  center.setInfo(std::move(info));
}

// ---------------------------------------------------------------- snapshot file

void SnapshotPublisher::stateReported(PlaybackState state, const PlaybackStatus& status) {
  MURLA_ASSERT_MAIN_THREAD();
  if (state == PlaybackState::stopped || !writer_) return;
  // The index goes out one lower, held at 0: 3 is written as 2, and 0 stays 0 instead of becoming
  // -1.
  writer_->updatePlayback(playbackStateName(state), status.chunk ? status.chunk->messageId : std::string(),
                          status.elapsed, status.duration,
                          std::max<std::int64_t>(status.chunkIndex - 1, 0), status.totalChunks, false);
}

}  // namespace murla
