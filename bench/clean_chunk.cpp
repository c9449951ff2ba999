// Cleaning and chunking one large markdown message, as the narration pump
// does for every assistant message: ordinary agent markdown, then hostile
// shapes aimed at each rule of the cleaner and at the chunker. Prints the
// median of several runs of each beside the goal.
//
//   build/bench/bench_clean_chunk [megabytes=1] [runs=15]
#include "bench/goal.h"
#include "narration/text/text_cleaner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Goal: cleaning plus chunking one message of this size stays under 100 ms,
// whatever its shape (asked for with the narration text tools).
constexpr double kGoalMs = 100.0;

// Markdown in the shape agents write: headings, prose with emphasis, inline
// code, links and images, bullet lists, fenced code, blank-line runs.
std::string makeMarkdown(std::size_t targetBytes) {
  static const char* const blocks[] = {
      "## Step %d: what changed\n\n",
      "The **parser** now reads the *whole* record before it calls `handleLine()`, so a partial line "
      "is kept for the next read. See [the notes](https://example.com/notes/%d) and "
      "https://example.com/issues/%d?tab=1 for the background. Nothing else changed… Really!\n",
      "- First, update `config.toml` with the new key.\n* Then run the tests again.\n+ Finally, "
      "check the ![diagram](https://example.com/img/%d.png) in the docs.\n\n\n\n",
      "```cpp\nint main() {\n  return run(%d);  // **not bold**\n}\n```\n",
      "Unicode stays as it is: Grüße, naïve café, 日本語のテキスト, emoji 👩‍💻 and 🚀. Is it fast? Yes.\n\n",
  };
  std::string out;
  char buffer[512];
  for (int i = 0; out.size() < targetBytes; ++i) {
    const char* block = blocks[i % 5];
    std::snprintf(buffer, sizeof buffer, block, i, i);
    out += buffer;
  }
  return out;
}

// A hostile input: `head` once, then `unit` repeated up to the size.
struct Shape {
  const char* name;
  const char* head;
  const char* unit;
};

// Each aims at one rule: a matcher that rescans from every opener, or that
// backtracks over a long run, turns these quadratic; a rule whose
// replacement is longer than its match grows the text the later rules scan.
const Shape kShapes[] = {
    // Links and images: openers that never close.
    {"runs of \"[\"", "", "["},
    {"runs of \"![\"", "", "!["},
    {"runs of \"[a](\"", "", "[a]("},
    {"runs of \"[a]\" (no target)", "", "[a] "},
    // Fenced code: openings on their own lines, with and without a language,
    // each closing the one before it; longer fences; a lone opening before a
    // long body; one unbroken run of backticks.
    {"fence openings \"```\"", "", "```\n"},
    {"fence openings \"```python\"", "", "```python\n"},
    {"fence openings with code lines", "", "```js\nconst x = 1;\n"},
    {"fence openings \"````\"", "", "````\n"},
    {"one fence opening, then code", "```\n", "let value = compute(input);\n"},
    {"one run of backticks", "", "`"},
    // Inline code: many short spans, and one opener with no closer.
    {"inline code spans", "", "`x` "},
    {"one inline opener, then text", "`", "plain words "},
    // Headings and bullets: markers on every line, and hash runs that are
    // not followed by white space.
    {"heading lines", "", "# Heading\n"},
    {"hash runs without space", "", "################################x\n"},
    {"bullet lines", "", "- item\n"},
    // Emphasis: asterisk runs, unclosed italic openers, bold around text.
    {"runs of \"*\"", "", "*"},
    {"runs of \"*a\"", "", "*a"},
    {"runs of \"**a*\"", "", "**a*"},
    {"one italic opener, then text", "*", "plain words "},
    // Web addresses: complete and cut short.
    {"runs of \"http://\"", "", "http://"},
    {"runs of \"https:/\" (cut short)", "", "https:/ "},
    // Blank lines, and lines the chunker must cut or keep whole.
    {"line feeds", "", "\n"},
    {"one line, no sentence end", "", "words without an end "},
    {"one line of short sentences", "", "A sentence that goes on and on. "},
    {"one line of combining marks", "", "e\u0301"},
};

std::string build(const Shape& shape, std::size_t targetBytes) {
  std::string out = shape.head;
  const std::string unit = shape.unit;
  while (out.size() < targetBytes) out += unit;
  return out;
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
  std::vector<double> clean, split, total;
  std::size_t chunks = 0;
};

Timing measure(const std::string& input, int runs) {
  Timing t;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cleaned = murla::TextCleaner::cleanForSpeech(input);
    const double c = millisSince(t0);
    const auto t1 = std::chrono::steady_clock::now();
    const auto chunks = murla::NarrationChunker::split(cleaned);
    const double s = millisSince(t1);
    t.clean.push_back(c);
    t.split.push_back(s);
    t.total.push_back(c + s);
    t.chunks = chunks.size();
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  using murla::bench::median;
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const auto bytes = static_cast<std::size_t>(megabytes * 1024 * 1024);
  murla::bench::Goals goals;

  // Compile the patterns and warm the caches once, as a running service has.
  murla::NarrationChunker::split(murla::TextCleaner::cleanForSpeech("warm up. **x**"));

  const std::string markdown = makeMarkdown(bytes);
  const Timing ordinary = measure(markdown, runs);
  std::printf("agent markdown: %zu bytes, %zu chunks, %d runs\n", markdown.size(), ordinary.chunks, runs);
  std::printf("  clean median %.2f ms, split median %.2f ms\n", median(ordinary.clean), median(ordinary.split));
  goals.under("clean + split median", median(ordinary.total), kGoalMs, "ms");

  const int hostileRuns = std::min(runs, 7);
  std::printf("hostile shapes: %zu bytes each, %d runs, median of clean + split\n", markdown.size(), hostileRuns);
  for (const Shape& shape : kShapes) {
    const Timing t = measure(build(shape, markdown.size()), hostileRuns);
    goals.under(shape.name, median(t.total), kGoalMs, "ms");
  }
  return goals.exitStatus();
}
