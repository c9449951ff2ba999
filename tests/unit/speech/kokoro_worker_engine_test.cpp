// The persistent Kokoro worker engine against small bash workers: the
// handshake and one child for many requests, what is sent, time-outs that
// tests can shorten, and workers that misbehave (garbage, wrong ids, no WAV,
// death mid-request, a hang, a late exit, a pid that is not theirs).
#include "core/json.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/kokoro_worker_engine.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::readFile;
using test_support::writeFile;

// What every fake worker starts with: pulling the id and path out of a
// request line with bash alone, a 28-byte placeholder WAV, the ready line.
constexpr const char* kPrologue = R"BASH(set -u
log=${WORKER_LOG:-/dev/null}
id_of() { local r=${1##*\"id\":}; printf '%s' "${r%%[!0-9]*}"; }
out_of() { local r=${1#*\"outWav\":\"}; r=${r%%\"*}; printf '%s' "${r//\\/}"; }
wav() { printf 'RIFF\0\0\0\0WAVEfmt \0\0\0\0data\0\0\0\0' > "$1"; }
ready() { printf '{"type":"ready","pid":%s}\n' "${1:-$$}"; }
)BASH";

// A worker that serves every request: placeholder WAV, "ok": true.
constexpr const char* kServes = R"BASH(ready
while IFS= read -r line; do
  case $line in
    *'"quit"'*) exit 0 ;;
    *synth_file*) printf '%s\n' "$line" >> "$log"; out=$(out_of "$line"); wav "$out"
                  printf '{"type":"result","id":%s,"ok":true,"wav":"%s"}\n' "$(id_of "$line")" "$out" ;;
  esac
done
)BASH";

class Worker {
 public:
  explicit Worker(const std::string& body, std::map<std::string, std::string> env = {},
                  KokoroWorkerTimeouts timeouts = patientTimeouts())
      : dir_(platform::tempDir() + "kw-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {
    fs::create_directories(dir_);
    const std::string uv = dir_ + "/uv";
    writeFile(uv, "#!/bin/sh\nshift 2\nexec /bin/bash \"$@\"\n");
    fs::permissions(uv, fs::perms::owner_all);
    writeFile(dir_ + "/tts_kokoro.py", std::string(kPrologue) + body);
    env.emplace("WORKER_LOG", dir_ + "/requests.log");
    env.emplace("WORKER_DIR", dir_);
    engine = std::make_unique<KokoroWorkerEngine>(reaper, dir_ + "/tts_kokoro.py", [uv] { return std::optional(uv); },
                                                  env, timeouts);
  }
  ~Worker() {
    engine.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Far longer than a fake worker takes on any loaded machine: a test that is
  // about a time-out shortens that one time-out itself.
  static KokoroWorkerTimeouts patientTimeouts() {
    KokoroWorkerTimeouts t;
    t.ready = 60s;
    t.result = 60s;
    t.killGrace = 1s;
    return t;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  bool synth(const std::string& text, const std::string& wavName, std::string* why = nullptr) {
    return engine->synthCombinedToFile(text, "af_heart", 1.0, path(wavName), why);
  }
  // The request lines the worker logged, parsed.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::istringstream lines(readFile(path("requests.log")));
    for (std::string line; std::getline(lines, line);) {
      if (auto object = json::parseObject(line)) out.push_back(*object);
    }
    return out;
  }

  std::shared_ptr<platform::SerialQueue> reaper = std::make_shared<platform::SerialQueue>("murla.test.worker.reap");
  std::unique_ptr<KokoroWorkerEngine> engine;

 private:
  static inline std::atomic<int> counter_{0};
  std::string dir_;
};

// A worker whose first child ever runs `firstChildOnRequest` (bash) on a
// request before serving it; the children after it serve at once.
std::string firstChildThenServes(const std::string& firstChildOnRequest) {
  return R"BASH(first=0; [ -e "$WORKER_DIR/spawned" ] || first=1; : > "$WORKER_DIR/spawned"
ready
while IFS= read -r line; do
  case $line in
    *synth_file*) [ "$first" = 1 ] && )BASH" +
         firstChildOnRequest + R"BASH(
                  out=$(out_of "$line"); wav "$out"; printf '{"type":"result","id":%s,"ok":true}\n' "$(id_of "$line")" ;;
  esac
