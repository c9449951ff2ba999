#pragma once
// Speak-selection put together: the pipeline, the synthesis of what it
// cleaned (through narration's warm Kokoro worker, else one run of an engine
// the composition root chooses) into a recording the service's own player
// plays, the speak hot key, and the session-bus method that desktops call in
// place of a Services menu. The coordinator reaches it as its speak seam.

#include "ports/speak.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace murla::ports {
class DefaultsStore;
class StateModel;
}  // namespace murla::ports
namespace murla::platform {
class SpeakBus;
class WorkerQueue;
}  // namespace murla::platform
namespace murla::speech {
class SpeechEngine;
class SpeechWorker;
}  // namespace murla::speech
namespace murla::keys {
struct HotkeyConfig;
}  // namespace murla::keys

namespace murla::speak {

class SpeakPipeline;
class SpeakHotkeyController;

// Speaks one text into a WAV with the state file's voice and speed and
// hands it to the player as a temporary chunk. The worker is asked first,
// as narration asks it; when it cannot serve, one run of the one-shot engine
// does. Any thread; each request runs on a queue of its own.
class KokoroSpeakPlayback : public ports::SpeakPlaybackSink {
 public:
  // Recordings are "<prefix><pid>-…" in the temporary folder.
  static constexpr std::string_view outputPrefix = "tts-speak-";
  struct Parts {
    // The warm worker; null: every request is a run of its own.
    std::shared_ptr<speech::SpeechWorker> worker;
    // An engine for one run (the Kokoro script in the program); unset: a
    // request the worker cannot serve fails.
    std::function<std::shared_ptr<speech::SpeechEngine>()> oneShot;
    // The voice, speed and volume of each request; null: the defaults.
    std::shared_ptr<ports::StateModel> state;
  };

  explicit KokoroSpeakPlayback(Parts parts);
  ~KokoroSpeakPlayback() override;
  // Where recordings go; until it is set a request fails.
  void setPlayer(ports::SpeakPlayer player);
  void play(const std::string& text, std::function<void(std::optional<std::string> failure)> done) override;

  // A new file name "<tmp>tts-speak-<pid>-<ms>.wav", reserved by creating
  // the file; ms grows by one where two requests share a millisecond.
  static std::optional<std::string> reserveOutputFile();
  // This process's recordings still on disk (queued, playing) are removed
  // as it exits. Registered once.
  static void removeOutputFilesAtExit();

 private:
  Parts parts_;
  std::mutex playerLock_;
  ports::SpeakPlayer player_;
  std::unique_ptr<platform::WorkerQueue> queue_;
};

class SpeakSelection : public ports::SpeakTarget {
 public:
  // The hot key is live at once; its presses act after start(). The worker
  // in `parts` is the one narration keeps warm (null: none).
  // `state`: the voice and speed each request reads (in place of
  // `parts.state`) and where the pipeline sets its progress. `defaults`:
  // where the speak key is read from and saved to.
  SpeakSelection(std::shared_ptr<ports::StateModel> state, std::shared_ptr<ports::DefaultsStore> defaults,
                 KokoroSpeakPlayback::Parts parts);
  ~SpeakSelection() override;

  void speakText(const std::string& text) override;
  void speakFile(const std::string& path) override;
  void speakSelection() override;
  // Sets the hot key's action, the player, and offers the session-bus
  // method.
  void start(ports::SpeakPlayer player) override;

  // The hot-key picker saved a new speak key: installs it and answers why
  // it could not, or nothing.
  std::optional<std::string> applyHotkey(const keys::HotkeyConfig& config);

  // The bus method's answer: nothing when the text was taken. A text of
  // `units` UTF-16 units is first asked about with admitFromBus, before it
  // is converted.
  std::optional<std::string> speakFromBus(const std::string& text);
  static std::optional<std::string> admitFromBus(std::size_t units);

 private:
  std::shared_ptr<ports::DefaultsStore> defaults_;  // outlives the hot key, which keeps a reference
  std::shared_ptr<KokoroSpeakPlayback> playback_;
  std::shared_ptr<SpeakPipeline> pipeline_;
  std::unique_ptr<SpeakHotkeyController> hotkey_;
  std::unique_ptr<platform::SpeakBus> bus_;
};

}  // namespace murla::speak
