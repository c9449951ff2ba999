#pragma once
// What the audio queue tells the parts that mirror its playback elsewhere
// (the system's now-playing information, the snapshot file). The queue knows
// only this interface; each mirror decides what an event means to it.
//
// Events come on the main queue, synchronously, in the order things happen.
// The status is read at the moment of the event; its chunk pointer is valid
// only during the call.

#include "playback/audio_chunk.h"

#include <cstdint>

namespace murla {

enum class PlaybackState {
  playing,  // a chunk is loaded and not paused
  paused,   // a chunk is loaded and paused
  idle,     // no chunk's clock is running (between chunks, or at the end)
  stopped,  // the queue has gone idle: nothing loaded and nothing left to start
};

// The state's name as the snapshot file writes it.
constexpr const char* playbackStateName(PlaybackState state) {
  switch (state) {
    case PlaybackState::playing: return "playing";
    case PlaybackState::paused: return "paused";
    case PlaybackState::idle: return "idle";
    case PlaybackState::stopped: break;
  }
  return "stopped";
}

struct PlaybackStatus {
  const AudioChunk* chunk = nullptr;  // the loaded chunk; null when nothing is loaded
  double elapsed = 0;                 // seconds heard of the loaded chunk
  double duration = 0;                // its length in seconds
  bool sounding = false;              // the loaded output reports that it plays
  std::int64_t chunkIndex = 0;        // 1-based place of the loaded chunk in its turn
  std::int64_t totalChunks = 0;       // chunks counted into the turn
};

class PlaybackListener {
 public:
  virtual ~PlaybackListener() = default;

  // A chunk's output opened and started playing.
  virtual void chunkStarted(const PlaybackStatus&) {}
  // The loaded chunk was unloaded: played to its end (`finished`), or
  // dropped by skip or clear. The status is taken after the unload.
  virtual void chunkEnded(const AudioChunk&, bool /*finished*/, const PlaybackStatus&) {}
  // A chunk that waited in the queue left it without playing: cleared,
  // dropped with its session, replaced by a history jump, or refused by the
  // output when its turn came.
  virtual void chunkDropped(const AudioChunk&) {}
  // The progress tick, every 0.08 s while a chunk is loaded (paused too).
  virtual void progress(const PlaybackStatus&) {}
  // The loaded chunk's position was moved (seek).
  virtual void seeked(const PlaybackStatus&) {}
  // Pause, resume or restart was applied to the output; `sounding` tells
  // whether it plays now. Restart reports this also with nothing loaded.
  virtual void transportChanged(const PlaybackStatus&) {}
  // The queue's state: on every transition, and again every 0.4 s while a
  // chunk is loaded and whenever the turn grows under a loaded chunk, so a
  // listener that keeps a copy stays current. Repeats are normal.
  virtual void stateReported(PlaybackState, const PlaybackStatus&) {}
};

}  // namespace murla
