// How fast a dictation recording starts, and how much of what is said right
// after the key press it misses: cold (the device opened by the press) and
// warm (the device already open). Runs itself inside tests/audio/with-mic.sh
// with MIC_SIGNAL=ramp, so every sample the microphone hears holds its own
// index; a second input records the same source all the while and times
// each sample's arrival, which dates the press in the signal's samples.
// Missing audio is the stretch from the press to the recording's first
// sample (negative: audio from before the press). The cold figures stand
// beside their floor, interleaved press for press: the sound server's input
// alone, opened and started the same way.
#include "app/composition/composition_root.h"
#include "bench/goal.h"
#include "core/user_defaults.h"
#include "dictation/model/mic_capture.h"
#include "platform/audio_input.h"

#include <QCoreApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The cold start's goals, 1.5 times today's figures on a quiet machine
// (start() returns after 9.1 ms, the audio missing after the press is
// 44.9 ms: the sound server opening the stream, as the input alone shows),
// so a real slowdown shows.
constexpr double kColdStartGoalMs = 13.7;
constexpr double kColdMissingGoalMs = 67.4;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::uint16_t sampleAt(std::string_view pcm, std::size_t i) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                    static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
}

// The source's ramp as a second input hears it: when each sample arrived.
class Reference {
 public:
  bool start() {
    input_ = platform::AudioInput::openDefault();
    return !input_->start([this](std::string_view pcm) {
      const auto now = Clock::now();
      std::lock_guard guard(mutex_);
      const std::size_t n = pcm.size() / 2;
      if (arrivals_.empty()) next_ = sampleAt(pcm, 0);
      next_ += static_cast<std::int64_t>(n);
      arrivals_.push_back({now, next_ - 1});
    });
  }
  // The index of the sample arriving at `t`, from the first arrival after it.
  std::optional<double> indexAt(Clock::time_point t) {
    std::lock_guard guard(mutex_);
    for (const Arrival& a : arrivals_)
      if (a.when >= t) return static_cast<double>(a.lastIndex) - ms(a.when - t) * 16.0;
    return std::nullopt;
  }

 private:
  struct Arrival {
    Clock::time_point when;
    std::int64_t lastIndex;
  };
  std::unique_ptr<platform::AudioInput> input_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::int64_t next_ = 0;
};

// An input that notes when audio first arrives after each start.
struct Timed {
  std::atomic<bool> armed{false};
  std::atomic<Clock::rep> first{0};
  std::function<std::unique_ptr<platform::AudioInput>()> factory() {
    return [this] {
      struct Input : platform::AudioInput {
        Input(Timed& t) : t_(t), real_(platform::AudioInput::openDefault()) {}
        std::optional<std::string> start(Receiver r) override {
          return real_->start([this, r = std::move(r)](std::string_view pcm) {
            if (!pcm.empty() && t_.armed.exchange(false)) t_.first = Clock::now().time_since_epoch().count();
            r(pcm);
          });
        }
        void stop() override { real_->stop(); }
        Timed& t_;
        std::unique_ptr<platform::AudioInput> real_;
      };
      return std::make_unique<Input>(*this);
    };
  }
};

struct Figures {
  std::vector<double> startCall, firstAudio, missing;
};

// A press: `start` (the error, if any), 300 ms of recording, `stop` (what
// was recorded).
bool press(const std::function<std::optional<std::string>()>& start, const std::function<std::string()>& stop,
           Timed& timed, Reference& ref, Figures& f) {
  timed.armed = true;
  const auto t0 = Clock::now();
  if (auto error = start()) {
    std::printf("start failed: %s\n", error->c_str());
    return false;
  }
  const auto returned = Clock::now();
  std::this_thread::sleep_for(300ms);
  const std::string pcm = stop();
  if (pcm.size() < 2) return false;
  std::this_thread::sleep_for(100ms);  // the reference has heard past the press
  const auto at = ref.indexAt(t0);
  if (!at) return false;
  // The recording's first sample, placed in the reference's count.
  const double wrapped = sampleAt(pcm, 0);
  double first = std::floor(*at / 65536.0) * 65536.0 + wrapped;
  while (first - *at > 32768) first -= 65536;
  while (*at - first > 32768) first += 65536;
  f.startCall.push_back(ms(returned - t0));
  if (timed.first) f.firstAudio.push_back(ms(Clock::time_point(Clock::duration(timed.first.load())) - t0));
  f.missing.push_back((first - *at) / 16.0);
  return true;
}

