#include "app/coordinator/state_file.h"

#include "core/files.h"
#include "core/json.h"
#include "platform/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace murla::app {

namespace {

using Clock = std::chrono::steady_clock;

platform::Millis millis(double seconds) { return platform::Millis(static_cast<long long>(seconds * 1000)); }

// The marks file holds a few marks per attached session; anything larger is
// not one of ours.
constexpr std::size_t kMaxMarksBytes = std::size_t{4} << 20;

}  // namespace

struct StateFile::Writer {
  struct Pending {
    std::uint64_t seq;
    Change change;
  };

  explicit Writer(std::shared_ptr<StateStore> s)
      : store(std::move(s)), log(Log::shared()->child({{"class", "StateFile"}})) {}

  const std::shared_ptr<StateStore> store;
  const LogPtr log;
  platform::SerialQueue* queue = nullptr;  // the StateFile's; cleared (under the mutex) before it goes

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Pending> pending;
  std::uint64_t nextSeq = 1;
  std::uint64_t writtenUpTo = 0;
  // Written, and the marks file made to follow the write: what a flush
  // waits for, so that a quit that returns from one leaves no marks behind
  // that the file has already taken.
  std::uint64_t settledUpTo = 0;
  // Attempts begun, and the last of them that the file did not take for
  // another reason than a busy lock.
  std::uint64_t attempts = 0;
  std::uint64_t lastRefusedAttempt = 0;
  bool scheduled = false;
  // The model: built from `modelBase` at `modelGeneration`.
  std::uint64_t generation = 0;
  std::shared_ptr<const Json> modelBase;
  std::uint64_t modelGeneration = 0;
  std::uint64_t modelWrittenUpTo = 0;  // writtenUpTo when it was made
  std::uint64_t modelSeq = 0;          // the last change it holds
  std::optional<StateReading> model;
  // A spell of attempts that did not write, for the log.
  std::optional<Clock::time_point> busySince;
  bool saidRefused = false;
  bool saidWriteFailed = false;
  // Why the lock could not be taken, as last said in this spell (its file
  // could not be made); empty: none said.
  std::string saidLockCause;

  // The marks file: empty, none. Its reads and writes are serialised by
  // `recordMutex` (taken before `mutex`, never after), so the file always
  // shows the waiting marks of the last look.
  std::string marksPath;
  std::mutex recordMutex;
  bool recordTaken = false;   // the last run's file was read (nothing is written before)
  bool recordStands = false;  // a file is there, ours or the last run's
  Json recordShown;           // the marks it holds, when ours
  bool saidRecordFailed = false;

  // Takes up what the last run kept: each mark waits as a change of its
  // own, shown in the model, unless a mark of this run already waits for
  // that entry and key. The queue's first task.
  void takeUp(const std::shared_ptr<Writer>& self) {
    if (marksPath.empty()) return;
    std::lock_guard record(recordMutex);
    recordTaken = true;
    auto bytes = files::readRegular(marksPath, kMaxMarksBytes);
    if (!bytes) {
      if (bytes.code() != ENOENT)
        log->warn("reading marks of the last run cannot be read; not taken up",
                  {{"input", {{"path", marksPath}}}, {"cause", bytes.message()}});
      return;
    }
    // Whatever it holds goes once the state file took what can be taken.
    recordStands = true;
    const auto parsed = json::parseObject(*bytes);
    const Json* marks = parsed ? json::getArray(*parsed, "marks") : nullptr;
    if (!marks) {
      log->warn("reading marks of the last run are not readable; not taken up", {{"input", {{"path", marksPath}}}});
      return;
    }
    std::size_t taken = 0;
    std::unique_lock lock(mutex);
    for (const Json& mark : *marks) {
      const auto id = mark.is_object() ? json::getString(mark, "id") : std::nullopt;
      const auto key = mark.is_object() ? json::getString(mark, "key") : std::nullopt;
      if (!id || id->empty() || (key != "offset" && key != "resume") || !mark.contains("value")) continue;
      const Json& value = mark["value"];
      if (*key == "offset" ? !value.is_number_integer() : !value.is_object()) continue;
      Change change;
      change.kind = "kept marks";
      change.key = *key + "\n" + *id;
      if (std::any_of(pending.begin(), pending.end(), [&](const Pending& p) { return p.change.key == change.key; }))
        continue;
      change.apply = [id = *id, key = *key, value, owner = mark.value("owner", Json())](Json& obj) {
        SessionRules::setMark(obj, id, key, value, &owner);
      };
      change.kept = std::make_shared<const Json>(mark);
      pending.push_back({nextSeq++, std::move(change)});
      ++taken;
    }
    ++generation;
    schedule(self);
    lock.unlock();
    log->info("reading marks the state file had not taken before the last stop taken up",
              {{"input", {{"marks", taken}, {"path", marksPath}}}});
  }

