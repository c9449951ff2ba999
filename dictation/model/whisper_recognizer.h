#pragma once
// Recognises a finished recording by handing it, as a private WAV, to
// whisper.cpp's command-line tool with the model on disk; nothing leaves the
// machine, and one run serves one recording.
//
// The program is looked for when the recogniser is made (dictation makes it
// again while it is missing): TTS_WHISPER_CLI when set (then nowhere else),
// else the resources' whisper/whisper-cli, /usr/local/bin, ~/.local/bin and
// the PATH. The model is TTS_WHISPER_MODEL when set, else WhisperModel's
// file in ~/.claude/tts/models, looked up on every use.
//
// transcribe() blocks until the program ends: run it on a serial queue of
// the recogniser's (transcribeInBackground), never on the main queue or the
// shared pool. A program that runs past the time limit is ended with its
// whole process group; the temporary WAV file is removed on every path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::platform {
class SerialQueue;
}

namespace murla::dictation {

struct EngineError {
  enum class Kind {
    binaryNotFound,  // text: every place looked at, joined with ":"
    modelMissing,    // text: the model path
    writeFailed,     // text: why the WAV file could not be written
    processFailed,   // status and text: the last five lines of its error output
    launchFailed,    // text: why the program could not be started
    timedOut,        // status: the limit in seconds
  };
  Kind kind;
  std::string text;
  int status = 0;

  // The case's name with its payload: binaryNotFound("/a:/b"),
  // processFailed(1, "tail"); a time-out reads "timed out after 30s".
  std::string description() const;
};

struct Transcription {
  std::string text;
  std::optional<EngineError> error;
  bool ok() const { return !error; }
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual std::string_view id() const = 0;
  virtual bool isOnDevice() const = 0;
  virtual bool supportsStreaming() const = 0;
  // Raw 16 kHz mono 16-bit PCM to text. Blocks; `language` empty or unset
  // means English.
  virtual Transcription transcribe(std::string_view pcm, const std::optional<std::string>& language) = 0;
};

class WhisperCppRecognizer final : public SpeechRecognizer {
 public:
  // Less audio than this (a tenth of a second) is no speech: empty text,
  // no program run.
  static constexpr std::size_t kMinimumPcmBytes = 3200;
  // How long one run may take before its process group is ended.
  static constexpr std::chrono::seconds kDefaultTimeLimit{30};

  // Finds the program; binaryNotFound when no candidate is a file.
  static std::unique_ptr<WhisperCppRecognizer> create(EngineError* error,
                                                      std::chrono::seconds timeLimit = kDefaultTimeLimit);
  // The places looked at, in order.
  static std::vector<std::string> candidatePaths();
  // The first of them that holds the program; nothing when none does.
  static std::optional<std::string> programPath();
  // Where the model is looked for now.
  static std::string modelPath();
  // Whether a model file is there.
  static bool hasModel();
  // The 44-byte header of 16 kHz mono 16-bit PCM followed by the bytes;
  // nothing when they are too many for the header's sizes.
  static std::optional<std::string> wavData(std::string_view pcm);
  // The header alone, for `pcmBytes` bytes of audio.
  static std::optional<std::string> wavHeader(std::uint64_t pcmBytes);

  std::string_view id() const override { return "whisper.cpp"; }
  bool isOnDevice() const override { return true; }
  bool supportsStreaming() const override { return false; }
  Transcription transcribe(std::string_view pcm, const std::optional<std::string>& language) override;

  const std::string& binaryPath() const { return binaryPath_; }

 private:
  WhisperCppRecognizer(std::string binaryPath, std::chrono::seconds timeLimit)
      : binaryPath_(std::move(binaryPath)), timeLimit_(timeLimit) {}
  std::string binaryPath_;
  std::chrono::seconds timeLimit_;
};

// Transcribes on `queue` and hands the outcome to `done` on the main queue.
void transcribeInBackground(platform::SerialQueue& queue, std::shared_ptr<SpeechRecognizer> recognizer,
                            std::string pcm, std::function<void(Transcription)> done);

}  // namespace murla::dictation
