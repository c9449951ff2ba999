#include "app/coordinator/attached_sessions.h"

#include "core/clock.h"
#include "core/json.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_queue.h"
#include "playback/ring_cache.h"
#include "search/session_index.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace murla::app {

struct AttachedSessions::Roster {
  std::mutex mutex;
  // Attach order, each entry beside its id: every tailer's poll sets its
  // offset here, so finding it costs no copy of every other entry's id.
  std::vector<std::pair<std::string, Json>> entries;

  // A session attached again (its entry gone from the file meanwhile) keeps
  // one entry here.
  void put(Json entry) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string id = json::getString(entry, "id").value_or("");
    for (auto& [entryId, e] : entries)
      if (entryId == id) {
        e = std::move(entry);
        return;
      }
    entries.emplace_back(std::move(id), std::move(entry));
  }
  void erase(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(entries, [&](const auto& e) { return e.first == id; });
  }
  // Sets the entry's key; what names the entry (its transcript and attach
  // time) is given back for the mark.
  Json set(const std::string& id, const char* key, const Json& value) {
    std::lock_guard<std::mutex> lock(mutex);
    Json owner = {{"transcript", nullptr}, {"attachedAt", nullptr}};
    for (auto& [entryId, e] : entries) {
      if (entryId != id) continue;
      const auto now = e.find(key);
      if (now == e.end() || *now != value) e[key] = value;
      for (auto& [k, v] : owner.items()) v = e.value(k, Json());
    }
    return owner;
  }
  void fill(Json& fresh) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& e : entries) SessionRules::appendEntry(fresh, e.second);
  }
};

// What each session's entry is to hold: its "offset" and its resume point,
// each written when it differs from what was written last.
// The reading marks last handed to the state file's writer, per session.
struct AttachedSessions::OffsetBook {
  struct Marks {
    std::optional<Json> offset;
    std::optional<Json> resume;
  };
  std::mutex mutex;
  std::map<std::string, Marks> handed;
};

// The history ring's copies of one session's chunks, each made on the
// narration queue as its chunk is made: a chunk of half a minute of speech
// (the longest cut, as every chunk of a huge reply is) is megabytes, which the
// main queue would otherwise copy as the chunk arrives. A chunk is recorded
// into the history, with its copy, once it starts playing: the history's
// "previous" is a message heard, of the session heard.
class AttachedSessions::RingCopies {
 public:
  explicit RingCopies(std::shared_ptr<RingCacheProvider> ring) : ring_(std::move(ring)) {}
  RingCopies(const RingCopies&) = delete;
  RingCopies& operator=(const RingCopies&) = delete;
  // What no chunk came for (its task was dropped), or what never played,
  // goes with the session.
  ~RingCopies() {
    for (const auto& [url, copy] : made_) ::unlink(copy.c_str());
  }

  // Narration queue.
  void make(const AudioChunk& chunk) {
    auto copy = ring_->prepareCopy(chunk.url);
    if (!copy) return;  // the history copies it itself, as it would have
    std::lock_guard lock(mutex_);
    made_[chunk.url] = std::move(*copy);
  }
  // Main queue: the copy made for the chunk, now the caller's.
  std::optional<std::string> take(const std::string& url) {
    std::lock_guard lock(mutex_);
    const auto it = made_.find(url);
    if (it == made_.end()) return std::nullopt;
    std::string copy = std::move(it->second);
    made_.erase(it);
    return copy;
  }
  // Main queue: the chunk goes to the player; it is recorded when it starts.
  void expect(const AudioChunk& chunk) { expected_[chunk.url] = chunk; }
  // Main queue: the chunk at `url` started (or left the player without
  // starting): the chunk, with its copy, when it is still to be recorded.
  std::optional<std::pair<AudioChunk, std::optional<std::string>>> takeRecord(const std::string& url) {
    const auto it = expected_.find(url);
    if (it == expected_.end()) return std::nullopt;
    std::pair<AudioChunk, std::optional<std::string>> record{std::move(it->second), take(url)};
    expected_.erase(it);
    return record;
  }

 private:
  const std::shared_ptr<RingCacheProvider> ring_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> made_;  // chunk file → its copy
  std::unordered_map<std::string, AudioChunk> expected_;  // main queue only
};

