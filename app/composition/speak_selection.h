#pragma once
// Speak-selection as the program has it: the pipeline, the Kokoro script
// run once per request whose audio reaches the service's own player, the
// speak hot key, and the session-bus method that desktops call in place of
// a Services menu. The coordinator reaches it as its speak seam.

#include "ports/speak.h"

#include <memory>
#include <string>

namespace murla::platform {
class SpeakBus;
class WorkerQueue;
}  // namespace murla::platform
namespace murla::dictation {
class SpeakPipeline;
class SpeakHotkeyController;
struct HotkeyConfig;
}  // namespace murla::dictation

namespace murla::app {

// Runs the Kokoro script once for a text, playing through the service at
// `socketPath` ("nowplaying"), with the state file's voice, speed, volume
// and captions. Any thread; each request runs on a queue of its own.
class KokoroSpeakPlayback : public ports::SpeakPlaybackSink {
 public:
  explicit KokoroSpeakPlayback(std::string socketPath);
  ~KokoroSpeakPlayback() override;
  void play(const std::string& text, std::function<void(std::optional<std::string> failure)> done) override;

  // A new file name "<tmp>tts-speak-<pid>-<ms>.wav", reserved by creating
  // the file; ms grows by one where two requests share a millisecond.
  static std::optional<std::string> reserveOutputFile();

 private:
  std::string socketPath_;
  std::unique_ptr<platform::WorkerQueue> queue_;
};

class SpeakSelection : public ports::SpeakTarget {
 public:
  // The hot key is live at once; its presses act after start().
  explicit SpeakSelection(std::string socketPath);
  ~SpeakSelection() override;

  void speakText(const std::string& text) override;
  void speakFile(const std::string& path) override;
  void speakSelection() override;
  // Sets the hot key's action and offers the session-bus method.
  void start() override;

  // The hot-key picker saved a new speak key: installs it and answers why
  // it could not, or nothing.
  std::optional<std::string> applyHotkey(const dictation::HotkeyConfig& config);

  // The bus method's answer: nothing when the text was taken.
  std::optional<std::string> speakFromBus(const std::string& text);

 private:
  std::shared_ptr<dictation::SpeakPipeline> pipeline_;
  std::unique_ptr<dictation::SpeakHotkeyController> hotkey_;
  std::unique_ptr<platform::SpeakBus> bus_;
};

}  // namespace murla::app
