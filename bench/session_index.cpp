// The session index at real sizes, as the running service keeps it: every
// agent's sessions, generated in a home in the temporary folder (removed at
// the end) where and as each agent writes them. Half are Claude Code
// transcripts in the shapes the agent writes (envelope-heavy user and
// assistant lines, tool calls and their output, side-conversation lines,
// text beyond ASCII, multi-megabyte tool output lines at the start, in the
// middle and at the very end of some files); the other half are spread over
// Codex rollouts three folders down, Gemini session documents, OpenCode
// message folders (with their text in part files), Cline task documents and
// Pi sessions.
//
// Measures, each beside its goal:
//   - a cold index of every session (no cache; the files are in the page
//     cache, having just been written); the bytes read per session (line
//     transcripts by their bounded head and tail, documents whole) are shown;
//   - starting from the cache file: load, fill the maps, first snapshot;
//   - the anonymous memory (RssAnon) an index holds once it is ready, as
//     the service starts (load, rescan, snapshot, search text), each start
//     in a process of its own: from the cache it holds no more than a cold
//     build of the same sessions; the cost per session is shown;
//   - an append to a watched transcript until observers hear of it, less the
//     0.5 s wait that gathers bursts;
//   - summarising a 4,550,125-byte transcript (one user line, 50,000
//     assistant lines) and a multi-megabyte-line one of about that size.
//
//   build/bench/bench_session_index [transcripts=1000] [runs=5]
//
// With --start-wait, alone: the main thread while a start loads a cache of
// that many sessions (short Claude Code transcripts, a cache entry's size
// whatever the transcript's), as the service asks the rescan's progress on
// every tick and the newest sessions and lookups when it lists or links
// sessions: here all three every 5 ms, each answer timed, over three starts.
//
//   build/bench/bench_session_index --start-wait [sessions=20000]
#include "bench/goal.h"
#include "bench/session_text.h"
#include "platform/dispatch.h"
#include "search/session_index.h"
#include "search/summarizer.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double kColdGoalMs = 1000;
constexpr double kCacheStartGoalMs = 50;
// The main thread waits for no cache: a few ms at most for anything it asks.
constexpr double kMainWaitGoalMs = 4;
constexpr double kAppendGoalMs = 100;  // after the 0.5 s gathering wait
constexpr double kGatherWaitMs = 500;
constexpr double kSummaryGateMs = 200;
constexpr double kSummaryMarginGoalMs = 20;  // a tenth of the gate

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Bytes this process has asked read(2) and friends for so far.
long long readBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

class Writer {
 public:
  explicit Writer(unsigned seed) : rng_(seed) {}

  std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += bench::kSessionWords[rng_() % std::size(bench::kSessionWords)];
    }
    return s;
  }
  std::string uuid() { return bench::sessionUuid(rng_); }
  unsigned next(unsigned below) { return static_cast<unsigned>(rng_() % below); }

  std::string envelope(const std::string& type, bool sidechain, const std::string& cwd, const std::string& session) {
    return R"({"parentUuid":")" + uuid() + R"(","isSidechain":)" + (sidechain ? "true" : "false") +
           R"(,"userType":"external","cwd":")" + cwd + R"(","sessionId":")" + session +
           R"(","version":"1.0.98","gitBranch":"feat/search","type":")" + type + R"(",)";
  }
  std::string userPrompt(const std::string& cwd, const std::string& session, bool sidechain) {
    return envelope("user", sidechain, cwd, session) + R"("message":{"role":"user","content":")" + words(8 + next(30)) +
           R"("},"uuid":")" + uuid() + R"(","timestamp":"2026-05-01T10:00:00.000Z"})" + "\n";
  }
  std::string assistant(const std::string& cwd, const std::string& session, bool sidechain) {
    return envelope("assistant", sidechain, cwd, session) + R"("message":{"id":"msg_)" + uuid() +
           R"(","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"text","text":")" +
           words(20 + next(80)) + R"("},{"type":"tool_use","id":"toolu_)" + uuid() +
           R"(","name":"Read","input":{"file_path":"/home/dev/src/app/main.cpp"}}],"usage":{"input_tokens":)" +
           std::to_string(next(90000)) + R"(,"output_tokens":)" + std::to_string(next(4000)) + R"(}},"uuid":")" + uuid() +
           R"(","timestamp":"2026-05-01T10:00:01.000Z"})" + "\n";
  }
  std::string toolOutput(const std::string& cwd, const std::string& session, std::size_t bytes) {
    std::string body;
    body.reserve(bytes + 64);
    while (body.size() < bytes) body += words(12) + "\\n";
    return envelope("user", false, cwd, session) + R"("message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
           uuid() + R"(","type":"tool_result","content":")" + body + R"("}]},"uuid":")" + uuid() +
           R"(","timestamp":"2026-05-01T10:00:02.000Z"})" + "\n";
  }

 private:
  std::mt19937_64 rng_;
};