namespace {

// Tells the sessions which chunks the player is done with: played to their
// end, skipped, cleared, or dropped unplayed. A chunk counts once it ends,
// not when it begins: one a quit cuts off (the queue reports nothing then)
// is spoken again by the next run.
class HeardListener : public PlaybackListener {
 public:
  explicit HeardListener(std::weak_ptr<AttachedSessions> sessions) : sessions_(std::move(sessions)) {}
  void chunkStarted(const PlaybackStatus& status) override {
    if (auto sessions = sessions_.lock(); sessions && status.chunk) sessions->chunkStarted(*status.chunk);
  }
  void chunkEnded(const AudioChunk& chunk, bool, const PlaybackStatus&) override { left(chunk); }
  void chunkDropped(const AudioChunk& chunk) override { left(chunk); }

 private:
  void left(const AudioChunk& chunk) {
    if (auto sessions = sessions_.lock()) sessions->chunkLeftQueue(chunk);
  }
  std::weak_ptr<AttachedSessions> sessions_;
};

}  // namespace

std::shared_ptr<AttachedSessions> AttachedSessions::create(Deps deps) {
  auto made = std::shared_ptr<AttachedSessions>(new AttachedSessions(std::move(deps)));
  if (made->deps_.queue) made->deps_.queue->addListener(std::make_shared<HeardListener>(made));
  return made;
}

namespace {

// Tells the backlog how many chunks the audio queue holds whenever that
// may have changed.
class BacklogListener : public PlaybackListener {
 public:
  BacklogListener(std::weak_ptr<AudioQueue> queue, std::shared_ptr<PlaybackBacklog> backlog)
      : queue_(std::move(queue)), backlog_(std::move(backlog)) {}
  void chunkStarted(const PlaybackStatus&) override { update(); }
  void chunkEnded(const AudioChunk&, bool, const PlaybackStatus&) override { update(); }
  void stateReported(PlaybackState, const PlaybackStatus&) override { update(); }

 private:
  void update() {
    if (auto queue = queue_.lock()) backlog_->setQueued(queue->queuedCount());
  }
  std::weak_ptr<AudioQueue> queue_;
  std::shared_ptr<PlaybackBacklog> backlog_;
};

}  // namespace

AttachedSessions::AttachedSessions(Deps deps)
    : deps_(std::move(deps)),
      offsets_(std::make_shared<OffsetBook>()),
      backlog_(deps_.backlog),
      roster_(std::make_shared<Roster>()),
      log_(Log::shared()->child({{"class", "AppCoordinator"}})) {
  MURLA_ASSERT_MAIN_THREAD();
  if (deps_.queue) deps_.queue->addListener(std::make_shared<BacklogListener>(deps_.queue, backlog_));
  std::weak_ptr<Roster> roster = roster_;
  resetFillerToken_ = ServiceState::setResetFiller([roster](Json& fresh) {
    if (auto r = roster.lock()) r->fill(fresh);
  });
}

AttachedSessions::~AttachedSessions() {
  ServiceState::clearResetFiller(resetFillerToken_);
  for (auto& [id, session] : tailers_) session->stop();
}

void AttachedSessions::attach(const std::string& id, const std::string& cwd) {
  attachLocal(id, cwd, "", std::string(transcripts::kDefaultAgentId), "", "");
}

