#pragma once
// Reads things aloud outside the narration of sessions: a text, the text of
// a file, the text in an image (or, when it has too little readable text, a
// description of it from the companion script), or whatever the selection
// resolves to. Cleaned text goes to the playback sink, which makes it heard
// through the service's own player. Progress and failures reach the user
// only through the state file's "synthesizing" and "lastSpeakError".
//
// Entry points return at once on any thread. Selection and file reads run
// in order on a queue of the pipeline's own; the state changes go to the
// state file's one writer in the order they are made (so speech never waits
// for the disk, and an announcement never lands after the clear that the
// sound's start makes); text recognition on the shared worker pool; the
// describe child on a queue of its own.
// Requests do not wait for or cancel each other.

#include "core/service_state.h"
#include "core/speech_setup.h"
#include "ports/state_model.h"
#include "platform/captured_run.h"
#include "platform/text_recognition.h"
#include "ports/speak.h"
#include "speak/speak_input.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murla::platform {
class SerialQueue;
}

namespace murla::speak {

// Every text the pipeline writes into "lastSpeakError", in Linux words. A
// command a text names works here as written: `./run.sh` (in Murla's source
// folder) installs the scripts again, and `murla --speak-selection` reads
// the selection again once the missing part is there.
namespace speak_messages {
inline constexpr const char* kNothingToSpeak = "Nothing to speak.";
inline constexpr const char* kKokoroMissing =
    "Couldn't find tts_kokoro.py inside the app or in ~/.claude/tts/. Reinstall Murla: run `./run.sh` again in "
    "its source folder.";
inline constexpr const char* kTtsJsMissing =
    "Couldn't find tts.js inside the app or in ~/.claude/tts/. Reinstall Murla: run `./run.sh` again in its "
    "source folder.";
inline constexpr const char* kNodeMissing =
    "Node.js not found. Install it with `sudo apt install nodejs`, then read the image again: "
    "`murla --speak-selection`.";
inline constexpr const char* kRecognitionMissing =
    "Couldn't read the text in the image: install the tesseract-ocr-eng package.";
inline constexpr const char* kTextTooLarge = "The text is too large to read: it is over 1 MiB.";
inline constexpr const char* kNotText = "No readable text: it looks like binary data.";

using SpeechTools = murla::SpeechTools;

// The message of a failed synthesis: the step for the cause `tools` point
// to (core/speech_setup.h), then reading the selection again. The engine's
// own reason goes to the log, not to the user.
std::string synthesisFailed(const SpeechTools& tools);
}  // namespace speak_messages

class SpeakPipeline : public ports::SpeakTarget {
 public:
  // What the pipeline works with; each defaults to the real thing when unset.
  struct Parts {
    // Where cleaned text is made heard. Required.
    std::shared_ptr<ports::SpeakPlaybackSink> playback;
    std::function<SpeakInput()> resolveSelection;
    std::function<platform::TextRecognition(const std::string& imagePath)> recognize;
    // The scripts' paths; throw ScriptResolverError when missing.
    std::function<std::string()> kokoroScript;
    std::function<std::string()> ttsJsScript;
    std::function<std::optional<std::string>()> nodeBinary;
    // What a failed synthesis is explained by; looked up when one fails.
    std::function<speak_messages::SpeechTools()> speechTools;
    // Runs a program with the inherited environment and the 60 s limit.
    std::function<platform::CapturedRun(const std::string& program, const std::vector<std::string>& args)> run;
  };

  static constexpr const char* kDescribeArgument = "--describe-image";
  static constexpr std::size_t kMinDescriptionWords = 5;

  // `state`: where "synthesizing" and "lastSpeakError" are set.
  SpeakPipeline(std::shared_ptr<ports::StateModel> state, Parts parts);
  ~SpeakPipeline() override;
  SpeakPipeline(const SpeakPipeline&) = delete;
  SpeakPipeline& operator=(const SpeakPipeline&) = delete;

  // ports::SpeakTarget
  void speakText(const std::string& text) override;
  void speakFile(const std::string& path) override;
  // The PRIMARY selection, else the clipboard.
  void speakSelection() override;

  void speak(const SpeakInput& input);
  // `path` is a temporary image the pipeline removes when done with it.
  void speakImage(const std::string& path);

  // Waits until every request made so far has ended (spoken, or its error
  // handed to the state file); false when `seconds` passed first.
  bool waitIdle(double seconds);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace murla::speak
