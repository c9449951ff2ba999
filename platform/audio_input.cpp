#include "platform/audio_input.h"

#include "platform/audio_input_calls.h"
#include "platform/module_loader.h"
#include "platform/sound_server.h"

namespace murla::platform {

namespace {

// Without the module no recording starts, and each start says why.
class MissingInput final : public AudioInput {
 public:
  explicit MissingInput(std::string why) : why_(std::move(why)) {}
  std::optional<std::string> start(Receiver) override { return "no sound input: " + why_; }
  void stop() override {}

 private:
  std::string why_;
};

// Loaded once, on the first recording or question; null with why not.
const AudioInputCalls* inputCalls(std::string* whyNot) {
  return moduleCalls<AudioInputCalls>(kAudioInputModule, kAudioInputEntry, whyNot);
}

// The sound server is asked before Qt's client is, which would only wait
// for one that is not there: nothing when it answered, else why there is no
// microphone. Waits at most `limit`.
std::optional<std::string> noSoundServer(std::chrono::milliseconds limit) {
  const std::optional<SoundServerAnswer> answer = SoundServer::await(limit);
  if (!answer) return "no microphone: the sound server did not answer within " + std::to_string(limit.count()) + " ms";
  if (!answer->reachable) return "no microphone: " + answer->cause;
  return std::nullopt;
}

// The module's input, started only where a sound server answers.
class ServerCheckedInput final : public AudioInput {
 public:
  ServerCheckedInput(std::unique_ptr<AudioInput> input, std::chrono::milliseconds startLimit)
      : input_(std::move(input)), startLimit_(startLimit) {}
  std::optional<std::string> start(Receiver receiver) override {
    input_->stop();
    if (auto why = noSoundServer(startLimit_)) return why;
    return input_->start(std::move(receiver));
  }
  void stop() override { input_->stop(); }

 private:
  std::unique_ptr<AudioInput> input_;
  const std::chrono::milliseconds startLimit_;
};

}  // namespace

std::unique_ptr<AudioInput> AudioInput::openDefault(std::chrono::milliseconds startLimit) {
  std::string why;
  const AudioInputCalls* calls = inputCalls(&why);
  if (!calls) return std::make_unique<MissingInput>(why);
  return std::make_unique<ServerCheckedInput>(calls->open(startLimit), startLimit);
}

std::optional<std::string> AudioInput::defaultInputProblem() {
  if (auto why = noSoundServer(SoundServer::kPatience * 2)) return why;
  std::string why;
  const AudioInputCalls* calls = inputCalls(&why);
  if (!calls) return "no sound input: " + why;
  return calls->defaultInputProblem();
}

}  // namespace murla::platform
