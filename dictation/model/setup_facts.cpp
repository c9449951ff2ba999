#include "dictation/model/setup_facts.h"

#include "keys/key_monitors.h"
#include "dictation/model/whisper_model.h"
#include "dictation/model/whisper_recognizer.h"
#include "platform/audio_input.h"
#include "platform/dispatch.h"
#include "platform/qt_x11.h"
#include "platform/sound_server.h"
#include "platform/x11_input.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace murla::dictation {

using keys::HotkeyConfig;
using keys::heardInX11WindowsOnly;
using keys::kFnUnavailable;

namespace {

std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

bool says(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// What the sound server said of its input, kept between questions. A
// known answer is asked again once it is older than kRecheck, so a
// microphone plugged in later shows up.
struct MicrophoneKnowledge {
  static constexpr std::chrono::seconds kRecheck{5};
  std::mutex mutex;
  std::optional<std::optional<std::string>> problem;  // outer empty: not known yet
  std::chrono::steady_clock::time_point learned;
  bool asking = false;
  int generation = 0;  // raised when a test replaces the question
  std::function<std::optional<std::string>()> probe = &platform::AudioInput::defaultInputProblem;

  static MicrophoneKnowledge& shared() {
    static MicrophoneKnowledge* knowledge = new MicrophoneKnowledge();  // asked until the process ends
    return *knowledge;
  }
  std::shared_ptr<platform::SerialQueue> queue;  // handed in by the program

  // Under the lock.
  void askLocked() {
    if (asking) return;
    if (!queue) throw std::logic_error("the microphone is asked for before its queue was handed in");
    asking = true;
    auto ask = probe;
    queue->async([this, ask, asked = generation] {
      // Whatever the question does, throwing included, it is no longer under
      // way once it ends: the next look asks again.
      struct Ended {
        MicrophoneKnowledge& k;
        int asked;
        ~Ended() {
          std::lock_guard lock(k.mutex);
          if (asked == k.generation) k.asking = false;
        }
      } ended{*this, asked};
      std::optional<std::string> answer = ask();
      std::lock_guard lock(mutex);
      if (asked != generation) return;  // the question was replaced meanwhile
      problem = std::move(answer);
      learned = std::chrono::steady_clock::now();
    });
  }
};

// What the X server offers does not change while the program runs: asked
// once (the poster's queue may be busy typing for a moment), then kept.
// Main queue.
bool serverHasXTest() {
  static const bool has = platform::X11KeyPoster::shared().available();
  return has;
}
bool serverIsXWayland() {
  static const bool is = platform::qtDisplayIsXWayland();
  return is;
}

}  // namespace

SetupFact SetupFacts::typing() {
  if (!serverHasXTest())
    return {false, "No X server with XTest: log in to an X11 session to have dictated text typed"};
  if (serverIsXWayland())
    return {true, "Typed with XTest into X11 windows only (Wayland): log in to an X11 session to reach every window"};
  return {true, "Typed into the focused window with XTest"};
}

SetupFact SetupFacts::hearing(const HotkeyConfig& config, const std::optional<std::string>& installError) {
  const std::string label = config.binding.displayLabel();
  if (config.binding.isModifier()) return {false, sentence(std::string(kFnUnavailable))};
  // Without a display no key is heard, whichever is chosen.
  if (!platform::qtXDisplay()) return {false, "No X11 display: keys cannot be heard; run Murla in an X11 session"};
  if (installError) {
    std::string text = sentence(*installError);
    if (!says(text, "choose another key") && !says(text, "log in")) text += "; choose another key";
    return {false, text};
  }
  if (config.binding.isFunction() ? !keys::keysHeardInEveryWindow() : serverIsXWayland())
    return {false, sentence(heardInX11WindowsOnly(label))};
  return {true, label + " is heard in every window"};
}

namespace {
// What the sound server's absence means for the microphone: "no sound
// server" gets the words that say what to do, any other cause is said as it
// stands.
SetupFact noServerFact(const std::string& cause) {
  if (says(cause, "no sound server")) return {false, "No sound server: start PulseAudio or PipeWire"};
  return {false, sentence(cause)};
}
}  // namespace

SetupFact SetupFacts::microphone(Ask ask) {
  const std::optional<platform::SoundServerAnswer> server = platform::SoundServer::known();
  if (server && !server->reachable) {
    // A server started since shows up at a later question.
    if (ask == Ask::always) platform::SoundServer::ask();
    return noServerFact(server->cause);
  }
  MicrophoneKnowledge& k = MicrophoneKnowledge::shared();
  std::lock_guard lock(k.mutex);
  // What was learned while no server answered is stale once one does.
  if (server && k.problem && *k.problem && says(**k.problem, "sound server")) k.problem.reset();
  if (!k.problem) {
    if (ask == Ask::ifKnown)
      return {true, server ? "The sound server is running" : "The sound server has not been asked yet"};
    k.askLocked();
    return {false, "Asking the sound server for a microphone\u2026"};
  }
  if (ask == Ask::always && std::chrono::steady_clock::now() - k.learned >= MicrophoneKnowledge::kRecheck)
    k.askLocked();
  const std::optional<std::string>& problem = *k.problem;
  if (!problem) return {true, "The sound server's default input records"};
  if (says(*problem, "no microphone found"))
    return {false, "No microphone found: connect one or choose it in the desktop's sound settings"};
  if (says(*problem, "no sound server")) return noServerFact(*problem);
  return {false, sentence(*problem)};
}

void SetupFacts::useQueue(std::shared_ptr<platform::SerialQueue> queue) {
  MicrophoneKnowledge& k = MicrophoneKnowledge::shared();
  std::shared_ptr<platform::SerialQueue> previous;
  {
    std::lock_guard lock(k.mutex);
    previous = std::exchange(k.queue, std::move(queue));
  }
  // Destroyed outside the lock: its thread finishes a question first, and
  // that takes the lock.
  previous.reset();
}

std::shared_ptr<platform::SerialQueue> SetupFacts::makeQueue() {
  return std::make_shared<platform::SerialQueue>("murla.dictation.facts");
}

void SetupFacts::recheckMicrophone() {
  MicrophoneKnowledge& k = MicrophoneKnowledge::shared();
  std::lock_guard lock(k.mutex);
  k.askLocked();
}

void SetupFacts::noteMicrophone(const std::optional<std::string>& problem) {
  MicrophoneKnowledge& k = MicrophoneKnowledge::shared();
  std::lock_guard lock(k.mutex);
  k.problem = problem;
  k.learned = std::chrono::steady_clock::now();
}

SetupFact SetupFacts::recognizer() {
  if (auto path = WhisperCppRecognizer::programPath()) return {true, "whisper-cli found: " + *path};
  return {false,
          "whisper-cli is not installed: build it from whisper.cpp and put it in ~/.local/bin (the README's \"The "
          "recogniser\" says how)"};
}

SetupFact SetupFacts::model() {
  if (WhisperCppRecognizer::hasModel()) return {true, "Downloaded"};
  return {false, "Not downloaded yet"};
}

ports::DictationSetup SetupFacts::all(const HotkeyConfig& key, const std::optional<std::string>& installError) {
  ports::DictationSetup setup{model(), recognizer(), microphone(), typing(), hearing(key, installError),
                              WhisperModel::sizeWords()};
  if (!setup.model.ok) setup.model.text += " (" + setup.modelSize + ")";
  return setup;
}

ports::DictationSetup StoredKeySetupFacts::setup() {
  MURLA_ASSERT_MAIN_THREAD();
  const HotkeyConfig key = HotkeyConfig::load(store_, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig());
  return SetupFacts::all(key, installError_ ? installError_() : std::nullopt);
}

void SetupFacts::setInputProbeForTesting(std::function<std::optional<std::string>()> probe) {
  MicrophoneKnowledge& k = MicrophoneKnowledge::shared();
  std::lock_guard lock(k.mutex);
  k.probe = probe ? std::move(probe) : &platform::AudioInput::defaultInputProblem;
  k.problem.reset();
  k.asking = false;
  ++k.generation;
}

}  // namespace murla::dictation
