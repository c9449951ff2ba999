// Searching many sessions: 10,000 sessions of every agent the index lists
// (half Claude Code's, the rest Codex, Gemini, OpenCode, Cline and Pi
// sessions at their own paths; records of the lengths the summariser writes:
// 200-character snippets, prompts of up to 200, some text beyond ASCII) in a
// cache file in the temporary folder, loaded by an index as at start-up.
// Measures, each beside its goal:
//   - the memory the index holds for them with its prepared search text;
//   - starting from that cache file (shown; its goal is set at 1,000
//     sessions, in bench_session_index);
//   - one query per keystroke while several queries are typed letter by
//     letter (the panel asks the index for its search text and runs the
//     searcher each time): the median of all keystrokes and the slowest
//     single keystroke of all runs in wall time, with its CPU time; and the
//     costliest keystroke in CPU time (its median over the runs). Each CPU
//     figure is the calling thread's, with that of every thread searching
//     beside it (the scoring slices of a large corpus included). With
//     BENCH_LOAD=2 busy processes (two per core) run beside the keystrokes:
//     the wall time is then the scheduler's to give and is shown, the CPU
//     time keeps its goal.
//   - what the state tick asks of the index for the menu and auto-attach: its
//     newest sessions, without sorting them all again at every tick.
// The search text is prepared once per change of the index; that one-off
// cost is printed too.
//
//   [BENCH_LOAD=2] build/bench/bench_session_search [sessions=10000] [runs=7]
//   (BENCH_DETAIL=1 also prints the median and the slowest of every keystroke.)
#include "bench/goal.h"
#include "bench/session_text.h"
#include "core/heap.h"
#include "platform/dispatch.h"
#include "search/searcher.h"
#include "search/session_index.h"
#include "transcripts/agents.h"

