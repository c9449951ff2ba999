#pragma once
// Plays a short sample of a voice so the user can hear it before choosing it.
// Each (voice, speed to two decimals) is synthesised once into a WAV in a cache
// folder and played from there afterwards. One preview at a time: a new
// request, or stop(), ends whatever is loading or playing, and answers that
// arrive for an older request are dropped (each request has a generation).
//
// A failure stays shown until the next request or stop(): a synthesis that
// failed names the step that mends its cause (as reading a selection aloud
// does), which takes a while to read and to carry out; the engine's own
// line goes to the log.
//
// play(), stop() and every state change run on the main queue; the cache test
// and the synthesis run on a queue of their own. Hooks replace the
// synthesis, the audio output and the lookup of the speech tools for tests.

#include "core/speech_setup.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace murla::speech {
class SpeechWorker;
}

namespace murla::platform {
class WorkerQueue;
}

namespace murla::settings {

class VoicePreviewController {
 public:
  struct State {
    enum class Kind { idle, loading, playing, error };
    Kind kind = Kind::idle;
    std::string voiceId;  // empty for idle
    std::string message;  // error only

    static State idle() { return {}; }
    static State loading(std::string v) { return {Kind::loading, std::move(v), {}}; }
    static State playing(std::string v) { return {Kind::playing, std::move(v), {}}; }
    static State error(std::string v, std::string m) { return {Kind::error, std::move(v), std::move(m)}; }
    std::optional<std::string> voice() const;
    std::string describe() const;  // "playing(af_heart)", for failure lines
    bool operator==(const State&) const = default;
  };

  // Writes a WAV at `path` or throws. `stop` is requested once the request is
  // no longer wanted; honouring it is optional.
  using Synthesizer =
      std::function<void(const std::string& voice, double speed, const std::string& path, std::stop_token stop)>;
  // Plays the file; calls `ended` once (from any thread) when playback ends.
  using Player = std::function<void(const std::string& path, std::function<void()> ended)>;
  using Observer = std::function<void(const State&)>;

  static constexpr std::string_view fixtureLine =
      "Hello, this is what Murla sounds like with the current voice.";
  static constexpr std::string_view notReadyMessage =
      "Voice is still setting up. Give it a moment, then try again.";
  // How a failed synthesis's step ends: the way to try again once mended.
  static constexpr std::string_view retryStep = "try the preview again";

  // $HOME/.claude/tts/voice-previews, worked out once.
  static const std::string& defaultCacheDir();

  // Threads for the samples' synthesis ("murla.voice-preview"): it waits on
  // a child process, and a cancelled request still finishing its file must
  // not hold up a new one. Controllers may share one; the service's is made
  // by its composition root.
  static std::shared_ptr<platform::WorkerQueue> makeSynthesisQueue();

  // Synthesises on `synthesis` (see makeSynthesisQueue).
  explicit VoicePreviewController(std::shared_ptr<platform::WorkerQueue> synthesis,
                                  std::string cacheDir = defaultCacheDir());
  ~VoicePreviewController();
  VoicePreviewController(const VoicePreviewController&) = delete;
  VoicePreviewController& operator=(const VoicePreviewController&) = delete;

  void play(const std::string& voice, double speed);
  void stop();
  const State& state() const;

  // Called on every state change, on the main queue. Returns a token for
  // unobserve().
  int observe(Observer observer);
  void unobserve(int token);

  void setSynthesizer(Synthesizer hook);
  // The narration's persistent worker: while it is warm a sample is spoken
  // there (no engine to start); otherwise, or when it cannot serve, a fresh
  // engine speaks it. The worker is never started for a preview.
  void setWorker(std::shared_ptr<speech::SpeechWorker> worker);
  void setPlayer(Player hook);
  // What a failed synthesis is explained by; looked up on the synthesis
  // queue when one fails (default: SpeechTools::find()).
  void setSpeechTools(std::function<SpeechTools()> hook);
  const std::string& cacheDir() const;

  // "<dir>/<voice>@<speed %.2f>.wav"; nothing for a voice id that is not a
  // plain name (letters, digits, '_' and '-', at most 64), so an id never
  // reaches the file system as a path.
  static std::optional<std::string> cachePath(const std::string& dir, std::string_view voice, double speed);
  static bool isValidVoiceId(std::string_view voice);
  // "RIFF" at 0 and "WAVE" at 8 of the first 12 bytes.
  static bool isCachedPreviewValid(const std::string& path);
  // At most 80 characters; longer texts end in "…" after 77.
  static std::string shortError(const std::exception& error);
  static std::string shorten(std::string text);
  // The program's own synthesis: a fresh Kokoro engine into `path`.
  static void runDefaultSynth(const std::string& voice, double speed, const std::string& path,
                              speech::SpeechWorker* worker = nullptr);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace murla::settings