done
)BASH";
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Whether the process ends within a minute.
bool ends(pid_t pid) { return test_support::processEnds(pid, 60s); }

// ---------------------------------------------------------------- the happy road

TEST(KokoroWorkerEngine, OneChildServesEveryRequestWithIdsThatKeepCountingAcrossRespawns) {
  Worker w(kServes);
  ASSERT_TRUE(w.engine->startAndWaitReady());
  EXPECT_TRUE(w.engine->readyNow());
  const std::optional<pid_t> first = w.engine->currentPid();
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) {
    std::string why;
    EXPECT_TRUE(w.synth("chunk " + std::to_string(i), "c" + std::to_string(i) + ".wav", &why)) << why;
    EXPECT_EQ(w.engine->currentPid(), first) << "request " << i << " was not served by the first child";
  }
  w.engine->stop();
  EXPECT_FALSE(w.engine->readyNow());
  EXPECT_FALSE(w.engine->currentPid());
  EXPECT_TRUE(w.synth("after the stop", "c3.wav")) << "stop() must not disable the engine";
  EXPECT_NE(w.engine->currentPid(), first);

  const std::vector<Json> sent = w.requests();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(json::getInteger(sent[i], "id"), static_cast<long long>(i + 1));
    EXPECT_EQ(json::getString(sent[i], "type"), "synth_file");
    EXPECT_EQ(json::getString(sent[i], "speed"), "1.0") << "the speed travels as text";
    EXPECT_EQ(json::getString(sent[i], "voice"), "af_heart");
    EXPECT_EQ(sent[i].size(), 6u);
  }
  EXPECT_EQ(json::getString(sent[3], "text"), "after the stop");
  EXPECT_EQ(json::getString(sent[3], "outWav"), w.path("c3.wav"));
}

TEST(KokoroWorkerEngine, TheChildGetsTheWorkerEnvironmentWithExtraEntriesLaidOverIt) {
  const std::string body = std::string(R"BASH(printf '%s %s %s %s\n' "$TTS_KOKORO_WORKER" "$TTS_PLAYER" "$0" "$*" > "$WORKER_DIR/env"
)BASH") + kServes;
  struct Case {
    std::map<std::string, std::string> extra;
    std::string seen;
  };
  for (const Case& c : {Case{{}, "1 none "}, Case{{{"TTS_PLAYER", "afplay"}}, "1 afplay "}}) {
    Worker w(body, c.extra);
    ASSERT_TRUE(w.engine->startAndWaitReady());
    EXPECT_EQ(readFile(w.path("env")), c.seen + w.path("tts_kokoro.py") + " --worker\n");
  }
}

// Without a runner of our own, `uv` is looked up on the child's PATH.
TEST(KokoroWorkerEngine, WithoutARunnerUvIsFoundThroughEnvOnThePath) {
  const std::string bin = platform::tempDir() + "kw-path-" + std::to_string(::getpid());
  fs::create_directories(bin);
  writeFile(bin + "/uv", "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$(dirname \"$0\")/argv\"\nshift 2\nexec /bin/bash \"$@\"\n");
  fs::permissions(bin + "/uv", fs::perms::owner_all);
  writeFile(bin + "/tts_kokoro.py", std::string(kPrologue) + kServes);
  KokoroWorkerEngine engine(std::make_shared<platform::SerialQueue>("murla.test.worker.reap"), bin + "/tts_kokoro.py",
                            [] { return std::optional<std::string>(); }, {{"PATH", bin + ":/usr/bin:/bin"}});
  ASSERT_TRUE(engine.startAndWaitReady());
  EXPECT_EQ(readFile(bin + "/argv"), "run --script " + bin + "/tts_kokoro.py --worker\n");
  engine.stop();
  fs::remove_all(bin);
}