  // Makes the marks file show the marks waiting now: written when marks
  // wait after an attempt that did not write them (or at the quit), made
  // anew or removed after one that did. `afterWrite`: the file took what
  // the attempt held, so nothing is written unless a file stands.
  void syncRecord(bool afterWrite) {
    if (marksPath.empty()) return;
    std::lock_guard record(recordMutex);
    if (!recordTaken || (afterWrite && !recordStands)) return;
    Json marks = Json::array();
    {
      std::lock_guard lock(mutex);
      for (const auto& p : pending)
        if (p.change.kept) marks.push_back(*p.change.kept);
    }
    if (marks.empty()) {
      if (recordStands) ::unlink(marksPath.c_str());
      recordStands = false;
      recordShown = Json();
      return;
    }
    if (recordStands && marks == recordShown) return;
    // Replaced whole by a rename, which a stop of the process cannot cut;
    // not synced to the disk: the quit's short bound is for the state file.
    files::WriteOptions options;
    options.sync = files::Sync::None;
    const Status written = files::writeAtomically(marksPath, Json{{"marks", marks}}.dump(), options);
    if (!written) {
      if (!saidRecordFailed)
        log->warn("reading marks could not be kept for the next start",
                  {{"input", {{"path", marksPath}, {"marks", marks.size()}}}, {"cause", written.message()}});
      saidRecordFailed = true;
      return;
    }
    saidRecordFailed = false;
    recordStands = true;
    recordShown = std::move(marks);
  }

  // The kinds of the changes waiting, for the log; the mutex held.
  Json kinds() const {
    std::map<std::string, int> counts;
    for (const auto& p : pending) ++counts[p.change.kind];
    Json out = Json::object();
    for (const auto& [kind, n] : counts) out[kind] = n;
    return out;
  }

  // Queues an attempt, unless one is queued already; the mutex held.
  void schedule(const std::shared_ptr<Writer>& self, double after = 0) {
    if (scheduled || !queue || pending.empty()) return;
    scheduled = true;
    auto task = [self] { self->attempt(self); };
    if (after > 0) queue->asyncAfter(millis(after), std::move(task));
    else queue->async(std::move(task));
  }

  // One try at writing every change waiting, in order, under the lock.
  void attempt(const std::shared_ptr<Writer>& self) {
    std::vector<Pending> batch;
    std::uint64_t number = 0;
    {
      std::lock_guard lock(mutex);
      scheduled = false;
      if (pending.empty()) return;
      batch.assign(pending.begin(), pending.end());
      number = ++attempts;
    }
    // The lock lives beside the file: without its folder (a first run before
    // any agent made it) the lock could never be taken.
    store->makeFolder();
    std::string cause;
    const auto outcome = store->apply(
        [&](Json& obj) {
          for (const auto& p : batch) {
            try {
              p.change.apply(obj);
            } catch (const std::exception& e) {
              // Only this change is lost; the ones around it are written.
              log->error("state change threw; left out", ErrorInfo(e), {{"input", {{"kind", p.change.kind}}}});
            }
          }
        },
        kLockSlice, cause);
    std::unique_lock lock(mutex);
    if (outcome == StateStore::Outcome::written) {
      while (!pending.empty() && pending.front().seq <= batch.back().seq) pending.pop_front();
      writtenUpTo = batch.back().seq;
      ++generation;
      if (busySince) {
        const double held = std::chrono::duration<double>(Clock::now() - *busySince).count();
        log->info("state changes written once the file took them",
                  {{"result", {{"changes", batch.size()}, {"waitedMs", std::llround(held * 1000)}}}});
      }
      busySince.reset();
      saidRefused = false;
      saidWriteFailed = false;
      saidLockCause.clear();
      schedule(self);
      lock.unlock();
      syncRecord(true);
      lock.lock();
      settledUpTo = std::max(settledUpTo, batch.back().seq);
      lock.unlock();
      changed.notify_all();
      for (const auto& p : batch)
        if (p.change.written) p.change.written();
      return;
    }
    const bool firstOfSpell = !busySince;
    if (firstOfSpell) busySince = Clock::now();
    if (outcome == StateStore::Outcome::lockBusy) {
      // Held by another program (or another writer of ours), or its file
      // cannot be made: kept, and tried again at once; each try waits a
      // slice for the lock.
      if (!cause.empty()) {
        if (cause != saidLockCause)
          log->warn("state lock cannot be taken; changes kept until it can",
                    {{"input", {{"changes", pending.size()}, {"kinds", kinds()}}}, {"cause", cause}});
        saidLockCause = cause;
      } else if (firstOfSpell) {
        log->info("state lock busy; changes kept until it is free",
                  {{"input", {{"changes", pending.size()}, {"kinds", kinds()}}}});
      }
      schedule(self);
      lock.unlock();
      syncRecord(false);
      return;
    }
    // Kept for the file to take once it can. A failed write (a full disk)
    // fails again at each retry: said once per spell, as the rest is; the
    // store said any other cause itself.
    lastRefusedAttempt = number;
    if (!cause.empty() && !saidWriteFailed) {
      saidWriteFailed = true;
      log->warn("state write failed", {{"input", {{"changes", pending.size()}}}, {"cause", cause}});
    }
    if (!saidRefused) {
      saidRefused = true;
      log->warn("state file did not take the changes; kept and tried again",
                {{"input", {{"changes", pending.size()}, {"kinds", kinds()}, {"retryMs", std::llround(kRetryAfter * 1000)}}}});
    }
    schedule(self, kRetryAfter);
    lock.unlock();
    changed.notify_all();
    syncRecord(false);
  }
};

