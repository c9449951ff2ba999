#include "platform/audio_input.h"

#include "platform/sound_server.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <future>
#include <mutex>

namespace murla::platform {

namespace {

// What the source is asked to hold before it hands audio over: 40 ms, so
// the audio still in flight when a recording stops stays short.
constexpr qsizetype kBufferBytes = AudioInput::kBytesPerSecond / 25;

// Where the source writes what it captured: straight on to the receiver.
class ReceiverDevice final : public QIODevice {
 public:
  explicit ReceiverDevice(AudioInput::Receiver receiver) : receiver_(std::move(receiver)) { open(WriteOnly); }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 length) override {
    const qint64 whole = length & ~qint64{1};
    if (whole > 0 && receiver_) receiver_(std::string_view(data, static_cast<std::size_t>(whole)));
    return length;
  }

 private:
  AudioInput::Receiver receiver_;
};

std::string describe(QAudio::Error error) {
  switch (error) {
    case QAudio::OpenError: return "the microphone could not be opened (busy or missing)";
    case QAudio::IOError: return "the microphone stopped delivering audio";
    case QAudio::FatalError: return "the microphone failed";
    default: return "the microphone reported an error";
  }
}

// A QAudioSource on an audio thread of its own: Qt delivers its audio
// through that thread's event loop.
class QtAudioInput final : public AudioInput {
 public:
  explicit QtAudioInput(std::chrono::milliseconds startLimit) : startLimit_(startLimit) {
    thread_.setObjectName("murla.mic");
    thread_.start(QThread::TimeCriticalPriority);
    anchor_.moveToThread(&thread_);
  }

  ~QtAudioInput() override {
    stop();
    thread_.quit();
    thread_.wait();
  }

  std::optional<std::string> start(Receiver receiver) override {
    stop();
    if (!soundServerReachable()) return "no microphone: no sound server (PulseAudio or PipeWire) is running";
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = outcome->get_future();
    auto abandoned = std::make_shared<bool>(false);  // guarded by mutex_
    QMetaObject::invokeMethod(
        &anchor_,
        [this, receiver = std::move(receiver), outcome, abandoned]() mutable {
          std::optional<std::string> why = open(std::move(receiver));
          std::lock_guard guard(mutex_);
          // The caller gave up waiting: what was opened goes again.
          if (*abandoned) close();
          outcome->set_value(std::move(why));
        },
        Qt::QueuedConnection);
    if (answer.wait_for(startLimit_) != std::future_status::ready) {
      std::lock_guard guard(mutex_);
      if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        *abandoned = true;
        return "the microphone did not start within " + std::to_string(startLimit_.count()) + " ms";
      }
    }
    return answer.get();
  }

  void stop() override {
    if (QThread::currentThread() == &thread_) {
      close();
      return;
    }
    QMetaObject::invokeMethod(&anchor_, [this] { close(); }, Qt::BlockingQueuedConnection);
  }

 private:
  // On the audio thread.
  std::optional<std::string> open(Receiver receiver) {
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) return "no microphone found";
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format)) return "the microphone cannot record 16 kHz mono 16-bit audio";
    source_ = std::make_unique<QAudioSource>(device, format);
    source_->setBufferSize(kBufferBytes);
    device_ = std::make_unique<ReceiverDevice>(std::move(receiver));
    source_->start(device_.get());
    if (source_->error() != QAudio::NoError || source_->state() == QAudio::StoppedState) {
      const std::string why = describe(source_->error());
      close();
      return why;
    }
    return std::nullopt;
  }

  // On the audio thread; after it no more audio reaches the receiver.
  void close() {
    if (source_) source_->stop();
    source_.reset();
    device_.reset();
  }

  const std::chrono::milliseconds startLimit_;
  QThread thread_;
  QObject anchor_;  // lives on the audio thread; work is queued to it
  std::mutex mutex_;
  std::unique_ptr<QAudioSource> source_;
  std::unique_ptr<ReceiverDevice> device_;
};

}  // namespace

std::unique_ptr<AudioInput> AudioInput::openDefault(std::chrono::milliseconds startLimit) {
  return std::make_unique<QtAudioInput>(startLimit);
}

}  // namespace murla::platform
