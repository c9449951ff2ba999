#include "speech/kokoro_worker_engine.h"

#include "core/json.h"
#include "core/log.h"
#include "core/script_resolver.h"
#include "core/text.h"
#include "narration/text/lexicon.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <semaphore>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace murla::speech {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kQuitLine = "{\"type\":\"quit\"}\n";

// One request waiting for its result.
struct Pending {
  explicit Pending(std::int64_t id) : id(id) {}
  const std::int64_t id;
  Json result;  // written on the engine's queue before `sem` is released
  // Set when the engine, not the worker, ended the request (the worker
  // exited or was stopped): the reason for the caller.
  std::string endedBecause;
  std::binary_semaphore sem{0};
  bool settled = false;  // engine's queue only
};

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string seconds(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s" : std::to_string(ms.count()) + " ms";
}

}  // namespace

struct KokoroWorkerEngine::Core {
  Core(std::shared_ptr<platform::SerialQueue> reaper, std::optional<std::string> scriptOverride,
       UvResolver uvResolver, std::map<std::string, std::string> extraEnv, Timeouts timeouts)
      : reaper(std::move(reaper)),
        scriptOverride(std::move(scriptOverride)),
        uvResolver(std::move(uvResolver)),
        extraEnv(std::move(extraEnv)),
        timeouts(timeouts),
        log(Log::shared()->child({{"class", "KokoroWorkerEngine"}})) {}

  // Stopped workers are reaped here: waiting out a worker's grace before
  // SIGKILL is a wait, not work for the shared pool.
  const std::shared_ptr<platform::SerialQueue> reaper;
  const std::optional<std::string> scriptOverride;
  const UvResolver uvResolver;
  const std::map<std::string, std::string> extraEnv;
  const Timeouts timeouts;
  const LogPtr log;
  std::weak_ptr<Core> self;
  // Admits one request at a time, across every caller.
  std::binary_semaphore submitGate{1};
  platform::SerialQueue io{"murla.kokoro.worker.io"};

  // Everything below is touched only on `io`.
  std::shared_ptr<platform::Child> proc;
  // Counts spawns; the callbacks of each child carry the count it had, so
  // that a child's events after it was stopped or replaced are recognised.
  std::uint64_t generation = 0;
  bool ready = false;
  bool disabled = false;  // for good, once set
  std::int64_t nextId = 1;
  std::int32_t workerPid = 0;  // as reported in the ready line; for the log only
  std::shared_ptr<Pending> pending;
  std::vector<std::shared_ptr<std::binary_semaphore>> readyWaiters;
  Clock::time_point readyDeadline{};
  std::string problem;  // the latest reason the worker could not serve

  void spawnLocked();
  void stopLocked(bool sendQuit, const std::string& why);
  void wakeReadyWaitersLocked();
  void failPendingLocked(const std::string& why);
  void readyTimeUpLocked(std::uint64_t gen);
  void handleLine(std::uint64_t gen, const std::string& line);
  void handleExit(std::uint64_t gen, const platform::ChildExit& exit);
};