StateFile::StateFile(std::shared_ptr<StateStore> store, std::string marksPath)
    : store_(std::move(store)),
      queue_(std::make_unique<platform::SerialQueue>("murla.state-writes")),
      writer_(std::make_shared<Writer>(store_)) {
  MURLA_ASSERT_MAIN_THREAD();
  writer_->queue = queue_.get();
  writer_->marksPath = std::move(marksPath);
  // First on the queue: before any write, and before the sessions' entries
  // are read to resume them.
  if (!writer_->marksPath.empty()) queue_->async([self = writer_] { self->takeUp(self); });
}

std::string StateFile::marksPathFor(const std::string& statePath) { return statePath + ".marks"; }

StateFile::~StateFile() {
  {
    std::lock_guard lock(writer_->mutex);
    // One last attempt at what waits (a retry due later would be dropped);
    // nothing is queued after it.
    if (!writer_->pending.empty()) queue_->async([self = writer_] { self->attempt(self); });
    writer_->queue = nullptr;
  }
  queue_.reset();
}

std::optional<StateReading> StateFile::fileReading(std::uint64_t written) const {
  if (!platform::isMainThread()) return store_->reading();
  const std::uint64_t turn = platform::beatTurn();
  // The ticks of one beat turn (the state tick, every attached session's
  // poll) share one look at the file; a write of ours since then is looked
  // at again, and another program's change is seen next turn.
  if (turn != 0 && turnReading_ && turnReading_->turn == turn && turnReading_->writtenUpTo == written)
    return turnReading_->reading;
  auto reading = store_->reading();
  if (turn != 0) turnReading_ = TurnReading{turn, written, reading};
  else turnReading_.reset();
  return reading;
}

std::optional<StateTick> StateFile::read() const {
  auto& w = *writer_;
  std::optional<StateReading> base;
  std::unique_lock lock(w.mutex);
  for (;;) {
    const std::uint64_t written = w.writtenUpTo;
    lock.unlock();
    base = fileReading(written);
    lock.lock();
    // A write that landed meanwhile took its changes off the list: the
    // reading may have been made before they reached the file, and would
    // then hold them nowhere. Read again.
    if (w.writtenUpTo == written) break;
  }
  bool modelChanges = false;
  for (const auto& p : w.pending) modelChanges = modelChanges || p.change.model;
  if (!modelChanges) return base;
  const std::shared_ptr<const Json> baseObj = base ? base->obj : nullptr;
  if (w.model && w.modelBase == baseObj && w.modelGeneration == w.generation) return w.model;
  // Changes only added since the model was made (none written, the file
  // unchanged): those are applied to it, not every change again.
  const bool added = w.model && w.modelBase == baseObj && w.modelWrittenUpTo == w.writtenUpTo;
  Json obj = added ? *w.model->obj : baseObj ? *baseObj : Json::object();
  for (const auto& p : w.pending) {
    if (!p.change.model || (added && p.seq <= w.modelSeq)) continue;
    try {
      p.change.apply(obj);
    } catch (const std::exception&) {
      // Said by the writer when it applies it.
    }
  }
  StateReading made;
  made.state = ServiceState::from(obj);
  made.obj = std::make_shared<const Json>(std::move(obj));
  w.model = std::move(made);
  w.modelBase = baseObj;
  w.modelGeneration = w.generation;
  w.modelWrittenUpTo = w.writtenUpTo;
  w.modelSeq = w.pending.back().seq;
  return w.model;
}

