#pragma once
// What the benchmark programs share: the median of a set of samples, the
// process's memory figures, the calling thread's CPU time, a load put beside
// a run, and a tally that prints each figure beside its goal. A program
// returns `exitStatus()`, non-zero when any figure missed its goal, so a
// regression shows as a failed run of scripts/bench.sh.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace murla::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// A "kB" line of /proc/self/status ("VmRSS", "VmHWM"); -1 when missing.
inline long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// CPU time used so far, in ms, by the calling thread or by every thread of
// the process: what a piece of work costs whatever else the machine runs.
inline double cpuMs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
inline double threadCpuMs() { return cpuMs(CLOCK_THREAD_CPUTIME_ID); }
inline double processCpuMs() { return cpuMs(CLOCK_PROCESS_CPUTIME_ID); }

// A load beside the run: BENCH_LOAD busy processes per core (none when it is
// unset or 0), ended with this object.
class CpuHog {
 public:
  CpuHog() {
    const char* load = std::getenv("BENCH_LOAD");
    const double perCore = load ? std::atof(load) : 0.0;
    const auto count = static_cast<int>(perCore * std::thread::hardware_concurrency() + 0.5);
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
    if (!pids_.empty()) {
      std::printf("  under load: %zu busy processes beside the run (%g per core)\n", pids_.size(), perCore);
    }
  }
  ~CpuHog() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;
  bool active() const { return !pids_.empty(); }

 private:
  std::vector<pid_t> pids_;
};

// A figure printed beside the one a goal is set on, in the same unit: its
// floor ("floor 41.2 ms"), or another view of it.
struct Beside {
  std::string name;
  double value = 0;
};

class Goals {
 public:
  // "<label> <value> <unit>   goal: under <limit> <unit>   ok" (or MISSED),
  // with the figure beside it between them when one is given.
  bool under(const std::string& label, double value, double limit, const char* unit, const Beside* beside = nullptr) {
    return report(label, value, value < limit, "under", limit, unit, beside);
  }
  bool under(const std::string& label, double value, double limit, const char* unit, const Beside& beside) {
    return under(label, value, limit, unit, &beside);
  }
  // The same with an inclusive limit.
  bool atMost(const std::string& label, double value, double limit, const char* unit, const Beside* beside = nullptr) {
    return report(label, value, value <= limit, "at most", limit, unit, beside);
  }
  bool atMost(const std::string& label, double value, double limit, const char* unit, const Beside& beside) {
    return atMost(label, value, limit, unit, &beside);
  }

  // A condition the figures depend on: "<label>   ok" (or MISSED).
  bool holds(const std::string& label, bool met) {
    ++checked_;
    if (!met) ++missed_;
    std::printf("  %-44s %s\n", label.c_str(), met ? "ok" : "MISSED");
    std::fflush(stdout);
    return met;
  }

  // Prints the closing tally and gives the exit status.
  int exitStatus() const {
    if (missed_ == 0) {
      std::printf("goals: all %d met\n", checked_);
    } else {
      std::printf("goals: %d of %d MISSED\n", missed_, checked_);
    }
    return missed_ == 0 ? 0 : 1;
  }

 private:
  bool report(const std::string& label, double value, bool met, const char* relation, double limit,
              const char* unit, const Beside* beside) {
    ++checked_;
    if (!met) ++missed_;
    // The limit to three decimals, without trailing zeros.
    std::string shown(32, '\0');
    shown.resize(static_cast<std::size_t>(std::snprintf(shown.data(), shown.size(), "%.3f", limit)));
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    std::string shownBeside;
    if (beside) {
      char text[160];
      std::snprintf(text, sizeof text, "%s %.3f %s   ", beside->name.c_str(), beside->value, unit);
      shownBeside = text;
    }
    std::printf("  %-44s %10.3f %-5s %sgoal: %s %s %s   %s\n", label.c_str(), value, unit, shownBeside.c_str(), relation,
                shown.c_str(), unit, met ? "ok" : "MISSED");
    std::fflush(stdout);
    return met;
  }

  int checked_ = 0;
  int missed_ = 0;
};

}  // namespace murla::bench
