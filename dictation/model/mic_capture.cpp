#include "dictation/model/mic_capture.h"

#include "dictation/model/printed_error.h"
#include "platform/dispatch.h"

#include <mutex>

namespace murla::dictation {

std::string CaptureError::description() const {
  return "engineFailed(" + quotedPayload(detail) + ")";
}

struct MicCapture::Core {
  Options options;
  platform::SerialQueue queue{"murla.mic.idle"};

  // Opening and closing the device; never held while audio is handled.
  std::mutex engineMutex;
  std::unique_ptr<platform::AudioInput> input;  // open while warm
  std::uint64_t generation = 0;                 // bumped by each start and stop

  // What the audio thread touches.
  mutable std::mutex dataMutex;
  std::string buffer;
  bool recording = false;
  bool capped = false;
  bool warm = false;
  std::function<void()>* onLengthCap = nullptr;

  // On the audio thread.
  void receive(std::string_view pcm, const std::weak_ptr<Core>& self) {
    std::lock_guard guard(dataMutex);
    if (!recording || capped) return;
    const std::size_t cap = static_cast<std::size_t>(options.lengthCapFrames) * 2;
    const std::size_t room = cap - std::min(cap, buffer.size());
    buffer.append(pcm.substr(0, std::min(room, pcm.size())));
    if (buffer.size() < cap) return;
    capped = true;
    platform::postMain([self] {
      auto core = self.lock();
      if (!core) return;
      std::function<void()> handler;
      {
        std::lock_guard g(core->dataMutex);
        if (!core->recording || !core->onLengthCap) return;
        handler = *core->onLengthCap;
      }
      if (handler) handler();
    });
  }
};

MicCapture::MicCapture() : MicCapture(Options{}) {}

MicCapture::MicCapture(Options options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  if (!core_->options.input) core_->options.input = [] { return platform::AudioInput::openDefault(); };
  core_->onLengthCap = &onLengthCap;
}

MicCapture::~MicCapture() {
  {
    std::lock_guard guard(core_->dataMutex);
    core_->onLengthCap = nullptr;
    core_->recording = false;
  }
  std::lock_guard engine(core_->engineMutex);
  if (core_->input) core_->input->stop();
  core_->input.reset();
}

bool MicCapture::keepWarm() const {
  const ports::DefaultsStore* store = core_->options.defaults;
  return store && store->boolean(kLowLatencyKey).value_or(false);
}

std::optional<CaptureError> MicCapture::warmUp() {
  std::lock_guard engine(core_->engineMutex);
  if (core_->input) return std::nullopt;
  auto input = core_->options.input();
  if (!input) return CaptureError{CaptureError::Kind::engineFailed, "no microphone found"};
  std::weak_ptr<Core> weak = core_;
  Core* core = core_.get();
  // The receiver holds the core by address: the input it belongs to is
  // stopped before the core goes.
  if (auto why = input->start([core, weak](std::string_view pcm) { core->receive(pcm, weak); }))
    return CaptureError{CaptureError::Kind::engineFailed, *why};
  core_->input = std::move(input);
  std::lock_guard guard(core_->dataMutex);
  core_->warm = true;
  return std::nullopt;
}

std::optional<CaptureError> MicCapture::start() {
  {
    std::lock_guard engine(core_->engineMutex);
    ++core_->generation;  // a pending idle close no longer applies
  }
  if (auto error = warmUp()) return error;
  std::lock_guard guard(core_->dataMutex);
  core_->buffer.clear();
  core_->capped = false;
  core_->recording = true;
  return std::nullopt;
}

std::string MicCapture::stop() {
  bool wasRecording = false;
  std::string pcm;
  {
    std::lock_guard guard(core_->dataMutex);
    wasRecording = core_->recording;
    core_->recording = false;
    pcm.swap(core_->buffer);
  }
  if (wasRecording) scheduleIdleTeardown();
  return pcm;
}

bool MicCapture::isWarm() const {
  std::lock_guard guard(core_->dataMutex);
  return core_->warm;
}

bool MicCapture::isRecording() const {
  std::lock_guard guard(core_->dataMutex);
  return core_->recording;
}

void MicCapture::scheduleIdleTeardown() {
  std::uint64_t generation = 0;
  {
    std::lock_guard engine(core_->engineMutex);
    generation = ++core_->generation;
  }
  if (keepWarm()) return;
  std::weak_ptr<Core> weak = core_;
  core_->queue.asyncAfter(core_->options.idleTeardown, [weak, generation] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard engine(core->engineMutex);
    if (core->generation != generation || !core->input) return;
    {
      std::lock_guard guard(core->dataMutex);
      if (core->recording) return;
    }
    // A start waits on the engine lock held here, so nothing can begin
    // recording between the check above and the close. The device is
    // closed before it is reported cold, so a caller seeing a cold
    // capture never finds the device still open.
    core->input->stop();
    core->input.reset();
    std::lock_guard guard(core->dataMutex);
    core->warm = false;
  });
}

}  // namespace murla::dictation