void AttachedSessions::attachLocal(const std::string& id, const std::string& cwd, const std::string& transcript,
                                   const std::string& source, const std::string& branch, const std::string& title) {
  MURLA_ASSERT_MAIN_THREAD();
  const auto log = log_->child({{"method", "attachSessionLocal"}});
  const AttachRequest request{id, cwd, transcript, source, branch, title};
  auto checked = SessionRules::checkAttach(request, platform::homeDir());
  if (auto* refusal = std::get_if<AttachRefusal>(&checked)) {
    if (refusal->input) log->warn(refusal->message, {{"input", *refusal->input}});
    else log->warn(refusal->message);
    return;
  }
  const AttachPlan plan = std::get<AttachPlan>(checked);
  const std::int64_t now = clock::nowMillis();
  const bool followed = tailers_.count(id) > 0;
  // Decided on the model (the file with the changes still waiting applied),
  // so a detach or attach not written yet counts; the writer adds the entry
  // only if the file does not list the id by then.
  std::optional<Json> listed;
  if (const auto model = deps_.stateFile->read()) listed = SessionRules::entryOf(*model->obj, id);
  const bool newAttach = !listed;
  // Listed already (by an earlier run, or another program) but followed by
  // nothing: the attach starts its narration, from where the entry says it
  // stopped when it names this transcript.
  const bool resumes = listed && !followed;
  const Json entry = SessionRules::sessionEntry(request, plan, now);
  if (newAttach) deps_.stateFile->addEntry(entry);
  Json result = {{"newAttach", newAttach}};
  if (resumes) result["resumes"] = true;
  log->info("attach", {{"input", {{"sessionId", SessionRules::shortId(id)}, {"source", plan.source}, {"offset", plan.size}}},
                       {"result", result}});
  const bool refused = deps_.stateFile->refused();
  if (!refused) saidUnlisted_ = false;
  if (newAttach && refused && !saidUnlisted_) {
    // Said once while the file stays refused, not at every attach.
    saidUnlisted_ = true;
    log->warn("state file refused; attached sessions are narrated but not remembered after a restart",
              {{"input", {{"cause", deps_.stateFile->refusalCause()}}}});
  }
  deps_.menu->refresh();
  if (!newAttach && !resumes) return;

  std::optional<transcripts::ResumePoint> resume;
  if (resumes && json::getString(*listed, "transcript") == plan.transcript) {
    if (const Json* point = json::getObject(*listed, SessionRules::kResumeKey))
      resume = transcripts::ResumePoint::fromJson(*point);
  }
  prepareForNarration(id, plan);
  // In the roster before the narration starts: its first report lands there.
  roster_->put(resumes ? *listed : entry);
  startNativeTailer(id, plan.source, plan.transcript, plan.size, resume);
  if (!tailers_.count(id)) roster_->erase(id);
  deps_.menu->refresh();
}

namespace {

// The branch the session index records for a transcript (the panel's rows
// carry it): the same summary, read here for one file. Empty when the agent
// records none.
std::string recordedBranch(const std::string& transcript, const std::string& source) {
  const auto history = transcripts::historySourceFromId(source);
  const transcripts::SessionRoot* root = history ? transcripts::findSessionRoot(*history) : nullptr;
  if (!root) return {};
  const auto record = search::SessionIndex::summarizer()(transcript, *root);
  return record ? record->gitBranch : std::string();
}

}  // namespace

void AttachedSessions::attachFindingBranch(const transcripts::SessionAddress& s) {
  MURLA_ASSERT_MAIN_THREAD();
  const AttachRequest request{s.id, s.cwd, s.transcript, s.source, s.branch, s.title};
  const auto checked = SessionRules::checkAttach(request, platform::homeDir());
  const auto* plan = std::get_if<AttachPlan>(&checked);
  // A refusal is said by the attach itself.
  if (!s.branch.empty() || !plan) {
    attachLocal(s.id, s.cwd, s.transcript, s.source, s.branch, s.title);
    return;
  }
  // The transcript's head is read off the main queue, on the state file's
  // writer's queue (a short read, between its attempts).
  std::weak_ptr<AttachedSessions> weak = weak_from_this();
  deps_.stateFile->onWriteQueue([weak, s, transcript = plan->transcript, source = plan->source] {
    std::string branch = recordedBranch(transcript, source);
    platform::postMain([weak, s, branch = std::move(branch)] {
      if (auto self = weak.lock()) self->attachLocal(s.id, s.cwd, s.transcript, s.source, branch, s.title);
    });
  });
}

