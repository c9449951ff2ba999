#pragma once
// Playback control as the captions, the menu, the media keys and the socket
// ask for it: pause, skip and restart through the message history, scrub,
// jump to live, mute, volume, speed, captions, and playing a message of the
// history again (its ring copies, or a new synthesis). Each change the user
// makes is written to the state file and reflected in the captions and the
// menu.
//
// Main queue only.

#include "app/coordinator/coordinator_engines.h"
#include "app/coordinator/menu_reflector.h"
#include "app/coordinator/state_file.h"
#include "playback/audio_chunk.h"
#include "playback/message_history_queue.h"
#include "ports/captions.h"

#include <cstdint>
#include <memory>
#include <string>

namespace murla {
class AudioQueue;
class NowPlayingSnapshotWriter;
class ResolveGeneration;
}  // namespace murla

namespace murla::app {

class PlaybackControl {
 public:
  PlaybackControl(std::shared_ptr<AudioQueue> queue, std::shared_ptr<MessageHistoryQueue> history,
                  std::shared_ptr<NowPlayingSnapshotWriter> snapshot, ports::Captions& captions,
                  std::shared_ptr<CoordinatorEngines> engines, std::shared_ptr<StateFile> stateFile,
                  std::shared_ptr<MenuReflector> menu);
  // Whatever re-synthesis is still under way delivers nothing more.
  ~PlaybackControl();
  PlaybackControl(const PlaybackControl&) = delete;
  PlaybackControl& operator=(const PlaybackControl&) = delete;

  // The audio queue's and the history's reports.
  void handleChunkStart(const AudioChunk& chunk, std::int64_t index, std::int64_t total);
  void applyHistoryState(const MessageHistoryQueueState& state);

  // Where the player stands, as the history's decisions read it: a replay
  // by its place in the replay; live narration by the place of its chunk
  // in its message (the chunks of it heard so far), while the cursor is
  // live; nothing of live narration while the cursor is in history.
  AudioProbe audioProbe() const;
  void applySkipOutcome(const SkipOutcome& outcome);
  // Back at live with live narration at hand (waiting, or playing), that
  // narration goes on rather than the newest message played again.
  void skipForward();
  void skipBack() { applySkipOutcome(history_->smartPrevious()); }
  // Plays one message of the history: its ring copies, or a new synthesis.
  void resolveMessage(const MessageRef& ref);
  void jumpToLive();
  // Moves the history cursor `toIndex` messages back from the newest (0 or
  // less: back to live) and plays where it lands.
  void handleScrub(std::int64_t toIndex);
  // To `fraction` of the chunk that plays.
  void seek(double fraction);

  void togglePause();
  void applyPauseState(bool paused);
  bool isPaused() const;
  // A new attach narrates at once: a paused state is lifted.
  void resumeForAttach();
  void skipCurrent();
  bool canNavigateHistory() const;
  void toggleMute();
  void setVolume(int percent);
  void setSpeed(double speed);
  void setPlayer(const std::string& player);

  // The menu's captions toggle; turning them off counts as the user's
  // dismissal, which keeps an attach from showing them again.
  void toggleCaptions();
  bool userDismissedCaptions() const { return userDismissedCaptions_; }
  void setUserDismissedCaptions(bool value) { userDismissedCaptions_ = value; }

  // No session is left: nothing of the history plays or is synthesised.
  void clearForNoSessions();
  // Stop: nothing queued plays, and no synthesis under way for the player
  // (a history message made anew, a narration chunk on the one-shot engine)
  // delivers anything. The history itself stays.
  void stopPlayback();

 private:
  void resolveColdMessage(const MessageRef& ref);

  const std::shared_ptr<AudioQueue> queue_;
  const std::shared_ptr<MessageHistoryQueue> history_;
  const std::shared_ptr<NowPlayingSnapshotWriter> snapshot_;
  ports::Captions& captions_;
  const std::shared_ptr<CoordinatorEngines> engines_;
  const std::shared_ptr<StateFile> stateFile_;
  const std::shared_ptr<MenuReflector> menu_;
  const std::shared_ptr<ResolveGeneration> coldResolveGeneration_;
  std::string lastSnippet_;
  bool userDismissedCaptions_ = false;
};

// Walks the history cursor `messagesBack` messages back from live (0 or less:
// forward to live), within a budget of 256 steps. Returns whether the audio
// queue is to be cleared (a walk to live) and, for a walk back, whether the
// message where the cursor stands is to be played.
struct ScrubResult {
  bool clearQueue = false;
  bool resolveCurrent = false;
};
ScrubResult walkHistory(MessageHistoryQueue& history, std::int64_t messagesBack);

}  // namespace murla::app
