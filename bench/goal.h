#pragma once
// What the benchmark programs share: the median of a set of samples, the
// process's memory figures, and a tally that prints each figure beside its
// goal. A program returns `exitStatus()`, non-zero when any figure missed
// its goal, so a regression shows as a failed run of scripts/bench.sh.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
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

class Goals {
 public:
  // "<label> <value> <unit>   goal: under <limit> <unit>   ok" (or MISSED).
  bool under(const std::string& label, double value, double limit, const char* unit) {
    return report(label, value, value < limit, "under", limit, unit);
  }
  // The same with an inclusive limit.
  bool atMost(const std::string& label, double value, double limit, const char* unit) {
    return report(label, value, value <= limit, "at most", limit, unit);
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
              const char* unit) {
    ++checked_;
    if (!met) ++missed_;
    // The limit to three decimals, without trailing zeros.
    std::string shown(32, '\0');
    shown.resize(static_cast<std::size_t>(std::snprintf(shown.data(), shown.size(), "%.3f", limit)));
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    std::printf("  %-44s %10.3f %-5s goal: %s %s %s   %s\n", label.c_str(), value, unit, relation, shown.c_str(),
                unit, met ? "ok" : "MISSED");
    std::fflush(stdout);
    return met;
  }

  int checked_ = 0;
  int missed_ = 0;
};

}  // namespace murla::bench
