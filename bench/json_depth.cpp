// The depth check every outside JSON text passes before it is parsed: its
// share of a parse of a large transcript record, and the time it takes to
// refuse a control-socket line nested 100,000 deep. Prints medians beside
// the goals.
//
//   build/bench/bench_json_depth [runs=31]
#include "bench/goal.h"
#include "core/json.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Goals: the check adds at most a tenth to a parse of ordinary records, and
// a line far too deep is refused within a millisecond (it is never parsed).
constexpr double kShareGoal = 10.0;    // percent
constexpr double kRefusalGoalMs = 1.0;

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// An assistant record of about `bytes` bytes as Claude Code writes it: most
// of it is text in one string, with brackets, escapes and line breaks.
std::string record(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    text += "The parser reads `handleLine()` [see notes] and keeps {partial} lines.\\n"
            "A \\\"quoted\\\" word, a path C:\\\\tmp\\\\x and an emoji \\ud83d\\ude00. ";
  }
  return R"({"type":"assistant","uuid":"u-1","message":{"id":"m-1","role":"assistant","content":[{"type":"text","text":")" +
         text + R"("}]},"cwd":"/work/demo","timestamp":"2026-06-06T10:00:00Z"})";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murla;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  bench::Goals goals;

  for (const std::size_t size : {std::size_t{4} << 10, std::size_t{1} << 20}) {
    const std::string text = record(size);
    std::vector<double> scan;
    std::vector<double> parse;
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      const bool deep = json::nestsDeeperThan(text);
      scan.push_back(millisSince(t0));
      t0 = std::chrono::steady_clock::now();
      const bool parsed = json::parse(text).has_value();
      parse.push_back(millisSince(t0));
      if (deep || !parsed) {
        std::printf("the record did not read as it should\n");
        return 1;
      }
    }
    const double scanMs = bench::median(scan);
    const double parseMs = bench::median(parse);
    std::printf("record of %zu bytes: check %.4f ms, parse with the check %.3f ms\n", text.size(), scanMs, parseMs);
    goals.atMost("check's share of a " + std::to_string(text.size() / 1024) + " KiB record's parse",
                 100.0 * scanMs / parseMs, kShareGoal, "%");
  }

  std::string line = R"({"proto":1,"cmd":"show","args":)";
  for (int i = 0; i < 100000; ++i) line += R"({"a":)";
  line += "1" + std::string(100000, '}') + "}";
  std::vector<double> refusal;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    json::Fault fault = json::Fault::notJson;
    const bool read = json::parseObject(line, &fault).has_value();
    refusal.push_back(millisSince(t0));
    if (read || fault != json::Fault::tooDeep) {
      std::printf("the deep line was not refused for its depth\n");
      return 1;
    }
  }
  goals.under("refusing a " + std::to_string(line.size() / 1024) + " KiB line 100,000 deep", bench::median(refusal),
              kRefusalGoalMs, "ms");
  return goals.exitStatus();
}
