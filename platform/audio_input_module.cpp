// The microphone through Qt Multimedia and the sound server's client, a
// module loaded on the first recording: a start loads none of it.
#include "platform/audio_input.h"
#include "platform/audio_input_calls.h"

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

// What lives on the audio thread: Qt delivers the source's audio through
// that thread's event loop.
struct AudioThread {
  QThread thread;
  QObject anchor;  // lives on the thread; work is queued to it
  std::unique_ptr<QAudioSource> source;
  std::unique_ptr<ReceiverDevice> device;
  std::mutex mutex;
  bool opening = false;  // an opening is under way on the thread; guarded by mutex

  // On the thread; after it no more audio reaches the receiver.
  void close() {
    if (source) source->stop();
    source.reset();
    device.reset();
  }
};

// A QAudioSource on an audio thread of its own. Opening a device can hang
// (a sound server that stopped answering holds it for half a minute): the
// caller waits no longer than the start limit, and an input whose opening
// is still under way when it goes leaves its thread to finish that opening
// and close again on its own.
class QtAudioInput final : public AudioInput {
 public:
  explicit QtAudioInput(std::chrono::milliseconds startLimit)
      : startLimit_(startLimit), audio_(new AudioThread) {
    audio_->thread.setObjectName("murla.mic");
    audio_->thread.start(QThread::TimeCriticalPriority);
    audio_->anchor.moveToThread(&audio_->thread);
  }

  ~QtAudioInput() override {
    stop();
    AudioThread* audio = audio_;
    std::unique_lock guard(audio->mutex);
    if (audio->opening) {
      // Queued behind the opening: the thread closes what it opened and
      // ends. Its few bytes stay for the life of the process, since a
      // thread cannot delete itself.
      QMetaObject::invokeMethod(
          &audio->anchor,
          [audio] {
            audio->close();
            audio->thread.quit();
          },
          Qt::QueuedConnection);
      return;
    }
    guard.unlock();
    audio->thread.quit();
    audio->thread.wait();
    delete audio;
  }

  std::optional<std::string> start(Receiver receiver) override {
    stop();
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = outcome->get_future();
    auto abandoned = std::make_shared<bool>(false);  // guarded by the thread's mutex
    AudioThread* audio = audio_;
    {
      std::lock_guard guard(audio->mutex);
      audio->opening = true;
    }
    // Holds nothing of this input: it may be gone when a hung opening ends.
    QMetaObject::invokeMethod(
        &audio->anchor,
        [audio, receiver = std::move(receiver), outcome, abandoned]() mutable {
          std::optional<std::string> why = open(*audio, std::move(receiver));
          std::lock_guard guard(audio->mutex);
          audio->opening = false;
          // The caller gave up waiting: what was opened goes again.
          if (*abandoned) audio->close();
          outcome->set_value(std::move(why));
        },
        Qt::QueuedConnection);
    if (answer.wait_for(startLimit_) != std::future_status::ready) {
      std::lock_guard guard(audio->mutex);
      if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        *abandoned = true;
        return "the microphone did not start within " + std::to_string(startLimit_.count()) + " ms";
      }
    }
    return answer.get();
  }

  void stop() override {
    AudioThread* audio = audio_;
    if (QThread::currentThread() == &audio->thread) {
      audio->close();
      return;
    }
    {
      // An opening that was given up closes by itself once it ends; waiting
      // for it here would wait for the hung device.
      std::lock_guard guard(audio->mutex);
      if (audio->opening) return;
    }
    QMetaObject::invokeMethod(&audio->anchor, [audio] { audio->close(); }, Qt::BlockingQueuedConnection);
  }

 private:
  // On the audio thread.
  static std::optional<std::string> open(AudioThread& audio, Receiver receiver) {
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) return "no microphone found";
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format)) return "the microphone cannot record 16 kHz mono 16-bit audio";
    audio.source = std::make_unique<QAudioSource>(device, format);
    audio.source->setBufferSize(kBufferBytes);
    audio.device = std::make_unique<ReceiverDevice>(std::move(receiver));
    audio.source->start(audio.device.get());
    if (audio.source->error() != QAudio::NoError || audio.source->state() == QAudio::StoppedState) {
      const std::string why = describe(audio.source->error());
      audio.close();
      return why;
    }
    return std::nullopt;
  }

  const std::chrono::milliseconds startLimit_;
  AudioThread* audio_;  // deleted by the destructor, or left to its thread (see there)
};

std::unique_ptr<AudioInput> openInput(std::chrono::milliseconds startLimit) {
  return std::make_unique<QtAudioInput>(startLimit);
}

// The program has asked the sound server first (platform/audio_input.cpp):
// without one, Qt's client would only wait for it.
std::optional<std::string> inputProblem() {
  if (QMediaDevices::defaultAudioInput().isNull()) return "no microphone found";
  return std::nullopt;
}

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_audio_input_calls() {
  static const murla::platform::AudioInputCalls calls{murla::platform::AudioInputCalls::kVersion,
                                                      &murla::platform::openInput, &murla::platform::inputProblem};
  return &calls;
}
