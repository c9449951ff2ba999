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

}  // namespace

std::unique_ptr<AudioInput> AudioInput::openDefault(std::chrono::milliseconds startLimit) {
  // Loaded once, on the first recording.
  static const LoadedModule module = loadModule(kAudioInputModule, kAudioInputEntry);
  const auto* calls = static_cast<const AudioInputCalls*>(module.calls);
  if (!calls) return std::make_unique<MissingInput>(module.why);
  if (calls->version != AudioInputCalls::kVersion)
    return std::make_unique<MissingInput>(std::string(kAudioInputModule) + " is not this build's module");
  return calls->open(startLimit);
}

}  // namespace murla::platform