void KokoroWorkerEngine::Core::spawnLocked() {
  std::string script;
  if (scriptOverride) {
    script = *scriptOverride;
  } else {
    try {
      script = ScriptResolver::kokoroScript();
    } catch (const ScriptResolverError&) {
      log->warn("tts_kokoro.py not found; worker disabled (per-spawn fallback)");
      disabled = true;
      problem = "tts_kokoro.py not found";
      return;
    }
  }

  const std::optional<std::string> uv = uvResolver ? uvResolver() : std::nullopt;
  platform::ChildOptions options;
  options.program = uv ? *uv : "/usr/bin/env";
  if (!uv) options.args.push_back("uv");
  options.args.insert(options.args.end(), {"run", "--script", script, "--worker"});
  options.environment["TTS_KOKORO_WORKER"] = "1";
  options.environment["TTS_PLAYER"] = "none";
  for (const auto& [name, value] : extraEnv) options.environment[name] = value;
  options.input = platform::ChildStdio::Pipe;
  options.output = platform::ChildStdio::Pipe;
  options.errors = platform::ChildStdio::Inherit;
  options.captureLimit = maxLineBytes;

  const std::uint64_t gen = generation + 1;
  const std::weak_ptr<Core> weak = self;
  options.onOutputLine = [weak, gen](std::string line) {
    if (auto core = weak.lock()) core->handleLine(gen, line);
  };
  options.onExit = [weak, gen](const platform::ChildExit& exit) {
    if (auto core = weak.lock()) core->handleExit(gen, exit);
  };
  options.callbackQueue = [weak](platform::Task task) {
    if (auto core = weak.lock()) core->io.async(std::move(task));
  };

  auto child = std::make_shared<platform::Child>(options);
  if (!child->started()) {
    log->warn("worker spawn failed; disabled (per-spawn fallback)", {{"cause", child->spawnError()}});
    disabled = true;
    problem = "spawn failed: " + child->spawnError();
    return;
  }
  generation = gen;
  proc = std::move(child);
  ready = false;
  workerPid = 0;
  log->info("kokoro worker spawned", {{"input", {{"pid", proc->pid()}}}});
  readyDeadline = Clock::now() + timeouts.ready;
}

void KokoroWorkerEngine::Core::stopLocked(bool sendQuit, const std::string& why) {
  if (proc) {
    if (sendQuit) proc->write(kQuitLine);  // a closed stdin is no matter here
    proc->closeInput();
    // The child's own group only, and only while it is unreaped; a worker
    // that ignores SIGTERM gets SIGKILL after the grace.
    proc->terminate();
    reaper->async([child = proc, grace = timeouts.killGrace] { child->terminateThenKill(grace); });
    proc.reset();
  }
  ready = false;
  workerPid = 0;
  // The stopped child's later exit is not this engine's business any more:
  // whoever waits on it is answered now.
  failPendingLocked(why);
  wakeReadyWaitersLocked();
}

void KokoroWorkerEngine::Core::wakeReadyWaitersLocked() {
  std::vector<std::shared_ptr<std::binary_semaphore>> waiters;
  waiters.swap(readyWaiters);
  for (const auto& w : waiters) w->release();
}

void KokoroWorkerEngine::Core::failPendingLocked(const std::string& why) {
  if (!pending || pending->settled) return;
  std::shared_ptr<Pending> request = std::move(pending);
  pending.reset();
  request->result = Json{{"ok", false}, {"error", why}};
  request->endedBecause = why;
  request->settled = true;
  request->sem.release();
}

void KokoroWorkerEngine::Core::readyTimeUpLocked(std::uint64_t gen) {
  if (gen != generation || !proc || ready || disabled || Clock::now() < readyDeadline) return;
  log->warn("worker ready timeout; disabling (per-spawn fallback)");
  disabled = true;
  problem = "the worker did not become ready within " + seconds(timeouts.ready);
  stopLocked(true, problem);
}

void KokoroWorkerEngine::Core::handleLine(std::uint64_t gen, const std::string& line) {
  if (gen != generation || !proc) return;  // a child stopped or replaced since
  const std::optional<Json> object = json::parseObject(line);
  if (!object) return;
  const std::optional<std::string> type = json::getString(*object, "type");
  if (!type) return;

  if (*type == "ready") {
    if (ready) return;
    ready = true;
    const std::optional<long long> pid = json::getInteger(*object, "pid");
    if (pid && *pid > 0 && *pid <= std::numeric_limits<std::int32_t>::max())
      workerPid = static_cast<std::int32_t>(*pid);
    log->info("kokoro worker ready", {{"input", {{"pid", pid.value_or(-1)}}}});
    wakeReadyWaitersLocked();
  } else if (*type == "result") {
    if (!pending || pending->settled) return;
    // Only the answer to this very request settles it: a result without an
    // id could be the late answer to one that timed out.
    const std::optional<long long> id = json::getInteger(*object, "id");
    if (!id || *id != pending->id) return;
    std::shared_ptr<Pending> request = std::move(pending);
    pending.reset();
    request->result = *object;
    request->settled = true;
    request->sem.release();
  }
}

