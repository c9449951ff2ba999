// The tail parse of a rewritten session document (json::parseArrayTail)
// beside a full parse of the same text: a Cline task file of 10,000 messages
// of its usual size, and a Gemini document of 50,000 short messages, each
// read from its first message (every element built, the dearest case) and
// from its last. The tail parse's cost grows with the text as a full parse's
// does: its time is within a small factor of the full parse's at every size,
// the sizes doubling up to the largest. Prints medians beside the goals.
//
//   build/bench/bench_json_tail [runs=5]
#include "bench/goal.h"
#include "core/json.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The tail parse, every element built, costs at most this much more than a
// full parse of the same text.
constexpr double kRatioGoal = 1.5;

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A Cline message as its task files hold it: a say or ask with its text and
// a few fields (about 700 bytes).
std::string clineMessage(std::size_t n) {
  return R"({"ts":)" + std::to_string(1760000000000 + n) +
         R"(,"type":"say","say":"text","text":"Step )" + std::to_string(n) +
         R"(: the parser now reads the socket's header before the body, so a short read no longer leaves half a )"
         R"(record in the buffer. I ran the tests again and they pass; the fixture that ended without a newline is )"
         R"(read as a whole record now. Next I will look at the retry path, which still sleeps on the main thread )"
         R"(when the socket is busy.","partial":false,"conversationHistoryIndex":)" +
         std::to_string(n) + R"(,"modelInfo":{"providerId":"anthropic","modelId":"claude-sonnet-4-5","mode":"act"}})";
}

std::string geminiMessage(std::size_t n) {
  return R"({"id":"g-)" + std::to_string(n) + R"(","type":"gemini","content":"Answer )" + std::to_string(n) + R"(."})";
}

std::string clineDocument(std::size_t messages) {
  std::string out = "[";
  for (std::size_t n = 0; n < messages; ++n) out += (n ? "," : "") + clineMessage(n);
  return out + "]";
}

std::string geminiDocument(std::size_t messages) {
  std::string out = R"({"sessionId":"s","projectHash":"5e88489","messages":[)";
  for (std::size_t n = 0; n < messages; ++n) out += (n ? "," : "") + geminiMessage(n);
  return out + R"(],"lastUpdated":"2026-12-16T20:00:00Z"})";
}

template <typename Work>
double medianMs(int runs, Work work) {
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    samples.push_back(millisSince(t0));
  }
  return murla::bench::median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murla;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::Goals goals;
  struct Kind {
    const char* name;
    const char* key;
    std::string (*document)(std::size_t);
    std::size_t largest;
  };
  const Kind kinds[] = {{"cline", "", clineDocument, 10000}, {"gemini", "messages", geminiDocument, 50000}};
  for (const Kind& kind : kinds) {
    for (std::size_t messages = kind.largest / 8; messages <= kind.largest; messages *= 2) {
      const std::string text = kind.document(messages);
      bool good = true;
      const double full = medianMs(runs, [&] { good = json::parse(text).has_value() && good; });
      const double fromFirst = medianMs(runs, [&] {
        const auto tail = json::parseArrayTail(text, kind.key, 0);
        good = tail && tail->count == messages && good;
      });
      const double fromLast = medianMs(runs, [&] {
        const auto tail = json::parseArrayTail(text, kind.key, messages - 1);
        good = tail && tail->count == messages && good;
      });
      if (!good) {
        std::printf("the %s document did not read as it should\n", kind.name);
        return 1;
      }
      std::printf("%s, %zu messages (%zu KiB): full parse %.1f ms, tail from the first %.1f ms, from the last %.1f ms\n",
                  kind.name, messages, text.size() / 1024, full, fromFirst, fromLast);
      if (messages == kind.largest) {
        goals.atMost(std::string(kind.name) + " tail from the first, " + std::to_string(messages) +
                         " messages, against a full parse",
                     fromFirst / full, kRatioGoal, "x");
      }
    }
  }
  return goals.exitStatus();
}
