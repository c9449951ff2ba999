#pragma once
// When sound reaches the sound server: a sink's monitor recorded through
// parec (5 ms fragments, 24 kHz mono 16-bit) on a thread of its own, which
// notes the moment the first audible sample after arm() arrives. A sample
// shows in the monitor once the server has mixed it into the sink, so the
// figure holds everything on our side of the server: decoding, the stream's
// start and its first buffer. The benchmarks run inside bench/with-pulse.sh,
// whose null sink is the default; withPulse() puts a program there.

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace murla::bench {

// Runs this program again through `script` of bench/ (which runs the command
// it is given); returns only when the script cannot be started.
inline void runAgainThrough(const char* script, char** argv) {
  const std::string path = std::string(MURLA_SOURCE_DIR) + "/bench/" + script;
  std::vector<char*> args{const_cast<char*>(path.c_str()), const_cast<char*>("--")};
  for (char** a = argv; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(path.c_str(), args.data());
  std::perror(script);
}

// Runs this program again inside a private PulseAudio server with a null
// sink (bench/with-pulse.sh) unless it is already in one; returns only
// there, or when the script cannot be started.
inline void withPulse(char** argv) {
  if (!std::getenv("BENCH_SINK")) runAgainThrough("with-pulse.sh", argv);
}

// Runs this program again with a private session bus (bench/with-session-bus.sh)
// unless it already has one; returns only there, or when the script cannot
// be started. Inside withPulse(), whose server setup drops the caller's bus.
inline void withSessionBus(char** argv) {
  if (!std::getenv("BENCH_BUS")) runAgainThrough("with-session-bus.sh", argv);
}

class SinkMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kRate = 24000;

  // `threshold`: the smallest sample (of 32767) that counts as audible.
  explicit SinkMonitor(const std::string& sink = "", int threshold = 300) : threshold_(threshold) {
    const char* named = std::getenv("BENCH_SINK");
    const std::string device = (!sink.empty() ? sink : named ? named : "@DEFAULT_SINK@") + ".monitor";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> words{"parec", "-d", device, "--latency-msec=5", "--rate=" + std::to_string(kRate),
                                   "--channels=1", "--format=s16le", "--raw"};
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "parec", &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
    // Ready once the recording flows.
    for (int i = 0; i < 500 && !flowing_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SinkMonitor() { stop(); }
  // Ends the recording (a program leaving through _Exit calls it first).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  SinkMonitor(const SinkMonitor&) = delete;
  SinkMonitor& operator=(const SinkMonitor&) = delete;

  bool running() const { return flowing_; }

  // From now on, the first audible sample is news.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    heard_.reset();
  }
  // When the first audible sample after arm() arrived, once it has.
  std::optional<Clock::time_point> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // When the last audible sample arrived (the epoch when none has).
  Clock::time_point lastSound() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // Waits until nothing audible has arrived for `quiet` seconds, at most
  // `limit` seconds; whether it became quiet.
  bool waitForQuiet(double quiet, double limit) const {
    const auto end = Clock::now() + std::chrono::duration<double>(limit);
    while (Clock::now() < end) {
      if (Clock::now() - lastSound() >= std::chrono::duration<double>(quiet)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  void read() {
    std::vector<std::int16_t> block(kRate / 50);
    std::size_t carried = 0;  // a byte of a sample split between reads
    unsigned char odd = 0;
    for (;;) {
      auto* bytes = reinterpret_cast<unsigned char*>(block.data());
      if (carried) bytes[0] = odd;
      const ssize_t n = ::read(fd_, bytes + carried, block.size() * 2 - carried);
      if (n <= 0) return;
      const auto arrived = Clock::now();
      flowing_ = true;
      const std::size_t total = carried + static_cast<std::size_t>(n);
      const std::size_t samples = total / 2;
      carried = total % 2;
      if (carried) odd = bytes[total - 1];
      bool audible = false;
      for (std::size_t i = 0; i < samples && !audible; ++i) audible = block[i] > threshold_ || block[i] < -threshold_;
      if (!audible) continue;
      std::lock_guard lock(mutex_);
      last_ = arrived;
      if (armed_) {
        heard_ = arrived;
        armed_ = false;
      }
    }
  }

  const int threshold_;
  pid_t pid_ = 0;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> flowing_{false};
  mutable std::mutex mutex_;
  bool armed_ = false;
  std::optional<Clock::time_point> heard_;
  Clock::time_point last_{};
};

}  // namespace murla::bench