ServiceState StateFile::state() const {
  auto now = read();
  return now ? now->state : ServiceState();
}

namespace {

class WeakModel final : public ports::StateModel {
 public:
  explicit WeakModel(const std::shared_ptr<StateFile>& file) : file_(file) {}
  ServiceState state() const override {
    auto file = file_.lock();
    return file ? file->state() : ServiceState();
  }
  void set(const StateChange& keys) override {
    if (auto file = file_.lock()) file->set(keys);
  }

 private:
  std::weak_ptr<StateFile> file_;
};

}  // namespace

std::shared_ptr<ports::StateModel> StateFile::heldWeakly(const std::shared_ptr<StateFile>& file) {
  return std::make_shared<WeakModel>(file);
}

SessionLists StateFile::sessions(const StateTick* tick) const {
  MURLA_ASSERT_MAIN_THREAD();
  if (tick) return SessionRules::readSessions(*tick->obj);
  auto fresh = read();
  return fresh ? SessionRules::readSessions(*fresh->obj) : SessionLists{};
}

void StateFile::change(Change change) {
  std::lock_guard lock(writer_->mutex);
  auto& w = *writer_;
  if (!change.key.empty()) {
    const auto spent = std::remove_if(w.pending.begin(), w.pending.end(),
                                      [&](const Writer::Pending& p) { return p.change.key == change.key; });
    // The model holds what is dropped: it is made anew.
    if (std::any_of(spent, w.pending.end(), [](const Writer::Pending& p) { return p.change.model; })) w.model.reset();
    w.pending.erase(spent, w.pending.end());
  }
  writer_->pending.push_back({writer_->nextSeq++, std::move(change)});
  ++writer_->generation;
  writer_->schedule(writer_);
}

void StateFile::change(const char* kind, ServiceState::Mutation apply, bool model) {
  Change made;
  made.kind = kind;
  made.apply = std::move(apply);
  made.model = model;
  change(std::move(made));
}

void StateFile::set(const StateChange& keys) {
  change("set", [keys](Json& obj) { keys.applyTo(obj); });
}

void StateFile::addEntry(Json entry) {
  change("add entry", [entry = std::move(entry)](Json& obj) { SessionRules::appendEntry(obj, entry); });
}

void StateFile::removeEntries(std::set<std::string> ids) {
  change("remove entries", [ids = std::move(ids)](Json& obj) { SessionRules::removeSessions(obj, ids); });
}

void StateFile::setMark(const std::string& id, const std::string& key, Json value, Json owner) {
  Change made;
  made.kind = "offsets";
  made.model = false;
  made.key = key + "\n" + id;
  made.kept = std::make_shared<const Json>(Json{{"id", id}, {"key", key}, {"value", value}, {"owner", std::move(owner)}});
  made.apply = [id, key, value = std::move(value)](Json& obj) { SessionRules::setMark(obj, id, key, value); };
  change(std::move(made));
}

std::size_t StateFile::pendingCount() const {
  std::lock_guard lock(writer_->mutex);
  return writer_->pending.size();
}

bool StateFile::flush(double bound) {
  MURLA_ASSERT_MAIN_THREAD();
  auto& w = *writer_;
  std::unique_lock lock(w.mutex);
  // With nothing waiting, a write may still be making the marks file follow.
  const std::uint64_t target = w.pending.empty() ? w.writtenUpTo : w.pending.back().seq;
  if (w.settledUpTo >= target) return true;
  const std::uint64_t begun = w.attempts;
  // Now, not after a retry's pause.
  if (w.queue && !w.pending.empty()) {
    w.queue->async([self = writer_] { self->attempt(self); });
  }
  w.changed.wait_for(lock, std::chrono::duration<double>(bound),
                     [&] { return w.settledUpTo >= target || w.lastRefusedAttempt > begun; });
  return w.settledUpTo >= target;
}

void StateFile::flushAtExit() {
  if (flush(kExitBound)) return;
  // What the file did not take of the marks is there for the next start.
  writer_->syncRecord(false);
  std::lock_guard lock(writer_->mutex);
  writer_->log->warn("state changes not written at exit",
                     {{"result", {{"changes", writer_->pending.size()}, {"kinds", writer_->kinds()}}},
                      {"input", {{"boundMs", std::llround(kExitBound * 1000)}}}});
}

void StateFile::onWriteQueue(std::function<void()> task) { queue_->async(std::move(task)); }

void StateFile::useOnWriteQueue(std::function<void(StateFile&)> task) {
  // The queue is this object's, and its end runs what is queued first: the
  // task never outlives it.
  queue_->async([this, task = std::move(task)] { task(*this); });
}

}  // namespace murla::app