struct Generated {
  std::size_t files = 0;
  long long bytes = 0;
};

// One transcript. Sizes are spread like a real projects folder: mostly tens
// to hundreds of kilobytes, some megabytes, a few with multi-megabyte lines.
long long writeTranscript(Writer& w, const std::string& path, const std::string& cwd, const std::string& session,
                          std::size_t i) {
  std::string out;
  if (i % 7 == 0) out += R"({"type":"summary","summary":"Earlier work on )" + w.words(4) + R"(","leafUuid":")" + w.uuid() + "\"}\n";
  if (i % 50 == 3) out += w.toolOutput(cwd, session, 2 * 1024 * 1024 + w.next(1024 * 1024));  // runs past the head
  out += w.userPrompt(cwd, session, false);
  std::size_t target = 8 * 1024 + w.next(120 * 1024);
  if (i % 10 == 1) target = 400 * 1024 + w.next(1600 * 1024);
  while (out.size() < target) {
    switch (w.next(8)) {
      case 0: out += w.userPrompt(cwd, session, false); break;
      case 1: out += w.assistant(cwd, session, true); break;
      case 2:
      case 3: out += w.toolOutput(cwd, session, 200 + w.next(12 * 1024)); break;
      default: out += w.assistant(cwd, session, false); break;
    }
  }
  if (i % 25 == 5) out += w.toolOutput(cwd, session, 3 * 1024 * 1024 + w.next(1024 * 1024));  // in the middle
  out += w.assistant(cwd, session, false);
  if (i % 40 == 9) out += w.toolOutput(cwd, session, 1024 * 1024 + w.next(2 * 1024 * 1024));  // the newest line
  std::ofstream(path, std::ios::binary) << out;
  return static_cast<long long>(out.size());
}

long long put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return static_cast<long long>(bytes.size());
}

std::string jsonLine(const std::string& json) { return json + "\n"; }