void KokoroWorkerEngine::Core::handleExit(std::uint64_t gen, const platform::ChildExit& exit) {
  const int status = exit.exited ? exit.code : exit.signal;
  if (gen != generation || !proc) {
    log->debug("stopped kokoro worker exited", {{"input", {{"status", status}}}});
    return;
  }
  const bool wasReady = ready;
  ready = false;
  proc.reset();
  workerPid = 0;
  problem = std::string("the worker exited (") + (exit.exited ? "status " : "signal ") + std::to_string(status) + ")";
  failPendingLocked(problem);
  wakeReadyWaitersLocked();
  log->warn("kokoro worker exited", {{"input", {{"status", status}, {"wasReady", wasReady}}}});
}

// ---------------------------------------------------------------------------

KokoroWorkerEngine::KokoroWorkerEngine(std::shared_ptr<platform::SerialQueue> reaper,
                                       std::optional<std::string> scriptOverride, UvResolver uvResolver,
                                       std::map<std::string, std::string> extraEnv, Timeouts timeouts)
    : core_(std::make_shared<Core>(std::move(reaper), std::move(scriptOverride), std::move(uvResolver),
                                   std::move(extraEnv), timeouts)) {
  if (!core_->reaper) throw std::invalid_argument("the worker's reaper queue is not set");
  core_->self = core_;
}

KokoroWorkerEngine::~KokoroWorkerEngine() {
  Core& c = *core_;
  c.io.sync([&] { c.stopLocked(false, "the engine was discarded"); });
}

const KokoroWorkerEngine::Timeouts& KokoroWorkerEngine::timeouts() const { return core_->timeouts; }

bool KokoroWorkerEngine::startAndWaitReady() {
  Core& c = *core_;
  std::shared_ptr<std::binary_semaphore> waiter;
  Clock::time_point deadline;
  std::uint64_t gen = 0;
  c.io.sync([&] {
    if (c.disabled || c.ready) return;
    if (!c.proc) c.spawnLocked();
    if (c.disabled || !c.proc || c.ready) return;
    waiter = std::make_shared<std::binary_semaphore>(0);
    c.readyWaiters.push_back(waiter);
    deadline = c.readyDeadline;
    gen = c.generation;
  });
  // Woken by the ready line, the child's exit or a stop; the waiter whose
  // deadline passes first gives up on the worker.
  while (waiter && !waiter->try_acquire_until(deadline)) {
    if (Clock::now() >= deadline) {
      c.io.sync([&] { c.readyTimeUpLocked(gen); });
      break;
    }
  }
  return readyNow();
}

bool KokoroWorkerEngine::readyNow() const {
  Core& c = *core_;
  bool now = false;
  c.io.sync([&] { now = c.ready && !c.disabled; });
  return now;
}

std::optional<pid_t> KokoroWorkerEngine::currentPid() const {
  Core& c = *core_;
  std::optional<pid_t> pid;
  c.io.sync([&] {
    if (c.proc) pid = c.proc->pid();
  });
  return pid;
}

void KokoroWorkerEngine::stop() {
  Core& c = *core_;
  c.io.sync([&] { c.stopLocked(true, "the worker was stopped"); });
}

