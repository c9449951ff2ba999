#pragma once
// Dictation as the menu, the settings and the coordinator see it: its state,
// what the menu's dictation section shows, and the few things they may ask
// of it. The dictation folder implements DictationControl; nothing here
// records or recognises anything.

#include "ports/voice_commands.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace murla::ports {

struct DictationState {
  enum class Kind { idle, recording, transcribing, error };
  Kind kind = Kind::idle;
  std::string message;  // the user-facing text of an error; empty otherwise

  static DictationState idle() { return {}; }
  static DictationState recording() { return {Kind::recording, {}}; }
  static DictationState transcribing() { return {Kind::transcribing, {}}; }
  static DictationState error(std::string message) { return {Kind::error, std::move(message)}; }
  bool isIdle() const { return kind == Kind::idle; }
  bool isRecording() const { return kind == Kind::recording; }
  bool isTranscribing() const { return kind == Kind::transcribing; }
  bool operator==(const DictationState&) const = default;
};

// The two hot keys a picker can set.
enum class HotkeyTarget { dictation, speak };

// Where the dictation indicator sits: the value stored under
// kOverlayPositionKey in the user defaults, and its label. In the order the
// menu and the settings offer them; the first is the default.
struct OverlayPlace {
  std::string_view raw;
  std::string_view label;
};
inline constexpr std::array<OverlayPlace, 4> kOverlayPlaces = {{
    {"nearCursor", "Near cursor"},
    {"bottomLeft", "Bottom-left corner"},
    {"bottomRight", "Bottom-right corner"},
    {"hidden", "Hidden"},
}};
inline constexpr std::string_view kOverlayPositionKey = "tts.dictation.overlay.position";
// Keeps the microphone open between recordings (a boolean in the user
// defaults), so the first word is not lost.
inline constexpr std::string_view kLowLatencyKey = "tts.dictation.lowLatency";

// One thing dictation stands on, with the words the user reads: what is
// there, or what is missing and what to do about it.
struct SetupFact {
  bool ok = false;
  std::string text;
  bool operator==(const SetupFact&) const = default;
};

// Whether dictation can work in this session, one fact per row of the
// settings' setup list.
struct DictationSetup {
  SetupFact model;       // the recogniser's model is on disk
  SetupFact recognizer;  // whisper-cli is installed
  SetupFact microphone;  // a sound server with an input
  SetupFact typing;      // dictated text can be typed into other windows
  SetupFact hearing;     // the dictation key is heard in every window
  // How big the model's download is, as the windows say it.
  std::string modelSize;
  bool operator==(const DictationSetup&) const = default;
};

// Everything the menu's dictation section shows, in one piece.
struct DictationStatus {
  DictationState state;
  bool hasModel = false;
  // Dictated text can be typed into other windows (XTest).
  bool canTypeIntoWindows = false;
  // A sound server with an input (as far as it is known yet).
  bool hasMicrophone = false;
  // whisper-cli is installed.
  bool hasRecognizer = false;
  std::string hotkeyLabel;  // the binding in the desktop's words
  bool holdToTalk = false;  // the hot key's mode: hold, else toggle
  // The key is heard in every window; else why not and what to do.
  bool hotkeyHeard = false;
  std::string hotkeyProblem;
  // The binding conflicts with the system's own use of fn: never on Linux,
  // where fn is not heard at all (hotkeyHeard says so).
  bool hasHotkeyConflict = false;
  // The indicator's place (a raw value of kOverlayPlaces).
  std::string overlayPosition = std::string(kOverlayPlaces[0].raw);
  bool operator==(const DictationStatus&) const = default;
};

// Main queue only, except where a member says otherwise.
class DictationControl {
 public:
  virtual ~DictationControl() = default;
  // Makes the recogniser, listens for the hot key and, in low-latency mode,
  // opens the microphone. Once.
  virtual void start() = 0;
  virtual DictationStatus status() const = 0;
  // What a microphone test tells the user: a title and a line of text.
  struct MicTestOutcome {
    bool heard = false;  // it recorded and recognised
    std::string title;
    std::string text;
  };
  // Records two seconds and recognises them. Blocks: call it off the main
  // queue.
  virtual MicTestOutcome runMicTest() = 0;
  // Called on the main queue with every new state.
  virtual void setOnStateChange(std::function<void(const DictationState&)> onStateChange) = 0;
  // Called on the main queue with a transcript that was a voice command,
  // when voice commands are on; nothing is typed then.
  virtual void setOnVoiceCommand(std::function<void(VoiceCommand)> onVoiceCommand) = 0;
};

// What the settings' setup list and the welcome window ask of dictation:
// the same facts its menu status and its recordings are decided by. Main
// queue only.
class DictationSetupFacts {
 public:
  virtual ~DictationSetupFacts() = default;
  // Each fact asked now; the sound server is asked for its input again, and
  // its answer shows in a later call.
  virtual DictationSetup setup() = 0;
};

// The floating indicator that shows dictation's state (the pill). Main
// queue only.
class DictationIndicator {
 public:
  virtual ~DictationIndicator() = default;
  // May be called again with the same state.
  virtual void update(const DictationState& state) = 0;
  virtual void setHotkeyHint(const std::string& label) = 0;
  // The agent whose colours it wears (a source id).
  virtual void setTheme(const std::string& source) = 0;
};

}  // namespace murla::ports