// The other agents' sessions, `count` of them in turn, under the home's
// folders for them.
Generated generateOtherAgents(const std::string& home, std::size_t count) {
  Writer w(31);
  Generated g;
  const std::string data = home + "/.local/share";
  const std::string config = home + "/.config";
  auto turns = [&](std::size_t target, const std::function<std::string(bool user, const std::string& text)>& turn) {
    std::string out;
    bool user = true;
    while (out.size() < target) {
      out += turn(user, user ? w.words(6 + w.next(30)) : w.words(20 + w.next(120)));
      user = !user;
    }
    return out;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = w.uuid();
    const std::string cwd = "/home/dev/src/app" + std::to_string(i % 37);
    const std::size_t target = 6 * 1024 + w.next(90 * 1024);
    switch (i % 5) {
      case 0: {  // Codex: <sessions>/<y>/<m>/<d>/rollout-<time>-<id>.jsonl
        std::string out = jsonLine(R"({"timestamp":"2026-05-02T09:00:00.000Z","type":"session_meta","payload":{"id":")" +
                                   id + R"(","cwd":")" + cwd + R"(","git":{"branch":"main"}}})");
        out += turns(target, [&](bool user, const std::string& text) {
          return jsonLine(R"({"timestamp":"2026-05-02T09:00:01.000Z","type":"response_item","payload":{"type":"message","role":")" +
                          std::string(user ? "user" : "assistant") + R"(","content":[{"type":")" +
                          (user ? "input_text" : "output_text") + R"(","text":")" + text + "\"}]}}");
        });
        g.bytes += put(home + "/.codex/sessions/2026/05/" + std::to_string(10 + i % 18) +
                           "/rollout-2026-05-02T09-00-00-" + id + ".jsonl",
                       out);
        break;
      }
      case 1: {  // Gemini: <tmp>/<project hash>/chats/session-<time>-<short id>.json
        std::string messages;
        std::size_t n = 0;
        while (messages.size() < target) {
          const bool user = n++ % 2 == 0;
          if (!messages.empty()) messages += ",\n    ";
          messages += R"({"id":")" + w.uuid() + R"(","timestamp":"2026-05-03T08:00:00.000Z","type":")" +
                      (user ? "user" : "gemini") + R"(","content":")" + w.words(user ? 12 : 60) + "\"}";
        }
        g.bytes += put(home + "/.gemini/tmp/" + std::to_string(1000 + i % 41) + "/chats/session-2026-05-03T08-00-" +
                           id.substr(0, 8) + ".json",
                       R"({"sessionId":")" + id + R"(","projectHash":"p","messages":[)" + "\n    " + messages + "]}");
        break;
      }
      case 2: {  // OpenCode: <storage>/message/<session>/<message>.json, text in part/<message>/
        const std::string session = "ses_" + id.substr(0, 8) + id.substr(9, 4);
        const std::size_t messages = 4 + w.next(30);
        for (std::size_t m = 0; m < messages; ++m) {
          const std::string mid = "msg_" + id.substr(0, 8) + std::to_string(1000 + m);
          const bool user = m % 2 == 0;
          g.bytes += put(data + "/opencode/storage/part/" + mid + "/prt_" + mid.substr(4) + ".json",
                         R"({"id":"prt","messageID":")" + mid + R"(","type":"text","text":")" + w.words(user ? 12 : 60) +
                             "\"}");
          g.bytes += put(data + "/opencode/storage/message/" + session + "/" + mid + ".json",
                         R"({"id":")" + mid + R"(","role":")" + (user ? "user" : "assistant") + R"(","sessionID":")" +
                             session + R"(","time":{"created":1,"completed":2},"path":{"cwd":")" + cwd + "\"}}");
        }
        break;
      }
      case 3: {  // Cline: tasks/<task id>/api_conversation_history.json
        std::string out = "[";
        bool user = true;
        while (out.size() < target) {
          if (out.size() > 1) out += ",";
          out += R"({"role":")" + std::string(user ? "user" : "assistant") + R"(","content":[{"type":"text","text":")" +
                 (user ? "<task>\\n" + w.words(12) + "\\n</task>" : w.words(80)) + R"("}],"ts":1780000000000})";
          user = !user;
        }
        g.bytes += put(config + "/Code/User/globalStorage/saoudrizwan.claude-dev/tasks/" + std::to_string(1780000000000 + i) +
                           "/api_conversation_history.json",
                       out + "]");
        break;
      }
      default: {  // Pi: <sessions>/--<working folder>--/<time>_<id>.jsonl
        std::string out = jsonLine(R"({"type":"session","version":3,"id":")" + id + R"(","cwd":")" + cwd + "\"}");
        out += turns(target, [&](bool user, const std::string& text) {
          return jsonLine(R"({"type":"message","id":")" + w.uuid().substr(0, 8) + R"(","message":{"role":")" +
                          std::string(user ? "user" : "assistant") + R"(","content":[{"type":"text","text":")" + text +
                          "\"}]}}");
        });
        g.bytes += put(home + "/.pi/agent/sessions/--home-dev-src-app" + std::to_string(i % 37) +
                           "--/2026-06-04T07-10-00-000Z_" + id + ".jsonl",
                       out);
        break;
      }
    }
    ++g.files;
  }
  return g;
}

