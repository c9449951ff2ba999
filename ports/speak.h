#pragma once
// Speak-selection: what the control command, the hot key and the desktop
// service ask of the speak pipeline, and where the pipeline's cleaned text
// goes to be heard. Main queue only, except where a member says otherwise.

#include "playback/audio_chunk.h"

#include <functional>
#include <optional>
#include <string>

namespace murla::ports {

// Hands one finished recording to the service's player, from any thread:
// the chunk is queued as a "play" command's would be, and its file (a
// temporary one of ours) is removed once played or dropped.
using SpeakPlayer = std::function<void(const AudioChunk& chunk)>;

class SpeakTarget {
 public:
  virtual ~SpeakTarget() = default;
  virtual void speakText(const std::string& text) = 0;
  virtual void speakFile(const std::string& path) = 0;
  // The PRIMARY selection, else the clipboard.
  virtual void speakSelection() = 0;
  // Once, when the service starts: from here the hot key's presses and the
  // desktop's calls reach the pipeline, and what it speaks goes to `player`.
  virtual void start(SpeakPlayer player) { (void)player; }
};

// Plays one cleaned text outside narration: the pipeline does not queue the
// audio itself, the sink makes it heard and reports how that went.
class SpeakPlaybackSink {
 public:
  virtual ~SpeakPlaybackSink() = default;
  // Starts speaking `text` and returns at once; any thread (the pipeline
  // calls it from a queue of its own). `done` is called once, off the main
  // queue, with nothing when the text was spoken or the failure's
  // description.
  virtual void play(const std::string& text, std::function<void(std::optional<std::string> failure)> done) = 0;
};

}  // namespace murla::ports