namespace {

// Hands the worker one request to speak `spoken` into `outPath`; null with
// why not when the worker cannot take it. `gen` is the worker it went to.
std::shared_ptr<Pending> submitFileRequest(KokoroWorkerEngine::Core& c, const std::string& spoken,
                                           const std::string& voice, double speed, const std::string& outPath,
                                           std::uint64_t* gen, std::string* problem) {
  std::shared_ptr<Pending> request;
  c.io.sync([&] {
    if (!c.ready || c.disabled || !c.proc || c.pending) {
      *problem = c.problem.empty() ? "the worker is not ready" : c.problem;
      return;
    }
    const std::int64_t id = c.nextId++;
    const Json object = {{"type", "synth_file"}, {"id", id},       {"text", spoken},
                         {"voice", voice},       {"speed", text::shortestDecimal(speed)}, {"outWav", outPath}};
    std::optional<std::string> line = json::compact(object);
    if (!line) {
      *problem = "the request could not be written as JSON";
      return;
    }
    line->push_back('\n');
    auto p = std::make_shared<Pending>(id);
    c.pending = p;
    if (!c.proc->write(*line)) {
      c.pending.reset();
      *problem = "the worker's stdin is closed";
      c.log->warn("worker stdin write failed; falling back", {{"cause", *problem}});
      return;
    }
    request = std::move(p);
    *gen = c.generation;
  });
  return request;
}

// Waits for the answer to `request` up to the result time; false with why
// not when none came. A worker that let it go unanswered is stopped.
bool awaitAnswer(KokoroWorkerEngine::Core& c, const std::shared_ptr<Pending>& request, std::uint64_t gen,
                 std::string* problem) {
  if (request->sem.try_acquire_for(c.timeouts.result)) return true;
  bool settledMeanwhile = false;
  c.io.sync([&] {
    if (request->settled) {  // answered just as the wait ended
      settledMeanwhile = true;
      return;
    }
    if (c.pending == request) c.pending.reset();
    c.log->warn("worker synth timed out; falling back", {{"input", {{"id", request->id}}}});
    *problem = "no result within " + seconds(c.timeouts.result);
    // A worker that let one request go unanswered is likely stuck: the next
    // chunk gets a fresh one instead of waiting out the same time.
    if (gen == c.generation && c.proc) {
      c.log->info("stopping unresponsive kokoro worker", {{"input", {{"pid", c.proc->pid()}}}});
      c.stopLocked(true, *problem);
    }
  });
  return settledMeanwhile;
}

}  // namespace

bool KokoroWorkerEngine::synthCombinedToFile(const std::string& text, const std::string& voice, double speed,
                                             const std::string& outPath, std::string* whyNot) {
  Core& c = *core_;
  auto fail = [whyNot](std::string why) {
    if (whyNot) *whyNot = std::move(why);
    return false;
  };
  auto latestProblem = [&c] {
    std::string why;
    c.io.sync([&] { why = c.problem.empty() ? "the worker is not ready" : c.problem; });
    return why;
  };
  if (!startAndWaitReady()) return fail(latestProblem());

  c.submitGate.acquire();
  struct GateRelease {
    std::binary_semaphore& gate;
    ~GateRelease() { gate.release(); }
  } release{c.submitGate};

  const std::string spoken = Lexicon::applyToSynthText(text);
  // Whatever is at the path now must not pass for this request's WAV.
  ::unlink(outPath.c_str());

  std::uint64_t gen = 0;
  std::string problem;
  const std::shared_ptr<Pending> request = submitFileRequest(c, spoken, voice, speed, outPath, &gen, &problem);
  if (!request) return fail(problem);
  if (!awaitAnswer(c, request, gen, &problem)) return fail(problem);

  if (!request->endedBecause.empty()) return fail(request->endedBecause);
  const Json& result = request->result;
  if (json::getBool(result, "ok") != std::optional<bool>(true)) {
    const std::optional<std::string> error = json::getString(result, "error");
    return fail("the worker answered ok false" + (error ? ": " + *error : std::string()));
  }
  if (!isRegularFile(outPath)) return fail("the worker reported success but left no WAV");
  return true;
}

}  // namespace murla::speech
