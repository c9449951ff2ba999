#pragma once
// What dictation stands on in this session, each a real check: typing into
// other windows (XTest), hearing the dictation key (X11 grabs and XInput 2;
// under XWayland only while an X11 window has the focus), the microphone (a
// sound server with an input), the recogniser (whisper-cli) and its model.
// The menu, the settings' setup list, the welcome window and dictation
// itself ask here, so each question has one answer. Each fact carries the
// words the user reads: what is there, or what is missing and what to do.
//
// Main queue, except where a member says otherwise.

#include "keys/hotkey_config.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murla::platform {
class SerialQueue;
}

namespace murla::dictation {

using SetupFact = ports::SetupFact;

struct SetupFacts {
  // Keys can be posted into other windows: an X server with XTest. Opens
  // the poster's own connection once (a few milliseconds).
  static SetupFact typing();
  // The dictation key `config` is heard in every window. `installError` is
  // why the live key could not be installed, when dictation has tried.
  // Where another key would help, the text says "choose another key".
  static SetupFact hearing(const keys::HotkeyConfig& config, const std::optional<std::string>& installError);
  // A sound server with a default input. Both are asked of the server on
  // queues of their own (it may not answer), so until the answers are in
  // the text says it is asking; a server that did not answer is asked again
  // later. With Ask::ifKnown nothing is asked: a server or an input not
  // heard of yet counts as there. Any thread.
  enum class Ask { always, ifKnown };
  static SetupFact microphone(Ask ask = Ask::always);
  // The queue the sound server is asked for its input on, made by
  // makeQueue() and handed in by the program before the first question
  // (asking without one is a programming error and throws
  // std::logic_error). Any thread.
  static void useQueue(std::shared_ptr<platform::SerialQueue> queue);
  static std::shared_ptr<platform::SerialQueue> makeQueue();
  // Asks the sound server for its input again (the answer comes later).
  static void recheckMicrophone();
  // What a recording learned: the microphone works, or why it did not.
  static void noteMicrophone(const std::optional<std::string>& problem);
  // whisper-cli is found where dictation looks for it.
  static SetupFact recognizer();
  static SetupFact model();
  // Every fact of the setup list, the dictation key being `key`; a model
  // not on disk says how big its download is.
  static ports::DictationSetup all(const keys::HotkeyConfig& key, const std::optional<std::string>& installError);

  // Tests: replace the question put to the sound server (null: the real one
  // again), forgetting what is known.
  static void setInputProbeForTesting(std::function<std::optional<std::string>()> probe);
};

// The setup facts of the dictation key stored in `store`. `installError`
// says why the running dictation could not install that key; unset (no
// dictation runs), the key is judged as stored.
class StoredKeySetupFacts : public ports::DictationSetupFacts {
 public:
  explicit StoredKeySetupFacts(ports::DefaultsStore& store,
                               std::function<std::optional<std::string>()> installError = {})
      : store_(store), installError_(std::move(installError)) {}
  ports::DictationSetup setup() override;

 private:
  ports::DefaultsStore& store_;
  std::function<std::optional<std::string>()> installError_;
};

}  // namespace murla::dictation