void AttachedSessions::prepareForNarration(const std::string& id, const AttachPlan& plan) {
  ports::Captions& captions = *deps_.captions;
  if (!deps_.playback->userDismissedCaptions()) {
    // In the model at once: the tick keeps them shown while the file
    // waits for the change.
    if (!deps_.stateFile->state().captions) deps_.stateFile->set(StateChange().captions(true));
    captions.show();
  }
  captions.showStatus(ports::NarrationStatus::connecting());
  deps_.history->synth = deps_.engines->makeResynthSynth();
  if (auto historySource = transcripts::historySourceFromId(plan.source))
    deps_.history->setSession(plan.transcript, *historySource, id);
  captions.showStatus(ports::NarrationStatus::warming());

  // Moves the placeholder on once the voice is as warm as it will get.
  std::weak_ptr<AttachedSessions> weak = weak_from_this();
  auto warmed = [weak] {
    auto self = weak.lock();
    if (!self) return;
    ports::Captions& window = *self->deps_.captions;
    const auto kind = window.status().kind;
    if (kind == ports::NarrationStatus::Kind::connecting || kind == ports::NarrationStatus::Kind::warming)
      window.showStatus(ports::NarrationStatus::idle());
  };
  // With spawning disabled no worker starts and no readiness will ever
  // come; waiting for it would leave "warming up" on screen for good.
  if (!deps_.engines->prewarm(warmed)) warmed();

  deps_.playback->resumeForAttach();
}

struct AttachedSessions::ResumeLooks {
  // In the file's order, each with what its attach would start.
  std::vector<std::pair<ListedSession, AttachPlan>> follow;
};

void AttachedSessions::resumeListed(std::function<void()> then) {
  MURLA_ASSERT_MAIN_THREAD();
  // A file listing a thousand sessions is a large parse and a thousand
  // looks at the disk: done away from the main queue, which answers the
  // control socket meanwhile.
  std::weak_ptr<AttachedSessions> weak = weak_from_this();
  const auto log = log_->child({{"method", "resumeListed"}});
  deps_.stateFile->useOnWriteQueue(
      [weak, log, home = platform::homeDir(), then = std::move(then)](StateFile& file) mutable {
        const auto read = file.read();
        auto looks = std::make_shared<ResumeLooks>();
        std::set<std::string> gone;
        for (ListedSession& listed : read ? SessionRules::listedSessions(*read->obj) : std::vector<ListedSession>{}) {
          auto checked = SessionRules::checkAttach(listed.request, home);
          if (auto* refusal = std::get_if<AttachRefusal>(&checked)) {
            if (refusal->transcriptGone) {
              gone.insert(listed.request.id);
              continue;
            }
            // Kept for the program that wrote it; the menu does not count it.
            log->warn("resume: session entry not followed",
                      {{"input", {{"sessionId", SessionRules::shortId(listed.request.id)},
                                  {"transcript", listed.request.transcript}}},
                       {"cause", refusal->message}});
            continue;
          }
          looks->follow.emplace_back(std::move(listed), std::get<AttachPlan>(checked));
        }
        if (!gone.empty()) {
          log->info("resume: transcripts gone; session entries removed",
                    {{"input", {{"sessions", gone.size()}, {"first", SessionRules::shortId(*gone.begin())}}}});
          // One change for them all; the model without them is made here
          // too, rather than by the main queue's next reading.
          file.removeEntries(std::move(gone));
          (void)file.read();
        }
        platform::postMain([weak, looks, then = std::move(then)] {
          auto self = weak.lock();
          if (!self) return;
          self->resumeLooked(*looks);
          if (then) then();
        });
      });
}

void AttachedSessions::resumeLooked(const ResumeLooks& looks) {
  MURLA_ASSERT_MAIN_THREAD();
  const auto model = deps_.stateFile->read();
  std::optional<AttachPlan> last;
  std::string lastId;
  for (const auto& [listed, plan] : looks.follow) {
    const std::string& id = listed.request.id;
    // Attached again, or detached, while the transcripts were looked at.
    if (tailers_.count(id) || !model || !SessionRules::entryOf(*model->obj, id)) continue;
    roster_->put(*listed.entry);
    startNativeTailer(id, plan.source, plan.transcript, plan.size, listed.resume);
    if (!tailers_.count(id)) {
      roster_->erase(id);
      continue;
    }
    last = plan;
    lastId = id;
  }
  if (!last) return;
  // The history follows the session attached last, as after its attach.
  deps_.history->synth = deps_.engines->makeResynthSynth();
  if (auto historySource = transcripts::historySourceFromId(last->source))
    deps_.history->setSession(last->transcript, *historySource, lastId);
  deps_.menu->refresh();
}