TEST(KokoroWorkerEngine, ConcurrentCallersAreServedOneAfterTheOther) {
  Worker w(R"BASH(ready
while IFS= read -r line; do
  case $line in
    *synth_file*) sleep 0.3; out=$(out_of "$line"); wav "$out"
                  printf '{"type":"result","id":%s,"ok":true}\n' "$(id_of "$line")" ;;
  esac
done
)BASH");
  std::atomic<bool> a{false}, b{false};
  std::thread ta([&] { a = w.synth("one", "1.wav"); });
  std::thread tb([&] { b = w.synth("two", "2.wav"); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_TRUE(fs::exists(w.path("1.wav")));
  EXPECT_TRUE(fs::exists(w.path("2.wav")));
}

// ---------------------------------------------------------------- what counts as success

TEST(KokoroWorkerEngine, OnlyAnOkResultWithItsWavFileIsASuccess) {
  struct Case {
    const char* name;
    const char* onRequest;  // bash, with $out and $id set
    bool staleFileFirst;    // a file already at the path before the request
    bool expected;
  };
  const Case cases[] = {
      {"ok with the file", R"(wav "$out"; printf '{"type":"result","id":%s,"ok":true}\n' "$id")", false, true},
      {"ok false with a file", R"(wav "$out"; printf '{"type":"result","id":%s,"ok":false,"error":"boom"}\n' "$id")",
       false, false},
      {"ok true without a file", R"(printf '{"type":"result","id":%s,"ok":true}\n' "$id")", false, false},
      {"ok true leaving an old file", R"(printf '{"type":"result","id":%s,"ok":true}\n' "$id")", true, false},
      {"ok as a string", R"(wav "$out"; printf '{"type":"result","id":%s,"ok":"true"}\n' "$id")", false, false},
      {"a folder instead of a file", R"(mkdir -p "$out"; printf '{"type":"result","id":%s,"ok":true}\n' "$id")",
       false, false},
  };
  for (const Case& c : cases) {
    Worker w(std::string(R"BASH(ready
while IFS= read -r line; do
  case $line in
    *synth_file*) id=$(id_of "$line"); out=$(out_of "$line"); )BASH") +
             c.onRequest + " ;;\n  esac\ndone\n");
    if (c.staleFileFirst) writeFile(w.path("out.wav"), "an old WAV from before");
    std::string why;
    EXPECT_EQ(w.synth("text", "out.wav", &why), c.expected) << c.name;
    if (!c.expected) {
      EXPECT_FALSE(why.empty()) << c.name << ": no reason for the caller's log";
    }
    EXPECT_TRUE(w.engine->readyNow()) << c.name << ": a failed result must not stop or disable the worker";
  }
}

TEST(KokoroWorkerEngine, NoiseSplitLinesAndUnknownTypesAreIgnored) {
  Worker w(R"BASH(printf 'hello\n{}\n[1,2]\n{"type":7}\n{"type":"pong"}\nnot json {\n'
printf '{"type":"re'; sleep 0.1; printf 'ady","pid":"x"}\n'
while IFS= read -r line; do
  case $line in
    *synth_file*) id=$(id_of "$line"); out=$(out_of "$line"); wav "$out"
                  printf 'progress 50%%\n{"type":"log","id":%s}\n{"type":"res' "$id"; sleep 0.05
                  printf 'ult","id":%s,"ok":true}\n{"type":"ready"}\n' "$id" ;;
  esac
done
)BASH");
  ASSERT_TRUE(w.engine->startAndWaitReady()) << "a ready line split over two reads";
  EXPECT_TRUE(w.synth("a", "a.wav"));
  EXPECT_TRUE(w.synth("b", "b.wav")) << "a second ready line or stray output upset the engine";
}

// ---------------------------------------------------------------- mended faults

