// Cleaning and chunking one large markdown message, as the narration pump
// does for every assistant message. Prints the median of several runs.
//
//   build/bench/bench_clean_chunk [megabytes=1] [runs=15]
#include "core/text.h"
#include "narration/text/text_cleaner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const std::string markdown = makeMarkdown(static_cast<std::size_t>(megabytes * 1024 * 1024));

  // Compile the patterns and warm the caches once, as a running service has.
  std::size_t chunkCount = murla::NarrationChunker::split(murla::TextCleaner::cleanForSpeech("warm up. **x**")).size();

  std::vector<double> clean, chunk, total;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string cleaned = murla::TextCleaner::cleanForSpeech(markdown);
    const double c = millisSince(t0);
    auto t1 = std::chrono::steady_clock::now();
    const auto chunks = murla::NarrationChunker::split(cleaned);
    const double s = millisSince(t1);
    clean.push_back(c);
    chunk.push_back(s);
    total.push_back(c + s);
    chunkCount = chunks.size();
  }
  std::printf("input: %zu bytes of markdown, %zu chunks, %d runs\n", markdown.size(), chunkCount, runs);
  std::printf("clean  median: %8.2f ms\n", median(clean));
  std::printf("split  median: %8.2f ms\n", median(chunk));
  std::printf("total  median: %8.2f ms\n", median(total));

  // Unbalanced brackets, the shape that makes a backtracking matcher
  // quadratic: every opener scans to the end of the text.
  for (const char* unit : {"[", "![", "[a]("}) {
    std::string hostile;
    while (hostile.size() < markdown.size()) hostile += unit;
    std::vector<double> times;
    for (int r = 0; r < std::min(runs, 5); ++r) {
      auto t0 = std::chrono::steady_clock::now();
      const auto pieces = murla::NarrationChunker::split(murla::TextCleaner::cleanForSpeech(hostile));
      times.push_back(millisSince(t0));
      chunkCount = pieces.size();
    }
    std::printf("runs of \"%s\" (%zu bytes) median: %8.2f ms\n", unit, hostile.size(), median(times));
  }
  return 0;
}