Generated generate(const std::string& root, std::size_t count) {
  Writer w(17);
  Generated g;
  const std::size_t projects = std::max<std::size_t>(1, count / 25);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string project = "app" + std::to_string(i % projects);
    const std::string cwd = "/home/dev/src/" + project;
    const std::string folder = root + "/-home-dev-src-" + project;
    fs::create_directories(folder);
    const std::string session = w.uuid();
    g.bytes += writeTranscript(w, folder + "/" + session + ".jsonl", cwd, session, i);
    ++g.files;
  }
  return g;
}

bool reconcileAndWait(search::SessionIndex& index, const std::string& root) {
  std::atomic<bool> done{false};
  index.reconcile(root, [&] { done.store(true); });
  return platform::runMainLoopFor(60.0, [&] { return done.load(); });
}

void append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t put = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// The anonymous resident memory of this process in kB.
long rssAnonKb() { return bench::statusKb("RssAnon"); }

// A process of its own (this program with "--hold cold|cache <work>
// <cache folder>"): an index started as the service starts it, then the
// memory it holds. A cold start gets an empty cache folder.
int holdMain(const std::string& mode, const std::string& work, const std::string& cacheDir) {
  int argc = 1;
  char name[] = "bench_session_index";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const std::string home = work + "/home";
  const long before = rssAnonKb();
  auto index = search::SessionIndex::make(search::SessionIndexStore(cacheDir));
  index->setAgentRoots(search::otherAgentRootDirs(home, home + "/.local/share", home + "/.config"));
  index->bootstrap();
  if (!reconcileAndWait(*index, home + "/.claude/projects")) return 1;
  const auto sessions = index->snapshot().size();
  const auto corpus = index->searchCorpus();
  platform::runMainLoopFor(0.3);  // what the change posted settles
  std::printf("%s %zu %ld\n", mode.c_str(), sessions, rssAnonKb() - before);
  return corpus ? 0 : 1;
}

// The memory one start holds (kB), by a child process; -1 when it failed.
long heldBy(const std::string& mode, const std::string& work, const std::string& cacheDir, std::size_t expected) {
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  const std::string command = std::string("'") + self + "' --hold " + mode + " '" + work + "' '" + cacheDir + "'";
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return -1;
  char line[256] = {};
  char shown[16] = {};
  std::size_t sessions = 0;
  long kb = -1;
  if (!std::fgets(line, sizeof line, child) || std::sscanf(line, "%15s %zu %ld", shown, &sessions, &kb) != 3) kb = -1;
  if (::pclose(child) != 0) kb = -1;
  if (sessions != expected) std::printf("note: the %s start held %zu sessions\n", mode.c_str(), sessions);
  return kb;
}

