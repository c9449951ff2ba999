#pragma once
// The gate between a session's new messages and speech: a message seen
// before, or arriving while narration is muted, goes no further; the rest are
// cleaned of markdown, dropped when under ten characters, synthesised, and
// each finished piece is recorded in the history before it is queued to play.
// Not thread-safe: the session's narration queue is its only caller.

#include "playback/audio_chunk.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

namespace murla {

struct ServiceState;

class NarrationPump {
 public:
  // Called once per finished piece: (piece text, WAV path). False when the
  // piece was not taken (the session has stopped): the synthesis then
  // removes the file and makes nothing more of the message. An empty path
  // tells of a piece that could not be made: it leaves a gap in its place.
  using PieceCallback = std::function<bool(const std::string& text, const std::string& wav)>;
  // Synthesises (cleaned text, session id, message id), reporting each piece
  // through the callback before it returns. The text is handed over: it is
  // the message's one copy while it is spoken.
  using Synth = std::function<void(std::string text, const std::string& sessionId, const std::string& messageId,
                                   const PieceCallback& onPiece)>;
  using ChunkSink = std::function<void(const AudioChunk&)>;

  struct Switches {
    bool muted = false;
    bool paused = false;
  };
  using Settings = std::function<Switches()>;

  static constexpr std::size_t maxRememberedKeys = 4096;
  static constexpr std::size_t minSpokenChars = 10;
  static constexpr std::size_t albumLineChars = 240;

  // `settings` is asked at every message; empty throws std::invalid_argument.
  NarrationPump(Synth synth, ChunkSink recordLive, ChunkSink enqueue, Settings settings);

  // Called with (session id, message id) as synthesis of a message begins.
  std::function<void(const std::string& sessionId, const std::string& messageId)> onSynthesisStart;
  // Called with (session id, message id) once the pump is done with a
  // message it was handed: dropped, or every piece handed on. Not called for
  // messages that come after stop().
  std::function<void(const std::string& sessionId, const std::string& messageId)> onMessageDone;
  // Called with (session id, message id) for each piece the synthesis could
  // not make, in its place among the pieces handed on.
  std::function<void(const std::string& sessionId, const std::string& messageId)> onPieceLost;
  // Asked while a message is handled: true when a stop cut it short. Nothing
  // more of it is then synthesised or handed on (it still counts as done).
  // Unset: never.
  std::function<bool()> cutShort;

  // Handles one message; returns when it was dropped or cut short, or when
  // every piece of it has been handed on. With `firstChunk`, the message's first chunks
  // (as the synthesis cuts it) are left out: they were heard before. While
  // it is spoken the message is held once, as cleaned text handed to the
  // synthesis: the text as written is let go as soon as it is cleaned.
  void ingest(const std::string& sessionId, const std::string& messageId, std::string text,
              std::size_t firstChunk = 0);

  // The switches of the settings `state` answers, asked at every message:
  // in the program, the service's model of the state file, so that a change
  // acts at once however long the file waits to be written.
  static Settings stateSwitches(std::function<ServiceState()> state);

  // For good, from any thread: messages not begun are dropped, and a piece
  // finished after this is not taken.
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

  std::size_t rememberedCount() const { return narratedIds_.size(); }

 private:
  // Remembers `key`; false when it was already known.
  bool remember(const std::string& key);
  void narrate(const std::string& sessionId, const std::string& messageId, std::string text,
               std::size_t firstChunk);

  Synth synth_;
  ChunkSink recordLive_;
  ChunkSink enqueue_;
  Settings settings_;
  std::atomic<bool> stopped_{false};
  std::deque<std::string> narratedIds_;  // oldest first
  std::unordered_set<std::string> narratedSet_;
};

}  // namespace murla