// A result line that does not carry the pending request's id, as an integer,
// never settles it: it may be the late answer to an earlier request.
TEST(KokoroWorkerEngine, AResultWithoutTheRequestsIdSettlesNothing) {
  struct Case {
    const char* name;
    const char* result;  // printf format, %s = the request's id
  };
  const Case cases[] = {
      {"no id", R"({"type":"result","ok":true}\n)"},
      {"another id", R"({"type":"result","id":9%s,"ok":true}\n)"},
      {"the id as text", R"({"type":"result","id":"%s","ok":true}\n)"},
      {"a fractional id", R"({"type":"result","id":%s.5,"ok":true}\n)"},
  };
  for (const Case& c : cases) {
    KokoroWorkerTimeouts t = Worker::patientTimeouts();
    t.result = 400ms;
    Worker w(std::string(R"BASH(ready
while IFS= read -r line; do
  case $line in
    *synth_file*) id=$(id_of "$line"); out=$(out_of "$line"); wav "$out"; printf ')BASH") +
                 c.result + "' \"$id\" ;;\n  esac\ndone\n",
             {}, t);
    std::string why;
    EXPECT_FALSE(w.synth("text", "out.wav", &why)) << c.name << ": a foreign result settled the request";
    EXPECT_NE(why.find("no result"), std::string::npos) << c.name << ": " << why;
  }
}

// A request that times out stops its worker, so the next chunk is served by
// a fresh one instead of waiting out the same time behind it (the stuck
// worker would never answer it).
TEST(KokoroWorkerEngine, ATimedOutRequestDoesNotLeaveTheNextChunkBehindAStuckWorker) {
  KokoroWorkerTimeouts t = Worker::patientTimeouts();
  t.result = 600ms;
  Worker w(firstChildThenServes("sleep 30"), {}, t);
  ASSERT_TRUE(w.engine->startAndWaitReady());
  const std::optional<pid_t> stuck = w.engine->currentPid();
  auto start = Clock::now();
  EXPECT_FALSE(w.synth("hangs", "1.wav"));
  EXPECT_GE(msSince(start), 550);

  std::string why;
  EXPECT_TRUE(w.synth("next chunk", "2.wav", &why)) << why;
  EXPECT_NE(w.engine->currentPid(), stuck) << "the next chunk went to the stuck worker";
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(ends(*stuck)) << "the stuck worker was left running";
}

// The pid a worker prints is only a number it wrote: stopping or discarding
// the engine signals the child it started (and its group), never that pid.
TEST(KokoroWorkerEngine, APidTheWorkerMerelyPrintedIsNeverSignalled) {
  platform::ChildOptions bystanderOptions;
  bystanderOptions.program = "/bin/sleep";
  bystanderOptions.args = {"30"};
  bystanderOptions.output = platform::ChildStdio::Null;
  bystanderOptions.errors = platform::ChildStdio::Null;
  platform::Child bystander(bystanderOptions);
  ASSERT_TRUE(bystander.started());
  const std::string body = R"BASH(ready "$BYSTANDER"
while IFS= read -r line; do case $line in *'"quit"'*) exit 0 ;; esac; done
)BASH";
  for (const bool discard : {false, true}) {
    Worker w(body, {{"BYSTANDER", std::to_string(bystander.pid())}});
    ASSERT_TRUE(w.engine->startAndWaitReady());
    const std::optional<pid_t> child = w.engine->currentPid();
    ASSERT_TRUE(child);
    EXPECT_NE(*child, bystander.pid());
    if (discard) {
      w.engine.reset();
    } else {
      w.engine->stop();
    }
    EXPECT_TRUE(ends(*child)) << "the worker itself was not ended";
    EXPECT_FALSE(bystander.finished()) << (discard ? "discard" : "stop") << " signalled the printed pid";
  }
  bystander.kill();
}

// A stopped worker that takes its time to exit reports its exit after a new
// worker runs; that report must not reset, fail or orphan the new one.
TEST(KokoroWorkerEngine, ALateExitOfAStoppedWorkerLeavesTheNewWorkerAlone) {
  KokoroWorkerTimeouts t = Worker::patientTimeouts();
  t.killGrace = 5s;
  Worker w(std::string(R"BASH(trap '' TERM
ready
while IFS= read -r line; do
  case $line in
    *'"quit"'*) break ;;
    *synth_file*) out=$(out_of "$line"); wav "$out"; printf '{"type":"result","id":%s,"ok":true}\n' "$(id_of "$line")" ;;
  esac
done
sleep 0.5
)BASH"),
           {}, t);
  ASSERT_TRUE(w.engine->startAndWaitReady());
  const std::optional<pid_t> old = w.engine->currentPid();
  w.engine->stop();
  ASSERT_TRUE(w.engine->startAndWaitReady());
  const std::optional<pid_t> fresh = w.engine->currentPid();
  ASSERT_TRUE(old && fresh);
  ASSERT_NE(*old, *fresh);
  ASSERT_TRUE(ends(*old)) << "the stopped worker never exited";
  EXPECT_TRUE(w.engine->readyNow()) << "the old worker's exit reset the new one";
  EXPECT_EQ(w.engine->currentPid(), fresh);
  EXPECT_TRUE(w.synth("served by the new worker", "n.wav"));
  EXPECT_EQ(w.engine->currentPid(), fresh);
}