namespace {

// The message a new narration speaks first, looked for away from the main
// queue (the newest message may lie far back in a large transcript, or be a
// huge line); none when it resumes without one.
transcripts::PrimedLookup primedLookup(const std::string& transcript, const std::string& source,
                                       const std::optional<transcripts::ResumePoint>& resume) {
  if (!resume) {
    // The newest message before the cursor the narration starts from: one
    // written meanwhile is read by the tailer, after it.
    return [transcript, source](const transcripts::TailOffset& start) -> std::optional<transcripts::PrimedMessage> {
      auto seed = SessionRules::previousMessageToSeed(transcript, source, start);
      if (!seed) return std::nullopt;
      return transcripts::PrimedMessage{std::move(seed->messageId), std::move(seed->text), 0};
    };
  }
  if (!resume->primed) return {};
  // The message an attach narrated and the stop cut short: the rest of it.
  return [transcript, source, cut = *resume->primed](const transcripts::TailOffset&)
             -> std::optional<transcripts::PrimedMessage> {
    auto seed = SessionRules::recentMessage(transcript, source, cut.id);
    if (!seed) return std::nullopt;
    return transcripts::PrimedMessage{std::move(seed->messageId), std::move(seed->text), cut.chunks};
  };
}

}  // namespace

void AttachedSessions::startNativeTailer(const std::string& id, const std::string& source,
                                         const std::string& transcript, std::int64_t startOffset,
                                         const std::optional<transcripts::ResumePoint>& resume) {
  if (tailers_.count(id)) return;
  const auto log = log_->child({{"method", "startNativeTailer"}});
  std::weak_ptr<AttachedSessions> weak = weak_from_this();
  NarrationArgs args;
  args.state = StateFile::heldWeakly(deps_.stateFile);
  args.sessionId = id;
  args.source = source;
  args.transcript = transcript;
  // Asked at every poll: the file's reading is shared until it changes, and
  // the path is looked up again only then.
  struct Looked {
    std::shared_ptr<const Json> obj;
    std::string path;
  };
  args.pathProvider = [weak, id, transcript, looked = std::make_shared<Looked>()] {
    if (auto self = weak.lock())
      if (auto read = self->deps_.stateFile->read()) {
        if (read->obj != looked->obj) {
          looked->obj = read->obj;
          looked->path = SessionRules::transcriptPathIn(*read->obj, id).value_or(transcript);
        }
        return looked->path;
      }
    return transcript;
  };
  // A chunk that comes back after its session was detached is not played.
  auto copies = std::make_shared<RingCopies>(deps_.history->ring());
  args.beforeRecord = [copies](const AudioChunk& chunk) { copies->make(chunk); };
  // A stop keeps the chunks of what it ended out of the history: their
  // copies go too.
  args.recordDropped = [copies](const AudioChunk& chunk) {
    if (auto copy = copies->take(chunk.url)) ::unlink(copy->c_str());
  };
  // Recorded once it starts playing (chunkStarted).
  args.recordLive = [weak, copies](const AudioChunk& chunk) {
    if (auto self = weak.lock(); self && self->tailers_.count(chunk.sessionId)) {
      copies->expect(chunk);
    } else if (auto copy = copies->take(chunk.url)) {
      ::unlink(copy->c_str());
    }
  };
  args.enqueue = [weak](const AudioChunk& chunk) {
    auto self = weak.lock();
    if (!self || !self->tailers_.count(chunk.sessionId)) {
      AudioQueue::deleteIfEphemeral(chunk);
      return;
    }
    self->deps_.queue->enqueue(chunk);
    self->backlog_->setQueued(self->deps_.queue->queuedCount());
  };
  args.backlog = backlog_;
  args.offsetPersist = [weak](const std::string& sessionId, const transcripts::TailOffset& offset) {
    if (auto self = weak.lock()) self->persistTailOffset(sessionId, offset);
  };
  args.resume = resume;
  args.progressPersist = [weak](const std::string& sessionId, const transcripts::ResumePoint& point) {
    if (auto self = weak.lock()) self->persistProgress(sessionId, point);
  };
  args.onSynthesisStart = [weak] {
    if (auto self = weak.lock()) self->deps_.captions->showStatus(ports::NarrationStatus::synthesizing());
  };
  auto session = deps_.narration(std::move(args));
  if (!session) {
    log->info("no live reader for source; skipping native tailer",
              {{"input", {{"sessionId", SessionRules::shortId(id)}, {"source", source}}}});
    return;
  }
  session->start(primedLookup(transcript, source, resume));
  tailers_[id] = std::move(session);
  ringCopies_[id] = copies;
  if (resume) {
    log->info("native tailer resumed", {{"input", {{"sessionId", SessionRules::shortId(id)},
                                                   {"source", source},
                                                   {"from", resume->from.description()},
                                                   {"pending", std::count(resume->spoken.begin(), resume->spoken.end(), '0')},
                                                   {"primed", resume->primed.has_value()}}}});
    return;
  }
  log->info("native tailer started (forward-only)",
            {{"input", {{"sessionId", SessionRules::shortId(id)}, {"source", source}, {"attachBytePos", startOffset}}}});
}