// The main thread's longest wait for the index (the rescan's progress, the
// newest sessions, a lookup), asked every 5 ms while each of three starts
// loads a cache of `count` sessions.
int startWaitMain(std::size_t count) {
  int argc = 1;
  char name[] = "bench_session_index";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  const std::string work = std::string(tmp ? tmp : "/tmp") + "/bench-start-wait-" + std::to_string(::getpid());
  const std::string root = work + "/projects";
  Writer w(7);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string dir = root + "/-home-dev-src-app" + std::to_string(i % 200);
    fs::create_directories(dir);
    std::ofstream(dir + "/" + w.uuid() + ".jsonl")
        << R"({"type":"user","cwd":"/home/dev/src/app","gitBranch":"main","message":{"role":"user","content":"Find why the parser drops the last header of request )"
        << i << R"( and keep the tests passing."}})" << "\n"
        << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"The loop stops one field early when the last header has no trailing line feed; the fix keeps it and a test covers it."}]}})"
        << "\n";
  }
  const search::SessionIndexStore store(work + "/cache");
  {
    auto cold = search::SessionIndex::make(store);
    cold->bootstrap();
    std::atomic<bool> done{false};
    cold->reconcile(root, [&] { done.store(true); });
    platform::runMainLoopFor(600.0, [&] { return done.load(); });
    std::printf("sessions in the cache: %zu\n", cold->snapshot().size());
  }
  bench::Goals goals;
  std::vector<double> longest;
  for (int r = 0; r < 3; ++r) {
    auto index = search::SessionIndex::make(store);
    double worst = 0;
    long asked = 0;
    // Each tick asks what the main queue asks: the progress, the newest
    // sessions (the menu's discovery) and a lookup.
    platform::RepeatingTimer ticks(std::chrono::milliseconds(5), [&] {
      const auto t = Clock::now();
      (void)index->reconcileProgress();
      (void)index->newest(16);
      (void)index->lookup("no such session");
      worst = std::max(worst, msSince(t));
      ++asked;
    });
    const auto t0 = Clock::now();
    index->bootstrap();
    ticks.start();
    platform::runMainLoopFor(60.0, [&] { return !index->loadingCache(); });
    const double loadMs = msSince(t0);
    ticks.cancel();
    longest.push_back(worst);
    std::printf("  start %d: the cache loaded in %.0f ms; the main thread's longest wait for the progress, the "
                "newest sessions and a lookup %.3f ms (%ld asked)\n",
                r + 1, loadMs, worst, asked);
  }
  goals.under("the main thread's longest wait for the index while the cache loads, most of 3",
              *std::max_element(longest.begin(), longest.end()), kMainWaitGoalMs, "ms");
  std::error_code ec;
  fs::remove_all(work, ec);
  return goals.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--hold") return holdMain(argv[2], argv[3], argv[4]);
  if (argc >= 2 && std::string(argv[1]) == "--start-wait")
    return startWaitMain(argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 20000);
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 1000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  QCoreApplication app(argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  const std::string work = std::string(tmp ? tmp : "/tmp") + "/bench-session-index-" + std::to_string(::getpid());
  const std::string home = work + "/home";
  const std::string root = home + "/.claude/projects";
  const auto agentRoots = search::otherAgentRootDirs(home, home + "/.local/share", home + "/.config");
  bench::Goals goals;

  const auto genStart = Clock::now();
  Generated g = generate(root, count - count / 2);
  const Generated others = generateOtherAgents(home, count / 2);
  std::printf("sessions: %zu (%zu of Claude Code, %zu of the other five agents), %.1f MB in all, generated in %.1f s\n",
              g.files + others.files, g.files, others.files, static_cast<double>(g.bytes + others.bytes) / 1e6,
              msSince(genStart) / 1000);
  g.files += others.files;
  g.bytes += others.bytes;

  // Cold: a new index, no cache, every transcript summarised.
  std::vector<double> cold;
  double readPerFile = 0;
  std::size_t indexed = 0;
  for (int r = 0; r < runs; ++r) {
    const std::string cache = work + "/cache-" + std::to_string(r);
    auto index = search::SessionIndex::make(search::SessionIndexStore(cache));
    index->setAgentRoots(agentRoots);
    index->bootstrap();
    const long long before = readBytes();
    const auto t = Clock::now();
    if (!reconcileAndWait(*index, root)) std::printf("note: a cold reconcile did not finish\n");
    cold.push_back(msSince(t));
    readPerFile = static_cast<double>(readBytes() - before) / static_cast<double>(g.files);
    indexed = index->snapshot().size();
  }
  goals.under("cold index of " + std::to_string(count) + " sessions of every agent, median", bench::median(cold),
              kColdGoalMs, "ms");
  std::printf("  bytes read per session: %.0f (line transcripts: head + tail, %lld, and at most %lld more where "
              "records longer than the head come first; documents whole)\n",
              readPerFile, static_cast<long long>(search::Summarizer::headBytes + search::Summarizer::tailBytes),
              static_cast<long long>(search::JsonlTail::headScanBytes));
  goals.atMost("sessions missing from the index", static_cast<double>(g.files) - static_cast<double>(indexed), 0, "");

  // From the cache of the last cold run.
  const search::SessionIndexStore store(work + "/cache-" + std::to_string(runs - 1));
  std::vector<double> warm;
  for (int r = 0; r < std::max(runs, 9); ++r) {
    auto index = search::SessionIndex::make(store);
    index->setAgentRoots(agentRoots);
    const auto t = Clock::now();
    index->bootstrap();
    // Readers see the cache once it is loaded.
    while (index->loadingCache()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto first = index->snapshot();
    warm.push_back(msSince(t));
    if (first.size() != indexed) std::printf("note: the cache gave %zu sessions\n", first.size());
  }
  goals.under("start from the cache (load, maps, snapshot), median", bench::median(warm), kCacheStartGoalMs, "ms");


  // The memory each start holds, in processes of their own.
  {
    std::vector<double> cold, cached;
    for (int r = 0; r < std::min(runs, 3); ++r) {
      const std::string fresh = work + "/hold-cold-" + std::to_string(r);
      cold.push_back(static_cast<double>(heldBy("cold", work, fresh, indexed)));
      cached.push_back(static_cast<double>(heldBy("cache", work, store.cacheDir(), indexed)));
      std::error_code ec;
      fs::remove_all(fresh, ec);
    }
    const double coldKb = bench::median(cold), cacheKb = bench::median(cached);
    std::printf("  RssAnon held once ready, median of %zu: cold build %.0f kB (%.2f kB a session), from the cache "
                "%.0f kB (%.2f kB a session)\n",
                cold.size(), coldKb, coldKb / static_cast<double>(indexed), cacheKb,
                cacheKb / static_cast<double>(indexed));
    goals.holds("every memory start ran", *std::min_element(cold.begin(), cold.end()) >= 0 &&
                                              *std::min_element(cached.begin(), cached.end()) >= 0);
    goals.atMost("RssAnon from the cache, median", cacheKb / 1024, coldKb / 1024, "MB");
  }

  // An append to a watched transcript, until observers hear of it: Claude
  // Code's, Codex's (three folders down) and Pi's in turn.
  {
    auto index = search::SessionIndex::make(store);
    index->setAgentRoots(agentRoots);
    index->bootstrap();
    reconcileAndWait(*index, root);
    // The line transcripts of three agents, each appended to in its own shape.
    std::vector<search::SessionMeta> sessions;
    for (const char* source : {"claude-code", "codex", "pi"}) {
      std::size_t taken = 0;
      for (const auto& s : index->snapshot()) {
        if (s.source == source && taken++ < 3) sessions.push_back(s);
      }
    }
    std::string expected;
    std::string expectedId;
    Clock::time_point heard;
    bool told = false;
    index->addObserver([&](const std::vector<search::SessionMeta>& all) {
      for (const auto& s : all) {
        if (s.sessionId == expectedId && s.lastAssistantSnippet == expected && !told) {
          heard = Clock::now();
          told = true;
        }
      }
    });
    index->startWatching(root);
    platform::runMainLoopFor(3.0, [&] { return index->isWatching(); });
    Writer w(99);
    std::vector<double> appended;
    for (int r = 0; r < std::max(runs, 7); ++r) {
      platform::runMainLoopFor(1.0);  // a quiet spell: the next report goes out at once
      const auto& s = sessions[static_cast<std::size_t>(r) % sessions.size()];
      expected = "appended line " + std::to_string(r);
      expectedId = s.sessionId;
      told = false;
      const std::string text = R"([{"type":")" + std::string(s.source == "codex" ? "output_text" : "text") +
                               R"(","text":")" + expected + "\"}]";
      const std::string line =
          s.source == "codex"  ? R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":)" +
                                     text + "}}\n"
          : s.source == "pi"   ? R"({"type":"message","id":"x","message":{"role":"assistant","content":)" + text + "}}\n"
                               : R"({"type":"assistant","cwd":")" + s.cwd +
                                     R"(","message":{"role":"assistant","content":)" + text + R"(},"uuid":")" +
                                     w.uuid() + "\"}\n";
      const auto t = Clock::now();
      append(s.jsonlPath, line);
      if (!platform::runMainLoopFor(5.0, [&] { return told; })) {
        std::printf("note: append %d was not reported\n", r);
        appended.push_back(5000);
        continue;
      }
      appended.push_back(std::chrono::duration<double, std::milli>(heard - t).count() - kGatherWaitMs);
    }
    index->stopWatching();
    std::printf("  append reflected, slowest of %zu: %.3f ms after the wait\n", appended.size(),
                *std::max_element(appended.begin(), appended.end()));
    goals.under("append reflected after the 0.5 s wait, median", bench::median(appended), kAppendGoalMs, "ms");
  }

  // Summarising one big transcript: the bounded shape, and multi-megabyte
  // lines at both ends.
  {
    const std::string bounded = work + "/summarizer-bounded.jsonl";
    {
      std::string bytes =
          R"({"type":"user","cwd":"/Users/test/src/big","gitBranch":"feat/bounded","message":{"role":"user","content":"big head prompt"}})"
          "\n";
      const std::string line =
          R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"x"}]}})"
          "\n";
      for (int i = 0; i < 50000; ++i) bytes += line;
      std::ofstream(bounded, std::ios::binary) << bytes;
    }
    const std::string wide = work + "/-home-dev-src-wide/wide.jsonl";
    {
      fs::create_directories(work + "/-home-dev-src-wide");
      Writer w(5);
      std::string bytes = w.toolOutput("/home/dev/src/wide", "wide", 2 * 1024 * 1024);
      bytes += w.userPrompt("/home/dev/src/wide", "wide", false) + w.assistant("/home/dev/src/wide", "wide", false);
      bytes += w.toolOutput("/home/dev/src/wide", "wide", 4550125 - bytes.size() - 600);
      std::ofstream(wide, std::ios::binary) << bytes;
    }
    // No prompt at all: records of 25 KB, each a command's output, so the
    // reading goes on to its scan limit looking for one.
    const std::string noPrompt = work + "/-home-dev-src-quiet/quiet.jsonl";
    {
      fs::create_directories(work + "/-home-dev-src-quiet");
      const std::string line = R"({"type":"user","cwd":"/home/dev/src/quiet","message":{"role":"user","content":"<local-command-stdout>)" +
                               std::string(25'000, 'o') + "</local-command-stdout>\"}}\n";
      std::string bytes;
      while (bytes.size() < 4550125) bytes += line;
      std::ofstream(noPrompt, std::ios::binary) << bytes;
    }
    for (const auto& [name, path] : {std::pair<const char*, std::string>{"4.5 MB transcript", bounded},
                                     std::pair<const char*, std::string>{"4.5 MB of multi-MB lines", wide},
                                     std::pair<const char*, std::string>{"4.5 MB without a prompt", noPrompt}}) {
      std::vector<double> took;
      for (int r = 0; r < std::max(runs, 9); ++r) {
        const auto t = Clock::now();
        const auto record = search::Summarizer::summarize(path);
        took.push_back(msSince(t));
        if (!record) std::printf("note: %s gave no summary\n", name);
      }
      std::printf("  %s: %lld bytes\n", name, static_cast<long long>(fs::file_size(path)));
      goals.under(std::string("summary of a ") + name + ", median", bench::median(took), kSummaryGateMs, "ms");
      goals.under(std::string("  the same, a tenth of that gate"), bench::median(took), kSummaryMarginGoalMs, "ms");
    }
  }

  std::error_code ec;
  fs::remove_all(work, ec);
  return goals.exitStatus();
}
