#pragma once
// Dictation's state machine. A press of the hot key starts a recording; the
// release (hold) or the next press (toggle) ends it. The audio goes to the
// recogniser, and the transcript is dropped (empty or a noise token such as
// "[BLANK_AUDIO]"), run as a voice command, or typed into the window that
// had the keyboard when the recording began, unless the focus moved since.
// A paste that typed nothing shows why, and where the text was left.
//
// Main queue only. Opening the microphone and taking its audio run on a
// serial queue of their own ("murla.dictation.mic"), recognition on the
// recogniser's; their outcomes come back to the main queue. Callbacks it
// hands out hold it weakly.

#include "core/log.h"
#include "dictation/model/dictation_hotkey_controller.h"
#include "dictation/model/input_sinks.h"
#include "dictation/model/mic_capture.h"
#include "dictation/model/setup_facts.h"
#include "dictation/model/whisper_recognizer.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"
#include "ports/state_model.h"
#include "ports/voice_commands.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::platform {
class SerialQueue;
}

namespace murla::dictation {

// The microphone as the coordinator uses it (MicCapture in the program).
class Microphone {
 public:
  virtual ~Microphone() = default;
  virtual bool keepWarm() const = 0;
  virtual std::optional<CaptureError> warmUp() = 0;
  virtual std::optional<CaptureError> start() = 0;
  virtual std::string stop() = 0;
  // Set once by the coordinator; called on the main queue.
  virtual void setOnLengthCap(std::function<void()> onCap) = 0;
};

class DictationCoordinator : public ports::DictationControl,
                             public std::enable_shared_from_this<DictationCoordinator> {
 public:
  using State = ports::DictationState;
  static constexpr std::chrono::seconds kTranscriptionTimeout{30};
  static constexpr double kHotkeyTestTimeout = 5.0;
  static constexpr std::chrono::seconds kMicTestLength{2};
  // The error state of a press while whisper-cli cannot be found.
  static constexpr const char* kRecognizerMissing = "whisper-cli is not installed";

  // What it is made of; each unset member takes the program's own.
  struct Parts {
    keys::KeyMonitors* monitors = nullptr;
    std::shared_ptr<Microphone> mic;
    // The recogniser, or null with the reason in `error`.
    std::function<std::shared_ptr<SpeechRecognizer>(std::string* error)> makeRecognizer;
    std::function<bool()> hasModel;
    std::function<std::string()> modelPath;
    // The session's facts (SetupFacts in the program).
    std::function<bool()> canTypeIntoWindows;
    std::function<bool()> hasRecognizer;
    std::function<SetupFact()> microphone;
    std::function<SetupFact(const keys::HotkeyConfig&, const std::optional<std::string>& installError)> hearing;
    std::function<FocusTarget()> focus;
    // Types a transcript into `target` (never submitted); `onRefused` hears
    // of a paste that typed nothing.
    std::function<void(const std::string& text, const FocusTarget& target, PasteRefused onRefused)> inject;
    std::function<bool()> voiceCommandsEnabled;
    std::chrono::milliseconds transcriptionTimeout = kTranscriptionTimeout;
    // Where recordings are recognised (a program that may run for the time
    // limit); unset: a queue of this coordinator's own.
    std::shared_ptr<platform::SerialQueue> recognition;
  };

  // `state`: the shared settings the program's `inject` and
  // `voiceCommandsEnabled` read at each use (in the program, the service's
  // model of the state file, so a switch acts at once). `defaults`: where the hot key, the
  // indicator's place and low-latency mode are read and the hot key saved.
  // Both required.
  static std::shared_ptr<DictationCoordinator> create(std::shared_ptr<const ports::StateModel> state,
                                                      std::shared_ptr<ports::DefaultsStore> defaults, Parts parts);
  static std::shared_ptr<DictationCoordinator> create(std::shared_ptr<const ports::StateModel> state,
                                                      std::shared_ptr<ports::DefaultsStore> defaults);
  ~DictationCoordinator() override;
  DictationCoordinator(const DictationCoordinator&) = delete;
  DictationCoordinator& operator=(const DictationCoordinator&) = delete;

  // Called synchronously with every state assignment, also an unchanged one.
  std::function<void(const State&)> onStateChange;
  std::function<void(ports::VoiceCommand)> onVoiceCommand;
  void setOnStateChange(std::function<void(const State&)> f) override { onStateChange = std::move(f); }
  void setOnVoiceCommand(std::function<void(ports::VoiceCommand)> f) override { onVoiceCommand = std::move(f); }

  // DictationControl.
  void start() override;
  ports::DictationStatus status() const override;
  MicTestOutcome runMicTest() override;

  const State& state() const { return state_; }
  const keys::HotkeyConfig& hotkeyConfig() const { return hotkey_->config(); }
  // Why the live hot key is not listening; nothing when it is.
  const std::optional<std::string>& hotkeyError() const { return hotkey_->lastInitError(); }
  std::string hotkeyLabel() const { return hotkey_->config().binding.displayLabel(); }
  keys::Mode hotkeyMode() const { return hotkey_->config().mode; }
  bool hasModel() const;
  // Dictated text can be typed into other windows (XTest on an X server).
  bool canTypeIntoWindows() const;
  // A sound server with an input, as far as is known without asking it (not
  // asked yet counts as there). A press is not refused on it: the recording
  // asks the server itself and says why it failed.
  bool hasMicrophone() const;
  const std::optional<std::string>& engineInitError() const { return sttInitError_; }

  // Stores `config` and listens for it; a recording in progress is dropped.
  void applyHotkey(const keys::HotkeyConfig& config);
  // Listens for `config` alone for `timeout` seconds; the live binding comes
  // back before onFire or onTimeout runs.
  void runHotkeyTest(const keys::HotkeyConfig& config, double timeout, std::function<void()> onFire,
                     std::function<void()> onTimeout, std::function<void(const std::string&)> onError);
  void cancelHotkeyTest(const std::optional<keys::HotkeyConfig>& restoring);

  // The hot key's two events (tests call them directly).
  bool handleActivate();
  void handleDeactivate();

 private:
  DictationCoordinator(std::shared_ptr<const ports::StateModel> state, std::shared_ptr<ports::DefaultsStore> defaults,
                       Parts parts);
  void setState(State state);
  // Makes the recogniser unless it is there; false when whisper-cli is
  // still missing (the reason in sttInitError_). Main queue.
  bool findRecognizer(const Log& log);
  void takeRecording();
  void finishTranscription(int generation, Transcription outcome);
  void handleTranscript(const std::string& text);
  void pasteRefused(const PasteRefusal& refusal);

  std::shared_ptr<ports::DefaultsStore> defaults_;
  Parts parts_;
  std::unique_ptr<DictationHotkeyController> hotkey_;
  std::unique_ptr<DictationHotkeyController> hotkeyTest_;
  int hotkeyTestGeneration_ = 0;
  std::shared_ptr<platform::SerialQueue> micQueue_;
  std::optional<FocusTarget> recordingFocusTarget_;
  std::shared_ptr<SpeechRecognizer> stt_;
  std::optional<std::string> sttInitError_;
  bool started_ = false;
  bool starting_ = false;        // the microphone is being opened
  bool stopAfterStart_ = false;  // released while it opened
  int transcription_ = 0;        // the running transcription's number
  bool transcriptionOpen_ = false;
  State state_;
  std::shared_ptr<const Log> log_;
};

// The program's microphone; low-latency mode is read from `defaults`, which
// it keeps.
std::shared_ptr<Microphone> makeMicCaptureMicrophone(std::shared_ptr<const ports::DefaultsStore> defaults);

// What the menu and the pill are told of a refused paste: "Text not typed:
// <why>." and, when PRIMARY holds the text, where it is.
std::string pasteRefusalMessage(const PasteRefusal& refusal);

}  // namespace murla::dictation