void AttachedSessions::persistTailOffset(const std::string& sessionId, const transcripts::TailOffset& offset) {
  record(sessionId, false, offset.intValue());
}

void AttachedSessions::persistProgress(const std::string& sessionId, const transcripts::ResumePoint& point) {
  record(sessionId, true, point.toJson());
}

void AttachedSessions::record(const std::string& id, bool resumePoint, Json value) {
  const char* key = resumePoint ? SessionRules::kResumeKey : "offset";
  Json owner = roster_->set(id, key, value);
  {
    std::lock_guard<std::mutex> lock(offsets_->mutex);
    // A tailer reports its offset after every read, idle ones included:
    // nothing is handed to the writer while it stays put.
    auto& handed = offsets_->handed[id].*(resumePoint ? &OffsetBook::Marks::resume : &OffsetBook::Marks::offset);
    if (handed && *handed == value) return;
    handed = value;
  }
  // While the file cannot take it, the newest report replaces the one
  // waiting rather than piling up behind it, and the marks file keeps it
  // for a stop that comes meanwhile.
  deps_.stateFile->setMark(id, key, std::move(value), std::move(owner));
}

void AttachedSessions::cutNarrationShort() {
  MURLA_ASSERT_MAIN_THREAD();
  for (auto& [id, session] : tailers_) session->cutShort();
}

void AttachedSessions::chunkStarted(const AudioChunk& chunk) {
  MURLA_ASSERT_MAIN_THREAD();
  const auto copies = ringCopies_.find(chunk.sessionId);
  if (copies == ringCopies_.end()) return;
  if (auto record = copies->second->takeRecord(chunk.url)) deps_.history->recordLive(record->first, record->second);
}

void AttachedSessions::chunkLeftQueue(const AudioChunk& chunk) {
  MURLA_ASSERT_MAIN_THREAD();
  // One that never started is not in the history: its copy goes.
  if (auto copies = ringCopies_.find(chunk.sessionId); copies != ringCopies_.end())
    if (auto record = copies->second->takeRecord(chunk.url); record && record->second) ::unlink(record->second->c_str());
  if (auto it = tailers_.find(chunk.sessionId); it != tailers_.end()) it->second->chunkLeftQueue(chunk.url);
}

void AttachedSessions::detachLocal(const std::string& id) {
  MURLA_ASSERT_MAIN_THREAD();
  if (id.empty()) return;
  const auto log = log_->child({{"method", "detachSessionLocal"}});
  roster_->erase(id);
  deps_.stateFile->removeEntries({id});
  log->info("detach", {{"input", {{"sessionId", SessionRules::shortId(id)}}},
                       {"result", {{"changesWaiting", deps_.stateFile->pendingCount()}}}});
  if (auto it = tailers_.find(id); it != tailers_.end()) {
    auto session = std::move(it->second);
    tailers_.erase(it);
    session->stop();
    ringCopies_.erase(id);
    // What it made and nobody heard yet goes with it.
    deps_.queue->dropQueuedOf(id);
    backlog_->setQueued(deps_.queue->queuedCount());
  }
  {
    std::lock_guard<std::mutex> lock(offsets_->mutex);
    offsets_->handed.erase(id);
  }
  deps_.playback->setUserDismissedCaptions(false);
  userDetachedThisRun_ = true;
  if (tailers_.empty() && deps_.stateFile->sessions(nullptr).attachedIds().empty()) {
    deps_.playback->clearForNoSessions();
    deps_.engines->stopWorkerLater();
  }
  deps_.menu->refresh();
}