bool press(dictation::MicCapture& mic, Timed& timed, Reference& ref, Figures& f) {
  return press(
      [&]() -> std::optional<std::string> {
        if (auto error = mic.start()) return error->description();
        return std::nullopt;
      },
      [&] { return mic.stop(); }, timed, ref, f);
}

// The floor of a cold press: the sound server's input alone, opened and
// started by the press, its audio kept as it comes.
bool pressInputAlone(Timed& timed, Reference& ref, Figures& f) {
  std::unique_ptr<platform::AudioInput> input;
  std::mutex mutex;
  std::string recorded;
  return press(
      [&] {
        input = timed.factory()();
        return input->start([&](std::string_view pcm) {
          std::lock_guard guard(mutex);
          recorded.append(pcm);
        });
      },
      [&] {
        input->stop();
        std::lock_guard guard(mutex);
        return recorded;
      },
      timed, ref, f);
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

void print(const char* what, const Figures& f) {
  std::printf("%s (%zu presses)\n", what, f.startCall.size());
  std::printf("  start() returns after    median %7.1f ms   p90 %7.1f ms\n", bench::median(f.startCall), p90(f.startCall));
  std::printf("  first audio arrives after median %7.1f ms   p90 %7.1f ms\n", bench::median(f.firstAudio),
              p90(f.firstAudio));
  std::printf("  audio missing after press median %7.1f ms   p90 %7.1f ms\n", bench::median(f.missing), p90(f.missing));
}

}  // namespace

int main(int argc, char** argv) {
  const char* signal = std::getenv("MIC_SIGNAL");
  if (!signal || std::string(signal) != "ramp") {
    // Into a sound server with a microphone that plays the ramp.
    ::setenv("MIC_SIGNAL", "ramp", 1);
    const std::string script = std::string(MURLA_SOURCE_DIR) + "/tests/audio/with-mic.sh";
    ::execl(script.c_str(), script.c_str(), "--", argv[0], static_cast<char*>(nullptr));
    std::perror("with-mic.sh");
    return 1;
  }
  QCoreApplication app(argc, argv);
  murla::app::handOutProcessQueues(*new murla::app::ProcessQueues());  // kept, as the program keeps its own
  UserDefaults defaults("");
  ports::UserDefaultsStore store(defaults);
  Reference ref;
  if (!ref.start()) {
    std::printf("no microphone\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  constexpr int kPresses = 15;
  Figures cold, alone, warm;
  Timed timed;
  for (int i = 0; i < kPresses; ++i) {
    dictation::MicCapture::Options o;
    o.input = timed.factory();
    o.defaults = &store;
    dictation::MicCapture mic(o);
    if (!press(mic, timed, ref, cold)) return 1;
    if (!pressInputAlone(timed, ref, alone)) return 1;
  }
  {
    dictation::MicCapture::Options o;
    o.input = timed.factory();
    o.defaults = &store;
    dictation::MicCapture mic(o);
    if (mic.warmUp()) return 1;
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < kPresses; ++i) {
      if (!press(mic, timed, ref, warm)) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * i % 200));
    }
  }
  print("cold (device opened by the press)", cold);
  print("floor of a cold press: the sound server's input alone, opened by the press", alone);
  print("warm (device open)", warm);
  bench::Goals goals;
  goals.under("warm start() median", bench::median(warm.startCall), 5, "ms");
  goals.under("warm audio missing after press median", bench::median(warm.missing), 60, "ms");
  goals.under("cold start() median", bench::median(cold.startCall), kColdStartGoalMs, "ms",
              {"input alone", bench::median(alone.startCall)});
  goals.under("cold audio missing after press median", bench::median(cold.missing), kColdMissingGoalMs, "ms",
              {"input alone", bench::median(alone.missing)});
  const int status = goals.exitStatus();
  std::fflush(nullptr);
  std::_Exit(status);
}
