#include "platform/audio_input.h"

#include "platform/audio_input_calls.h"
#include "platform/module_loader.h"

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
  static const LoadedModule module = loadModule(kAudioInputModule, kAudioInputEntry);
  const auto* calls = static_cast<const AudioInputCalls*>(module.calls);
  if (!calls) {
    *whyNot = module.why;
    return nullptr;
  }
  if (calls->version != AudioInputCalls::kVersion) {
    *whyNot = std::string(kAudioInputModule) + " is not this build's module";
    return nullptr;
  }
  return calls;
}

}  // namespace

std::unique_ptr<AudioInput> AudioInput::openDefault(std::chrono::milliseconds startLimit) {
  std::string why;
  const AudioInputCalls* calls = inputCalls(&why);
  if (!calls) return std::make_unique<MissingInput>(why);
  return calls->open(startLimit);
}

std::optional<std::string> AudioInput::defaultInputProblem() {
  std::string why;
  const AudioInputCalls* calls = inputCalls(&why);
  if (!calls) return "no sound input: " + why;
  return calls->defaultInputProblem();
}

}  // namespace murla::platform