void AttachedSessions::keepSessionsListed(const StateTick* tick) {
  MURLA_ASSERT_MAIN_THREAD();
  if (tick || tailers_.empty() || !deps_.stateFile->holdsNoObject() || deps_.stateFile->pendingCount() > 0) return;
  // The next write resets the file and the filler puts the sessions back;
  // with nothing else to write, one is made for it.
  deps_.stateFile->change("reset", [](Json&) {}, false);
}

void AttachedSessions::attachListedOrReport(const std::string& id) {
  MURLA_ASSERT_MAIN_THREAD();
  const double nowMs = static_cast<double>(clock::nowMillis());
  for (const auto& row : deps_.discovery->discovered(deps_.stateFile->sessions(nullptr).discovered, nowMs)) {
    if (row.id != id || row.transcript.empty()) continue;
    attachLocal(row.id, row.cwd, row.transcript, row.source, row.branch, row.title);
    return;
  }
  log_->child({{"method", "openSession"}})
      ->warn("open: no session of that id in the session index or the agents' folders",
             {{"input", {{"sessionId", SessionRules::shortId(id)}}}});
  const std::string message = "No session " + SessionRules::shortId(id) + " was found";
  const std::int64_t now = clock::nowMillis();
  deps_.stateFile->set(StateChange().lastSpeakError(message).lastSpeakErrorAt(now));
}

void AttachedSessions::observeAttachedIds(const std::set<std::string>& current) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!userDetachedThisRun_ && SessionRules::shouldLatchStateLevelDetach(lastKnownAttachedIds_, current)) {
    userDetachedThisRun_ = true;
    log_->child({{"method", "observeStateLevelDetach"}})
        ->info("state-level detach observed; auto-attach stands down for this run");
  }
  lastKnownAttachedIds_ = current;
}

void AttachedSessions::maybeAutoAttachSoleSession(const StateTick* tick) {
  MURLA_ASSERT_MAIN_THREAD();
  if (userDetachedThisRun_) return;
  // With the file refused its lists cannot be read: tried again once they
  // can.
  if (!tick && deps_.stateFile->refused()) return;
  const SessionLists lists = deps_.stateFile->sessions(tick);
  // Only a service following nothing attaches on its own; a session whose
  // entry waits to be written is in the model, so counts as followed.
  if (!lists.attached.empty()) return;
  if (!deps_.discovery->settled()) return;  // the next tick decides, on the whole index
  std::vector<std::pair<std::string, std::string>> attached;
  for (const auto& s : lists.attached) attached.emplace_back(s.id, s.cwd);
  const double now = static_cast<double>(clock::nowMillis());
  auto row = SessionRules::soleAutoAttachCandidate(attached, deps_.discovery->discovered(lists.discovered, now), now);
  if (!row) {
    autoAttachRefused_.clear();
    return;
  }
  // A candidate that cannot be attached (its paths cannot be kept, its
  // transcript is gone) stays the candidate: said once, not at every tick.
  const auto checked = SessionRules::checkAttach({row->id, row->cwd, row->transcript, row->source, row->branch, row->title},
                                                 platform::homeDir());
  const auto* refusal = std::get_if<AttachRefusal>(&checked);
  const std::string spell = refusal ? row->id + "\n" + row->transcript + "\n" + refusal->message : std::string();
  if (refusal && spell == autoAttachRefused_) return;
  autoAttachRefused_ = spell;
  log_->child({{"method", "maybeAutoAttachSoleSession"}})
      ->info("auto-attach sole session",
             {{"input", {{"sessionId", SessionRules::shortId(row->id)}, {"source", row->source}}}});
  attachLocal(row->id, row->cwd, row->transcript, row->source, row->branch, row->title);
}

}  // namespace murla::app