// ---------------------------------------------------------------- failing workers

TEST(KokoroWorkerEngine, AWorkerThatDiesMidRequestFailsItAtOnceAndIsReplaced) {
  Worker w(firstChildThenServes("exit 3"));
  const auto start = Clock::now();
  std::string why;
  EXPECT_FALSE(w.synth("dies", "1.wav", &why));
  EXPECT_LT(msSince(start), 30000) << "the caller waited for the result time-out (a minute)";
  EXPECT_NE(why.find("exited"), std::string::npos) << why;
  EXPECT_TRUE(w.synth("respawned", "2.wav"));
}

TEST(KokoroWorkerEngine, AWorkerThatNeverBecomesReadyDisablesTheEngineAfterTheReadyTime) {
  KokoroWorkerTimeouts t = Worker::patientTimeouts();
  t.ready = 3s;
  Worker w("echo start >> \"$WORKER_DIR/starts\"; printf 'loading...\\n'; sleep 30\n", {}, t);
  std::atomic<bool> waiterResult{true}, waiterDone{false};
  std::thread waiter([&] {
    waiterResult = w.engine->startAndWaitReady();
    waiterDone = true;
  });
  for (int i = 0; i < 2400 && !fs::exists(w.path("starts")); ++i) std::this_thread::sleep_for(25ms);
  // Asked while the start is under way, readyNow() answers before the start
  // runs into its time-out.
  EXPECT_FALSE(w.engine->readyNow());
  EXPECT_FALSE(waiterDone) << "readyNow() waited for the worker";
  std::string why;
  EXPECT_FALSE(w.synth("meanwhile", "m.wav", &why)) << "a request made during the start-up";
  waiter.join();
  EXPECT_FALSE(waiterResult);
  EXPECT_FALSE(w.engine->currentPid()) << "the worker that never became ready was left running";

  EXPECT_FALSE(w.synth("later", "l.wav"));
  EXPECT_FALSE(w.engine->startAndWaitReady());
  EXPECT_FALSE(w.engine->currentPid()) << "a disabled engine started a child";
  EXPECT_EQ(test_support::readLines(w.path("starts")).size(), 1u) << "a disabled engine started a child";
}

TEST(KokoroWorkerEngine, AWorkerThatExitsBeforeReadyIsRetriedOnTheNextCall) {
  Worker w(R"BASH(if [ ! -e "$WORKER_DIR/spawned" ]; then : > "$WORKER_DIR/spawned"; echo 'no model' >&2; exit 1; fi
)BASH" + std::string(kServes));
  EXPECT_FALSE(w.engine->startAndWaitReady());
  EXPECT_TRUE(w.synth("second try", "s.wav")) << "an exit before ready must not disable the engine";
}

TEST(KokoroWorkerEngine, ARunnerThatCannotBeStartedDisablesTheEngine) {
  KokoroWorkerEngine engine(std::make_shared<platform::SerialQueue>("murla.test.worker.reap"),
                            platform::tempDir() + "no-such-script.py",
                            [] { return std::optional<std::string>(platform::tempDir() + "no-such-runner"); });
  std::string why;
  EXPECT_FALSE(engine.synthCombinedToFile("text", "af_heart", 1.0, platform::tempDir() + "x.wav", &why));
  EXPECT_NE(why.find("spawn failed"), std::string::npos) << why;
  EXPECT_FALSE(engine.startAndWaitReady());
  EXPECT_FALSE(engine.currentPid());
}

}  // namespace
}  // namespace murla::speech