#include <QCoreApplication>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double kKeystrokeGoalMs = 5;
constexpr double kTickGoalMs = 1;
constexpr double kMemoryGoalMb = 30;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Resident memory now, with freed heap pages handed back first.
double residentMb() {
  heap::releaseFreedMemory();
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

std::string words(std::mt19937_64& rng, std::size_t maxBytes) {
  std::string s;
  while (true) {
    const std::string w = bench::kSessionWords[rng() % std::size(bench::kSessionWords)];
    if (s.size() + w.size() + 1 > maxBytes) break;
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

search::IndexFile corpus(std::size_t count) {
  std::mt19937_64 rng(23);
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  search::IndexFile file;
  file.sessions.reserve(count);
  const std::size_t projects = std::max<std::size_t>(1, count / 40);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string project = std::string(bench::kSessionWords[i % std::size(bench::kSessionWords)]) + "-" + std::to_string(i % projects);
    const std::string cwd = "/home/developer/src/" + project;
    const std::string id = bench::sessionUuid(rng);
    search::SessionRecord r;
    // Every other session is Claude Code's; the rest go round the other agents.
    static const char* const kOthers[] = {"codex", "gemini", "opencode", "cline", "pi"};
    const std::string source = i % 2 ? kOthers[(i / 2) % std::size(kOthers)] : std::string(transcripts::kClaudeCodeId);
    r.id = id;
    if (source == "codex") r.path = "/home/developer/.codex/sessions/2026/05/02/rollout-2026-05-02T09-00-00-" + id + ".jsonl";
    else if (source == "gemini") r.path = "/home/developer/.gemini/tmp/5e88/chats/session-" + id + ".json";
    else if (source == "opencode") r.path = "/home/developer/.local/share/opencode/storage/message/ses_" + id;
    else if (source == "cline") r.path = "/home/developer/.config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks/" + id +
                                         "/api_conversation_history.json";
    else if (source == "pi") r.path = "/home/developer/.pi/agent/sessions/--src--/2026-06-04T07-10-00-000Z_" + id + ".jsonl";
    else r.path = "/home/developer/.claude/projects/-home-developer-src-" + project + "/" + id + ".jsonl";
    r.cwd = source == "gemini" ? "" : cwd;  // a Gemini session whose tool calls name no file of its project
    r.project = project;
    r.mtime = now - static_cast<double>(rng() % (90 * 86400));
    r.size = static_cast<std::int64_t>(rng() % 5'000'000);
    r.msgCount = static_cast<std::int64_t>(rng() % 2000);
    r.firstUserPrompt = words(rng, 40 + rng() % 160);
    r.lastSnippet = words(rng, 200);
    r.source = source;
    r.gitBranch = i % 3 ? "main" : "feat/" + std::string(bench::kSessionWords[rng() % std::size(bench::kSessionWords)]);
    file.sessions.push_back(std::move(r));
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 10000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  QCoreApplication app(argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  const std::string work = std::string(tmp ? tmp : "/tmp") + "/bench-session-search-" + std::to_string(::getpid());
  bench::Goals goals;

  const search::SessionIndexStore store(work + "/cache");
  {
    const auto file = corpus(count);
    if (!store.save(file).ok()) {
      std::printf("cannot write the cache in %s\n", work.c_str());
      return 1;
    }
  }
  std::printf("sessions: %zu, cache file %.1f MB\n", count, static_cast<double>(fs::file_size(store.cachePath())) / 1e6);

  std::vector<double> starts;
  for (int r = 0; r < runs; ++r) {
    auto index = search::SessionIndex::make(store);
    const auto t = Clock::now();
    index->bootstrap();
    // Readers see the cache once it is loaded.
    while (index->loadingCache()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto first = index->snapshot();
    starts.push_back(msSince(t));
    if (first.size() != count) std::printf("note: the cache gave %zu sessions\n", first.size());
  }
  // The start-up goal is set for 1,000 transcripts (bench_session_index);
  // this size is shown for reference.
  std::printf("  start from the cache (load, maps, snapshot), median %.3f ms (no goal at this size)\n",
              bench::median(starts));

  const double before = residentMb();
  auto index = search::SessionIndex::make(store);
  index->bootstrap();
  while (index->loadingCache()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  auto t = Clock::now();
  const auto prepared = index->searchCorpus();
  const double prepareMs = msSince(t);
  const double held = residentMb() - before;
  std::printf("  search text prepared once per change in %.3f ms\n", prepareMs);
  goals.under("memory held for the sessions and their search text", held, kMemoryGoalMb, "MB");

  // As the service hands its searches one: a large index is scored in slices.
  const auto scoring = search::Searcher::makeScoringPool();
  // Typed letter by letter; some match many sessions, some few, some none.
  const std::vector<std::string> typed = {"kokoro warmup", "fix the search panel", "project:kokoro cache", "srch slw",
                                          "déjà vu",      "größe",                "zzzz",                 "a",
                                          "8f3e",         "cwd:src release notes"};
  const std::set<std::string> attached = {prepared->session(3).sessionId, prepared->session(77 % count).sessionId};
  // One row per prefix, one sample per run: wall time, the calling thread's
  // CPU, every searching thread's CPU.
  std::vector<std::vector<double>> byKeystroke, cpuByKeystroke, allCpuByKeystroke;
  std::vector<double> all, allCpu, allThreadsCpu;
  // The slowest single keystroke of all runs, in wall time, and the CPU it
  // took (the calling thread's, every searching thread's); the largest
  // CPU of any keystroke apart.
  struct Slowest {
    double ms = 0, cpu = 0, allCpu = 0;
    std::string line;
  } slowest;
  double mostCpu = 0, mostAllCpu = 0;
  std::size_t rows = 0;
  const bench::CpuHog hog;
  for (int r = 0; r < runs; ++r) {
    std::size_t k = 0;
    for (const auto& query : typed) {
      for (std::size_t n = 1; n <= query.size(); ++n) {
        // A keystroke inside a multi-byte character types nothing new.
        if (n < query.size() && (static_cast<unsigned char>(query[n]) & 0xC0) == 0x80) continue;
        const std::string line = query.substr(0, n);
        t = Clock::now();
        // Nothing else runs in this process meanwhile: its CPU time is the
        // search's, on every thread (the scoring slices of a large corpus
        // run on threads of their own).
        const double cpu = bench::threadCpuMs(), processCpu = bench::processCpuMs();
        const auto hits = search::Searcher::search(*index->searchCorpus(), line, attached, std::nullopt, scoring.get());
        const double cpuMs = bench::threadCpuMs() - cpu, allCpuMs = bench::processCpuMs() - processCpu;
        const double ms = msSince(t);
        rows += hits.size();
        if (byKeystroke.size() <= k) byKeystroke.emplace_back(), cpuByKeystroke.emplace_back(), allCpuByKeystroke.emplace_back();
        cpuByKeystroke[k].push_back(cpuMs);
        allCpuByKeystroke[k].push_back(allCpuMs);
        byKeystroke[k++].push_back(ms);
        all.push_back(ms);
        allCpu.push_back(cpuMs);
        allThreadsCpu.push_back(allCpuMs);
        if (ms > slowest.ms) slowest = {ms, cpuMs, allCpuMs, line};
        mostCpu = std::max(mostCpu, cpuMs);
        mostAllCpu = std::max(mostAllCpu, allCpuMs);
      }
    }
  }
  if (std::getenv("BENCH_DETAIL")) {
    std::size_t k = 0;
    for (const auto& query : typed) {
      for (std::size_t n = 1; n <= query.size(); ++n) {
        if (n < query.size() && (static_cast<unsigned char>(query[n]) & 0xC0) == 0x80) continue;
        const auto& samples = byKeystroke[k++];
        std::printf("    %-24s median %.3f ms, slowest %.3f ms\n", query.substr(0, n).c_str(), bench::median(samples),
                    *std::max_element(samples.begin(), samples.end()));
      }
    }
  }
  std::printf("  %zu keystrokes per run, %d runs, %zu rows shown in all\n", byKeystroke.size(), runs, rows);
  std::printf("  query per keystroke, medians: %.3f ms wall; CPU %.3f ms of the calling thread, %.3f ms of every "
              "searching thread\n",
              bench::median(all), bench::median(allCpu), bench::median(allThreadsCpu));
  std::printf("  slowest keystroke of all runs (\"%s\"): %.3f ms wall; CPU %.3f ms of the calling thread, %.3f ms "
              "of every searching thread%s\n",
              slowest.line.c_str(), slowest.ms, slowest.cpu, slowest.allCpu, hog.active() ? " (under load)" : "");
  double largestMedian = 0;
  for (const auto& samples : byKeystroke) largestMedian = std::max(largestMedian, bench::median(samples));
  std::printf("  (the keystroke with the largest median over the runs: %.3f ms)\n", largestMedian);
  if (!hog.active()) {
    goals.under("query per keystroke over " + std::to_string(count) + " sessions, median", bench::median(all),
                kKeystrokeGoalMs, "ms");
    goals.under("slowest keystroke of all runs, wall", slowest.ms, kKeystrokeGoalMs, "ms");
  }
  // The CPU a keystroke takes hardly depends on what else runs: its goal
  // holds under load too, on the costliest keystroke by its median over the
  // runs (a single sample can be slowed by a busy sibling core or a page
  // fault). Every searching thread's is shown beside it, and the most any
  // single keystroke took.
  std::size_t costliest = 0;
  for (std::size_t k = 1; k < cpuByKeystroke.size(); ++k)
    if (bench::median(cpuByKeystroke[k]) > bench::median(cpuByKeystroke[costliest])) costliest = k;
  std::printf("  the most CPU a single keystroke took: %.3f ms of the calling thread, %.3f ms of every searching "
              "thread\n",
              mostCpu, mostAllCpu);
  goals.under("costliest keystroke's CPU (median), calling thread", bench::median(cpuByKeystroke[costliest]),
              kKeystrokeGoalMs, "ms", {"every searching thread", bench::median(allCpuByKeystroke[costliest])});

  // The state tick (every 1.5 s): the index's newest sessions for the menu's
  // recent rows and auto-attach. The order is kept from the last change.
  std::vector<double> ticks;
  for (int r = 0; r < 200; ++r) {
    t = Clock::now();
    const auto newest = index->newest(64);
    ticks.push_back(msSince(t));
    if (newest.size() != std::min<std::size_t>(64, count)) std::printf("note: %zu newest\n", newest.size());
  }
  std::sort(ticks.begin(), ticks.end());
  std::printf("  newest sessions per tick: slowest of %zu %.3f ms\n", ticks.size(), ticks.back());
  goals.under("newest 64 sessions per state tick, median", bench::median(ticks), kTickGoalMs, "ms");

  std::error_code ec;
  fs::remove_all(work, ec);
  return goals.exitStatus();
}
