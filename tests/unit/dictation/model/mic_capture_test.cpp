// The microphone capture over an input of the test's own: a recording holds
// only its own audio, the device stays open between recordings and closes
// after the idle time unless low-latency mode is on, the length cap keeps
// the audio and tells the owner, and a failing input is a clear error. The
// default microphone with no sound server fails at once, naming the
// microphone.
#include "dictation/model/mic_capture.h"

#include "core/user_defaults.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace murla::dictation {
namespace {

using namespace std::chrono_literals;

// An input the test feeds by hand.
struct FakeInputs {
  struct Line {
    std::mutex mutex;
    platform::AudioInput::Receiver receiver;
    int starts = 0;
    int stops = 0;
    std::optional<std::string> failWith;
  };
  class Input final : public platform::AudioInput {
   public:
    explicit Input(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    ~Input() override { stop(); }
    std::optional<std::string> start(Receiver receiver) override {
      std::lock_guard guard(line_->mutex);
      if (line_->failWith) return line_->failWith;
      ++line_->starts;
      line_->receiver = std::move(receiver);
      running_ = true;
      return std::nullopt;
    }
    void stop() override {
      std::lock_guard guard(line_->mutex);
      if (!running_) return;
      running_ = false;
      ++line_->stops;
      line_->receiver = nullptr;
    }

   private:
    std::shared_ptr<Line> line_;
    bool running_ = false;
  };

  std::shared_ptr<Line> line = std::make_shared<Line>();
  std::function<std::unique_ptr<platform::AudioInput>()> factory() {
    return [l = line] { return std::make_unique<Input>(l); };
  }
  // Delivers audio as the device would, on whatever thread calls it.
  void feed(const std::string& pcm) {
    std::lock_guard guard(line->mutex);
    if (line->receiver) line->receiver(pcm);
  }
  int starts() {
    std::lock_guard guard(line->mutex);
    return line->starts;
  }
  int stops() {
    std::lock_guard guard(line->mutex);
    return line->stops;
  }
};

class Capture : public ::testing::Test {
 protected:
  MicCapture::Options options(std::chrono::milliseconds idle = 60s) {
    MicCapture::Options o;
    o.input = inputs_.factory();
    o.defaults = &store_;
    o.idleTeardown = idle;
    return o;
  }
  FakeInputs inputs_;
  UserDefaults defaults_{""};
  ports::UserDefaultsStore store_{defaults_};
};

TEST_F(Capture, ARecordingHoldsOnlyItsOwnAudio) {
  MicCapture mic(options());
  inputs_.feed("before");  // not open yet
  ASSERT_FALSE(mic.start());
  inputs_.feed("ab");
  inputs_.feed("cd");
  EXPECT_EQ(mic.stop(), "abcd");
  inputs_.feed("between");  // open, not recording: dropped
  EXPECT_TRUE(mic.isWarm());
  ASSERT_FALSE(mic.start());
  inputs_.feed("ef");
  EXPECT_EQ(mic.stop(), "ef");
  EXPECT_EQ(inputs_.starts(), 1);  // the second recording reused the open device
  EXPECT_EQ(mic.stop(), "");       // nothing running: nothing, and nothing closed
  EXPECT_EQ(inputs_.stops(), 0);
}

TEST_F(Capture, TheDeviceClosesAfterTheIdleTimeAndOpensAgain) {
  MicCapture mic(options(50ms));
  ASSERT_FALSE(mic.start());
  mic.stop();
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return !mic.isWarm(); }));
  EXPECT_EQ(inputs_.stops(), 1);
  ASSERT_FALSE(mic.start());
  inputs_.feed("again");
  EXPECT_EQ(mic.stop(), "again");
  EXPECT_EQ(inputs_.starts(), 2);
}

TEST_F(Capture, AStartBeforeTheIdleCloseKeepsTheDeviceOpen) {
  MicCapture mic(options(300ms));
  ASSERT_FALSE(mic.start());
  mic.stop();
  ASSERT_FALSE(mic.start());  // within the idle time: the pending close no longer applies
  platform::runMainLoopFor(0.6, [] { return false; });
  EXPECT_TRUE(mic.isWarm());
  EXPECT_EQ(inputs_.stops(), 0);
  inputs_.feed("still");
  EXPECT_EQ(mic.stop(), "still");
}

TEST_F(Capture, LowLatencyModeNeverCloses) {
  store_.setBoolean(MicCapture::kLowLatencyKey, true);
  MicCapture mic(options(20ms));
  EXPECT_TRUE(mic.keepWarm());
  ASSERT_FALSE(mic.warmUp());
  ASSERT_FALSE(mic.start());
  mic.stop();
  platform::runMainLoopFor(0.3, [] { return false; });
  EXPECT_TRUE(mic.isWarm());
  EXPECT_EQ(inputs_.stops(), 0);
}

TEST_F(Capture, TheLengthCapKeepsTheAudioAndTellsTheOwnerOnce) {
  MicCapture::Options o = options();
  o.lengthCapFrames = 4;  // 8 bytes
  MicCapture mic(o);
  int told = 0;
  mic.onLengthCap = [&] { ++told; };
  ASSERT_FALSE(mic.start());
  inputs_.feed("123456");
  inputs_.feed("7890AB");
  inputs_.feed("CD");
  platform::runMainLoopFor(5, [&] { return told > 0; });
  platform::runMainLoopFor(0.1, [] { return false; });
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(mic.isRecording());  // the owner ends it, as a release would
  EXPECT_EQ(mic.stop(), "12345678");
}

TEST_F(Capture, AFailingInputIsAnErrorNamingTheMicrophone) {
  inputs_.line->failWith = "the microphone could not be opened (busy or missing)";
  MicCapture mic(options());
  const auto error = mic.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, CaptureError::Kind::engineFailed);
  EXPECT_EQ(error->description(), "engineFailed(\"the microphone could not be opened (busy or missing)\")");
  EXPECT_FALSE(mic.isRecording());
  EXPECT_FALSE(mic.isWarm());
}

TEST_F(Capture, WithoutASoundServerTheDefaultMicrophoneFailsAtOnce) {
  // The unit tests run with no sound server.
  MicCapture::Options o;
  o.defaults = &store_;
  MicCapture mic(o);
  const auto started = std::chrono::steady_clock::now();
  const auto error = mic.start();
  ASSERT_TRUE(error);
  EXPECT_NE(error->description().find("microphone"), std::string::npos) << error->description();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace murla::dictation
