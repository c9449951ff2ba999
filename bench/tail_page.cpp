// Paging back the newest page of a big transcript, and attaching to it: a
// 200 MB Claude Code transcript (generated in the temporary folder, removed at
// the end) with ordinary lines, tool output and a few multi-megabyte lines;
// among the newest messages, a 6 MiB tool result. Prints the median time of
// several runs, and the bytes read, the bytes decoded in full and the peak
// memory added beside their goals.
//
//   build/bench/bench_tail_page [megabytes=200] [runs=9]
#include "bench/goal.h"
#include "search/jsonl_tail.h"
#include "transcripts/claude_code.h"
#include "transcripts/jsonl.h"
#include "transcripts/session_history.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace murla::transcripts;
using murla::bench::statusKb;
using Clock = std::chrono::steady_clock;

namespace {

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string assistant(long long i, const std::string& text) {
  return R"({"parentUuid":null,"isSidechain":false,"type":"assistant","uuid":"u-)" + std::to_string(i) +
         R"(","timestamp":"2026-05-01T10:00:00.000Z","message":{"id":"msg_)" + std::to_string(i) +
         R"(","role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})" + "\n";
}

std::string toolResult(long long i, std::size_t bytes) {
  return R"({"type":"user","uuid":"t-)" + std::to_string(i) +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":")" +
         std::string(bytes, 'r') + R"("}]}})" + "\n";
}

// Goals (asked for with backward paging): attaching hands on nothing that
// was already in the file; paging never reads the whole file, only what the
// asked messages span plus one read chunk; and memory follows what is asked,
// not the file size. The bound on memory allows for the raw lines, their
// parsed JSON and the messages' text at once, each about the span in size,
// with room to spare. A line that is no assistant turn (a tool result) is
// never decoded in full: what is decoded is exactly the assistant lines of
// what was read, a fixed count for the file. The newest page takes under
// 30 ms on a quiet machine.
constexpr double kMemoryPerSpannedByte = 8.0;
constexpr double kNewestPageMs = 30.0;

// The bytes of the assistant lines from `start` to the end, line feeds not
// counted: what the pager must decode of what it read.
long long assistantBytes(const std::string& path, long long start) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(start);
  long long total = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(R"("type":"assistant")") != std::string::npos) total += static_cast<long long>(line.size());
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const long long megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/bench-tail-page-" + std::to_string(::getpid()) + ".jsonl";

  // Generate: ordinary replies, tool output, and a 4 MB line every ~40 MB.
  long long pageStart = 0, newestStart = 0;  // where the newest 16 messages, and the newest one, begin
  {
    std::ofstream out(path, std::ios::binary);
    const long long target = megabytes * 1024 * 1024;
    long long written = 0, i = 0;
    const std::string reply(900, 'a');
    while (written < target - 8 * 1024 * 1024) {
      std::string chunk = (i % 5 == 0) ? toolResult(i, 20000) : assistant(i, reply);
      if (i % 9000 == 4500) chunk = assistant(i, std::string(4 * 1024 * 1024, 'b'));
      out << chunk;
      written += static_cast<long long>(chunk.size());
      ++i;
    }
    // The newest page: 16 ordinary replies, each followed by the tool's
    // output, one of them 6 MiB.
    pageStart = static_cast<long long>(out.tellp());
    for (int k = 0; k < 16; ++k) {
      newestStart = static_cast<long long>(out.tellp());
      out << assistant(i, reply) << toolResult(i + 1, k == 5 ? std::size_t{6} << 20 : 30000);
      i += 2;
    }
  }
  const long long size = currentFileSize(path);
  const long long pageSpan = size - pageStart;
  const long long newestSpan = size - newestStart;

  std::vector<double> attachMs, newestMs, pageMs;
  long long pageBytesRead = 0, newestBytesRead = 0, pageBytesDecoded = 0, pageAssistantBytes = 0;
  std::size_t pageCount = 0, attachRecords = 0;
  long peakKb = 0;
  for (int r = 0; r < runs; ++r) {
    const long rssBefore = statusKb("VmRSS");
    resetPeakRss();
    auto t0 = Clock::now();
    const ClaudeCodeReader reader;
    const TailOffset at = reader.initialOffset(path);
    const auto read = reader.readSince(path, at);  // the first tick after attaching
    auto t1 = Clock::now();
    attachMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    attachRecords = std::max(attachRecords, read.records.size());

    t0 = Clock::now();
    SessionHistory seed(path, HistorySource::ClaudeCode, SessionHistory::defaultChunkBytes);
    const auto newest = seed.loadOlder(1);
    t1 = Clock::now();
    newestMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    newestBytesRead = static_cast<long long>(seed.fileSize() - seed.nextReadEnd());

    const auto decodedBefore = ClaudeCodeParser::_test_bytesDecoded();
    t0 = Clock::now();
    SessionHistory history(path, HistorySource::ClaudeCode, murla::search::JsonlTail::tailBytes);
    const auto page = history.loadOlder(16);
    t1 = Clock::now();
    pageMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    pageBytesDecoded = static_cast<long long>(ClaudeCodeParser::_test_bytesDecoded() - decodedBefore);
    pageBytesRead = static_cast<long long>(history.fileSize() - history.nextReadEnd());
    pageAssistantBytes = assistantBytes(path, static_cast<long long>(history.nextReadEnd()));
    pageCount = page.size();
    peakKb = std::max(peakKb, statusKb("VmHWM") - rssBefore);
    if (newest.empty() || page.empty()) {
      std::fprintf(stderr, "tail_page: the history pager found no message\n");
      ::unlink(path.c_str());
      return 1;
    }
  }
  ::unlink(path.c_str());

  using murla::bench::median;
  const double mb = 1048576.0;
  std::printf("tail_page: transcript of %.1f MB, %d runs (page cache warm)\n", static_cast<double>(size) / mb, runs);
  std::printf("  attach (initial offset + first read at the end): median %.3f ms\n", median(attachMs));
  std::printf("  newest message (loadOlder(1)): median %.3f ms\n", median(newestMs));
  std::printf("  newest page (loadOlder(16), %zu messages spanning %.2f MB): median %.3f ms\n", pageCount,
              static_cast<double>(pageSpan) / mb, median(pageMs));
  std::printf("  newest page: %lld bytes decoded in full of %lld read (the assistant lines read: %lld bytes)\n",
              pageBytesDecoded, pageBytesRead, pageAssistantBytes);
  murla::bench::Goals goals;
  goals.under("newest page (median)", median(pageMs), kNewestPageMs, "ms");
  goals.atMost("newest page: bytes decoded in full", static_cast<double>(pageBytesDecoded),
               static_cast<double>(pageAssistantBytes), "B");
  goals.atMost("attach: records from before the end", static_cast<double>(attachRecords), 0, "");
  goals.atMost("newest message: MB read", static_cast<double>(newestBytesRead) / mb,
               static_cast<double>(newestSpan + SessionHistory::defaultChunkBytes) / mb, "MB");
  goals.atMost("newest page: MB read", static_cast<double>(pageBytesRead) / mb,
               static_cast<double>(pageSpan + murla::search::JsonlTail::tailBytes) / mb, "MB");
  goals.atMost("peak memory added while paging", static_cast<double>(peakKb) / 1024.0,
               kMemoryPerSpannedByte * static_cast<double>(pageSpan) / mb, "MB");
  return goals.exitStatus();
}
