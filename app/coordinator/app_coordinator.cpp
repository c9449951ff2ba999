#include "app/coordinator/app_coordinator.h"

#include "captions/caption_window.h"
#include "core/ipc_server.h"
#include "core/text.h"
#include "core/clock.h"
#include "core/companion_calls.h"
#include "core/files.h"
#include "core/json.h"
#include "playback/audio_queue.h"
#include "playback/chunk_provider.h"
#include "playback/narration_ducker.h"
#include "playback/now_playing_snapshot.h"
#include "platform/desktop_search_bus.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "search/desktop_search.h"
#include "search/session_index.h"
#include "speech/speech_engine.h"
#include "speech/speech_worker.h"
#include "transcripts/agents.h"
#include "transcripts/harness_theme.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace murla::app {

namespace {

// "▶" alone for a single chunk, else "▶ i/n".
std::string chunkCounter(std::int64_t index, std::int64_t total) {
  const std::string play = "\u25B6";
  if (total < 2) return play;
  return play + " " + std::to_string(index) + "/" + std::to_string(total);
}

LiveIndicator indicatorFor(const HistoryCursor& cursor) { return cursor; }

// The desktop search's way back to the coordinator, held weakly.
class Attacher : public search::SessionAttacher {
 public:
  explicit Attacher(std::weak_ptr<AppCoordinator> coordinator) : coordinator_(std::move(coordinator)) {}
  void attachSession(const std::string& id, const std::string& cwd) override {
    if (auto c = coordinator_.lock()) c->attachSession(id, cwd);
  }

 private:
  std::weak_ptr<AppCoordinator> coordinator_;
};

}  // namespace

// Offsets the tailers reported, waiting for the state-write queue. Shared
// with that queue, hence the mutex.
struct AppCoordinator::OffsetBook {
  std::mutex mutex;
  std::map<std::string, std::int64_t> pending;
  std::map<std::string, std::int64_t> written;
  bool flushQueued = false;
};

std::shared_ptr<AppCoordinator> AppCoordinator::create(std::string socketPath, CoordinatorParts parts) {
  auto coordinator = std::shared_ptr<AppCoordinator>(new AppCoordinator(std::move(socketPath), std::move(parts)));
  coordinator->attacher_ = std::make_shared<Attacher>(coordinator);
  coordinator->desktopSearch_ =
      std::make_shared<search::DesktopSearchIndexer>(coordinator->sessionIndex_, coordinator->attacher_);
  return coordinator;
}

AppCoordinator::AppCoordinator(std::string socketPath, CoordinatorParts parts)
    : socketPath_(std::move(socketPath)),
      parts_(std::move(parts)),
      queue_(AudioQueue::create()),
      nowPlayingSnapshot_(std::make_shared<NowPlayingSnapshotWriter>()),
      history_(MessageHistoryQueue::create()),
      captionWindow_(std::make_unique<CaptionWindow>()),
      sessionIndex_(search::SessionIndex::make()),
      ipc_(std::make_unique<IPCServer>(socketPath_)),
      oneShotEngine_(parts_.oneShotEngine),
      coldResolveGeneration_(ResolveGeneration::create()),
      offsets_(std::make_shared<OffsetBook>()),
      stateWrites_(std::make_unique<platform::SerialQueue>("murla.state-writes")),
      log_(Log::shared()->child({{"class", "AppCoordinator"}})) {
  if (!parts_.indexedSessions) {
    std::weak_ptr<search::SessionIndex> index = sessionIndex_;
    parts_.indexedSessions = [index] {
      std::vector<IndexedSession> sessions;
      auto i = index.lock();
      if (!i) return sessions;
      for (const auto& m : i->snapshot())
        sessions.push_back({m.sessionId, m.cwd, m.lastAssistantSnippet, m.jsonlPath, m.mtime, m.firstUserPrompt,
                            m.gitBranch});
      return sessions;
    };
  }
}

AppCoordinator::~AppCoordinator() {
  // Whatever re-synthesis is still under way delivers nothing more.
  coldResolveGeneration_->advance();
  for (auto& [id, session] : nativeTailers_) session->stop();
}

bool AppCoordinator::spawnDisabled() const { return parts_.spawnDisabled(); }

bool AppCoordinator::ctlSpawnDisabled() { return CompanionCalls::ctlSpawnDisabled(); }

// ---------------------------------------------------------------- start

void AppCoordinator::start() {
  if (started_) return;
  started_ = true;

  // Loads the one-shot script's model ahead of the first request.
  std::weak_ptr<speech::SpeechEngine> engine = oneShotEngine_;
  if (!spawnDisabled())
    platform::WorkerQueue::shared().async([engine] {
      if (auto e = engine.lock()) e->warmup();
    });

  installRemoteCommandHandlers();
  queue_->setSnapshotWriter(nowPlayingSnapshot_);
  wireCallbacks();
  applyHistoryState(history_->state());

  // The session index: the cache now, a rescan in the background, then the
  // live watch; the desktops' search asks it over the session bus.
  sessionIndex_->bootstrap();
  std::weak_ptr<search::SessionIndex> index = sessionIndex_;
  sessionIndex_->reconcile(std::nullopt, [index] {
    if (auto i = index.lock()) i->startWatching();
  });
  std::string busError;
  desktopSearchBus_ = platform::DesktopSearchBus::publish(desktopSearch_, &busError);
  if (!desktopSearchBus_)
    log_->info("desktop search not offered", {{"cause", busError}});

  applyState();
  if (ServiceState::read().captions) captionWindow_->show();
  else captionWindow_->hide();

  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  ipc_->onCommand = [weak](const Json& command) {
    if (auto self = weak.lock()) self->handleIPC(command);
  };
  ipc_->start();

  // Quitting stops the worker first, whichever way the quit comes.
  std::weak_ptr<speech::SpeechWorker> worker = parts_.worker;
  parts_.shell->addWorkerStop([worker] {
    if (auto w = worker.lock()) w->stop();
  });

  stateTimer_ = std::make_unique<platform::RepeatingTimer>(platform::Millis(kStateTickMs), [weak] {
    if (auto self = weak.lock()) self->applyState();
  });
  stateTimer_->start();

  if (shouldPrewarmAtLaunch(spawnDisabled())) prewarmKokoro(nullptr);
}

void AppCoordinator::wireCallbacks() {
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  auto with = [weak](auto body) {
    return [weak, body](auto&&... args) {
      if (auto self = weak.lock()) body(*self, std::forward<decltype(args)>(args)...);
    };
  };

  // The history reports from inside the operation that changed it; the
  // captions and the snapshot follow once that operation is done.
  history_->onStateChange = [weak](const MessageHistoryQueueState& state) {
    platform::postMain([weak, state] {
      if (auto self = weak.lock()) self->applyHistoryState(state);
    });
  };
  history_->audioProbe = [weak] {
    AudioProbe probe;
    if (auto self = weak.lock()) {
      if (auto* player = self->queue_->current()) probe.position = player->currentTime();
      probe.chunkIndex = self->queue_->chunkIndexThisTurn();
      probe.totalChunks = self->queue_->totalChunksThisTurn();
    }
    return probe;
  };

  queue_->onChunkStart = with([](AppCoordinator& c, const AudioChunk& chunk, std::int64_t i, std::int64_t n) {
    c.handleChunkStart(chunk, i, n);
  });
  queue_->onProgress = with([](AppCoordinator& c, double elapsed, double duration) {
    if (duration > 0) c.captionWindow_->updateProgress(elapsed / duration);
  });
  queue_->onSpectrum = with([](AppCoordinator& c, const std::vector<float>& levels, const std::vector<float>& peaks) {
    c.captionWindow_->updateSpectrum(levels, peaks);
  });
  queue_->onChunkEnd = [] {};
  queue_->onIdle = with([](AppCoordinator& c) {
    c.captionWindow_->setIdle();
    c.captionWindow_->setStatus(NarrationStatus::idle());
    c.refreshMenuBar();
  });
  queue_->onPaused = with([](AppCoordinator& c, std::int64_t queued) {
    c.captionWindow_->setStatus(NarrationStatus::paused(queued));
  });
  queue_->onResumed = with([](AppCoordinator& c) {
    const bool busy = c.queue_->isCurrentlyPlaying() || c.queue_->queuedCount() > 0;
    c.captionWindow_->setStatus(busy ? NarrationStatus::playing() : NarrationStatus::idle());
  });

  captionWindow_->onPlayPause = with([](AppCoordinator& c) { c.togglePause(); });
  captionWindow_->onSkip = with([](AppCoordinator& c) { c.applySkipOutcome(c.history_->smartNext()); });
  captionWindow_->onRestart = with([](AppCoordinator& c) { c.applySkipOutcome(c.history_->smartPrevious()); });
  captionWindow_->onJumpToLive = with([](AppCoordinator& c) { c.jumpToLive(); });
  captionWindow_->onSeek = with([](AppCoordinator& c, double fraction) {
    if (auto* player = c.queue_->current()) c.queue_->seek(fraction * player->duration());
  });
  // Closing the panel turns captions off even when the coordinator is gone;
  // it is not a dismissal of the kind the menu's toggle records.
  CaptionWindow* window = captionWindow_.get();
  captionWindow_->onClose = [window] {
    ServiceState::updateWaitingAtMost(kMainQueueLockWait, [](Json& obj) { obj["captions"] = false; });
    window->hide();
  };
}

// ---------------------------------------------------------------- state file

bool AppCoordinator::writeState(const ServiceState::Mutation& mutation) const {
  return ServiceState::updateWaitingAtMost(kMainQueueLockWait, mutation);
}

void AppCoordinator::writeStateLater(ServiceState::Mutation mutation) {
  stateWrites_->async([mutation = std::move(mutation)] { ServiceState::update(mutation); });
}

void AppCoordinator::_testFlushStateWrites() {
  stateWrites_->sync([] {});
}

std::optional<AppCoordinator::StateTick> AppCoordinator::readTick() const {
  // Every tailer asks for its transcript path after each read, and the tick
  // comes every 1.5 s: the file is parsed again only when it was replaced or
  // changed (writers rename a new file into place). A file changed within
  // the last 100 ms is always read again: the clock behind file times is
  // coarse, so a second write in place could keep size and time.
  struct stat st {};
  if (::stat(ServiceState::path().c_str(), &st) != 0) {
    lastTick_.reset();
    return std::nullopt;
  }
  const FileSignature signature{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  const double changedAt = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  const bool settled = clock::nowSeconds() - changedAt > 0.1;
  if (settled && lastTick_ && lastTickSignature_ == signature) return lastTick_;
  lastTick_.reset();
  auto text = files::read(ServiceState::path());
  if (!text) return std::nullopt;
  auto obj = json::parseObject(*text);
  if (!obj) return std::nullopt;
  StateTick tick;
  tick.state = ServiceState::from(*obj);
  tick.obj = std::make_shared<const Json>(std::move(*obj));
  lastTick_ = tick;
  lastTickSignature_ = signature;
  return tick;
}

SessionLists AppCoordinator::readSessionsFromState(const StateTick* tick) const {
  if (tick) return SessionRules::readSessions(*tick->obj);
  auto read = readTick();
  return read ? SessionRules::readSessions(*read->obj) : SessionLists{};
}

std::set<std::string> AppCoordinator::currentAttachedIds() const { return readSessionsFromState(nullptr).attachedIds(); }

// ---------------------------------------------------------------- playback control

void AppCoordinator::handleChunkStart(const AudioChunk& chunk, std::int64_t index, std::int64_t total) {
  if (ServiceState::read().synthesizing) writeState([](Json& obj) { obj["synthesizing"] = false; });
  lastSnippet_ = chunk.text.empty() ? chunk.albumLine : chunk.text;
  captionWindow_->setText(lastSnippet_);
  captionWindow_->setCounter(chunkCounter(index, total));
  captionWindow_->setStatus(NarrationStatus::playing());
  if (ServiceState::read().captions) captionWindow_->show();
  refreshMenuBar();
}

void AppCoordinator::applyHistoryState(const MessageHistoryQueueState& state) {
  captionWindow_->setLiveIndicator(indicatorFor(state.cursor));
  captionWindow_->setNewLiveCount(state.newLiveMessageCount);
  const auto counts = history_->liveTimelineCounts();
  nowPlayingSnapshot_->updateCursor(history_->cursorSessionId(), state.cursor, state.newLiveMessageCount,
                                    counts.messageIndex, counts.totalMessages);
}

void AppCoordinator::applySkipOutcome(const SkipOutcome& outcome) {
  switch (outcome.kind) {
    case SkipOutcome::Kind::replaceQueue:
      if (outcome.chunks.empty()) return;
      queue_->clear();
      queue_->enqueueAll(outcome.chunks, outcome.startIndex);
      return;
    case SkipOutcome::Kind::resolve:
      if (outcome.ref) resolveMessage(*outcome.ref);
      return;
    case SkipOutcome::Kind::restartChunk:
      queue_->restartCurrent();
      return;
    case SkipOutcome::Kind::skipLiveChunk:
      queue_->skip();
      return;
    case SkipOutcome::Kind::resumeLive:
      queue_->clear();
      return;
    case SkipOutcome::Kind::noop:
      return;
  }
}

void AppCoordinator::resolveMessage(const MessageRef& ref) {
  if (auto cached = history_->chunkProvider()->cachedChunks(ref.messageId)) {
    if (cached->empty()) return;
    queue_->clear();
    queue_->enqueueAll(*cached, 0);
    return;
  }
  resolveColdMessage(ref);
}

void AppCoordinator::resolveColdMessage(const MessageRef& ref) {
  const std::int64_t generation = coldResolveGeneration_->advance();
  oneShotEngine_->cancelCurrent();
  if (auto text = history_->historyText(ref.messageId); text && !text->empty()) captionWindow_->setText(*text);
  queue_->clear();
  std::weak_ptr<AudioQueue> weakQueue = queue_;
  auto current = coldResolveGeneration_->checker();
  history_->chunkProvider()->resolveChunks(
      ref, generation, current,
      [weakQueue, current, generation](const AudioChunk& chunk) {
        if (!current(generation)) return;
        if (auto q = weakQueue.lock()) q->enqueue(chunk);
      },
      [] {});
}

void AppCoordinator::jumpToLive() {
  coldResolveGeneration_->advance();
  oneShotEngine_->cancelCurrent();
  history_->resumeLive();
  queue_->clear();
}

void AppCoordinator::togglePause() {
  const bool paused = !queue_->paused();
  queue_->setPaused(paused);
  captionWindow_->setPaused(paused);
  writeState([paused](Json& obj) { obj["paused"] = paused; });
  refreshMenuBar();
}

void AppCoordinator::applyPauseState(bool paused) {
  if (paused != queue_->paused()) togglePause();
}

bool AppCoordinator::isPaused() const { return queue_->paused(); }

void AppCoordinator::skipCurrent() { queue_->skip(); }

bool AppCoordinator::canNavigateHistory() const {
  if (history_->state().cursor.kind != HistoryCursor::Kind::idle) return true;
  return queue_->current() != nullptr;
}

void AppCoordinator::toggleMute() {
  const bool muted = !queue_->muted();
  queue_->setMuted(muted);
  writeState([muted](Json& obj) { obj["muted"] = muted; });
  refreshMenuBar();
}

void AppCoordinator::setVolume(int percent) {
  writeState([percent](Json& obj) { obj["volume"] = percent; });
  queue_->setVolume(static_cast<float>(percent) / 100.0f);
}

void AppCoordinator::setSpeed(double speed) {
  writeState([speed](Json& obj) { obj["speed"] = speed; });
}

void AppCoordinator::setPlayer(const std::string& player) {
  writeState([player](Json& obj) { obj["player"] = player; });
  refreshMenuBar();
}

void AppCoordinator::toggleCaptions() {
  const bool on = !ServiceState::read().captions;
  writeState([on](Json& obj) { obj["captions"] = on; });
  if (on) {
    captionWindow_->show();
  } else {
    captionWindow_->hide();
    userDismissedCaptionsAfterAttach_ = true;
  }
  refreshMenuBar();
}

// ---------------------------------------------------------------- media keys

std::map<std::string, std::function<platform::RemoteCommandStatus()>>& AppCoordinator::_selftestRegisteredHandlers() {
  static std::map<std::string, std::function<platform::RemoteCommandStatus()>> handlers;
  return handlers;
}

platform::RemoteCommandStatus AppCoordinator::runRemoteCommand(SelftestRemoteCommand command) {
  using Status = platform::RemoteCommandStatus;
  switch (command) {
    case SelftestRemoteCommand::play:
      if (queue_->paused()) togglePause();
      return Status::success;
    case SelftestRemoteCommand::pause:
      if (!queue_->paused()) togglePause();
      return Status::success;
    case SelftestRemoteCommand::toggle:
      togglePause();
      return Status::success;
    case SelftestRemoteCommand::next:
      if (!canNavigateHistory()) return Status::commandFailed;
      applySkipOutcome(history_->smartNext());
      return Status::success;
    case SelftestRemoteCommand::previous:
      if (!canNavigateHistory()) return Status::commandFailed;
      applySkipOutcome(history_->smartPrevious());
      return Status::success;
  }
  return Status::commandFailed;
}

int AppCoordinator::_selftestFireRemoteCommand(SelftestRemoteCommand command) {
  return static_cast<int>(runRemoteCommand(command));
}

void AppCoordinator::installRemoteCommandHandlers() {
  if (remoteHandlersInstalled_) return;
  auto& center = platform::RemoteCommandCenter::shared();
  const char* flag = std::getenv("TTS_REMOTE_COMMAND_CENTER_SELFTEST");
  const bool publish = flag && std::string(flag) == "1";
  struct Row {
    platform::RemoteCommand command;
    SelftestRemoteCommand body;
    const char* name;
  };
  static constexpr Row rows[] = {
      {platform::RemoteCommand::play, SelftestRemoteCommand::play, "play"},
      {platform::RemoteCommand::pause, SelftestRemoteCommand::pause, "pause"},
      {platform::RemoteCommand::toggle, SelftestRemoteCommand::toggle, "toggle"},
      {platform::RemoteCommand::next, SelftestRemoteCommand::next, "next"},
      {platform::RemoteCommand::previous, SelftestRemoteCommand::previous, "previous"},
  };
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  for (const Row& row : rows) {
    auto handler = [weak, body = row.body] {
      auto self = weak.lock();
      return self ? self->runRemoteCommand(body) : platform::RemoteCommandStatus::commandFailed;
    };
    center.setHandler(row.command, handler);
    center.setEnabled(row.command, true);
    if (publish) _selftestRegisteredHandlers()[row.name] = handler;
  }
  remoteHandlersInstalled_ = true;
}

// ---------------------------------------------------------------- the state tick

void AppCoordinator::applyState() {
  const auto tick = readTick();
  const StateTick* t = tick ? &*tick : nullptr;
  const ServiceState state = tick ? tick->state : ServiceState::read();

  queue_->setVolume(static_cast<float>(state.volume) / 100.0f);
  queue_->setMuted(state.muted);
  captionWindow_->setSpeed(state.speed);
  // The ducker (made by the dictation wiring) holds narration while the
  // user dictates; the file's pause flag waits until it lets go.
  const bool ducked = ducker_ && ducker_->isDucked();
  if (!ducked && state.paused != queue_->paused()) {
    queue_->setPaused(state.paused);
    captionWindow_->setPaused(state.paused);
  }
  if (!state.captions && captionWindow_->isVisible()) captionWindow_->hide();
  else if (state.captions && !captionWindow_->isVisible()) captionWindow_->show();
  if (state.synthesizing) {
    captionWindow_->setText("Synthesizing\u2026");
    captionWindow_->setCounter("\u23F3");
    captionWindow_->show();
  }
  if (!state.lastSpeakError.empty()) {
    captionWindow_->setText(state.lastSpeakError);
    captionWindow_->setCounter("\u26A0");
    captionWindow_->show();
    scheduleErrorClear();
  }

  const std::set<std::string> current = readSessionsFromState(t).attachedIds();
  if (!userDetachedThisRun_ && SessionRules::shouldLatchStateLevelDetach(lastKnownAttachedIds_, current)) {
    userDetachedThisRun_ = true;
    log_->child({{"method", "observeStateLevelDetach"}})
        ->info("state-level detach observed; auto-attach stands down for this run");
  }
  lastKnownAttachedIds_ = current;

  refreshMenuBar(t);
  maybeAutoAttachSoleSession(t);
  applyHarnessTheme(t);
}

void AppCoordinator::scheduleErrorClear() {
  if (errorClearPending_) return;
  errorClearPending_ = true;
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  platform::postMainAfter(platform::Millis(kErrorClearMs), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->errorClearPending_ = false;
    self->writeStateLater([](Json& obj) {
      obj["lastSpeakError"] = "";
      obj["synthesizing"] = false;
    });
    self->refreshMenuBar();
  });
}

void AppCoordinator::refreshMenuBar(const StateTick* tick) {
  if (!parts_.menu->isPresent()) return;
  ports::MenuReflection r;
  r.state = tick ? tick->state : ServiceState::read();
  auto* player = queue_->current();
  r.isPlaying = player && player->isPlaying();
  const SessionLists lists = readSessionsFromState(tick);
  r.sessions = lists.attached;
  r.discovered = lists.discovered;
  r.recent = recentSessionsForMenu();
  if (const auto& chunk = queue_->currentChunk()) r.currentSnippet = chunk->text;
  r.startAtLogin = parts_.startAtLogin();
  parts_.menu->reflect(r);
  parts_.menu->setSynthesizing(r.state.synthesizing);
  parts_.menu->setPlaying(r.isPlaying, r.state.muted);
}

void AppCoordinator::applyHarnessTheme(const StateTick* tick) {
  std::string source(transcripts::kDefaultAgentId);
  if (tick) {
    source = SessionRules::themeSource(*tick->obj);
  } else if (auto read = readTick()) {
    source = SessionRules::themeSource(*read->obj);
  }
  captionWindow_->viewModel().setTheme(HarnessTheme::current(source));
}

// ---------------------------------------------------------------- auto-attach

void AppCoordinator::maybeAutoAttachSoleSession(const StateTick* tick) {
  if (userDetachedThisRun_) return;
  const SessionLists lists = readSessionsFromState(tick);
  std::vector<std::pair<std::string, std::string>> attached;
  for (const auto& s : lists.attached) attached.emplace_back(s.id, s.cwd);
  auto row = SessionRules::soleAutoAttachCandidate(attached, lists.discovered, static_cast<double>(clock::nowMillis()));
  if (!row) return;
  log_->child({{"method", "maybeAutoAttachSoleSession"}})
      ->info("auto-attach sole session",
             {{"input", {{"sessionId", SessionRules::shortId(row->id)}, {"source", row->source}}}});
  attachSessionLocal(row->id, row->cwd, row->transcript, row->source, row->branch, row->title);
}

std::vector<ports::DiscoveredRow> AppCoordinator::recentSessionsForMenu() const {
  const double now = static_cast<double>(clock::nowMillis());
  std::vector<ports::DiscoveredRow> rows;
  for (const auto& s : parts_.indexedSessions()) {
    if (rows.size() == 8) break;
    ports::DiscoveredRow row;
    row.id = s.sessionId;
    row.cwd = s.cwd;
    row.lastText = s.lastAssistantSnippet;
    row.source = transcripts::kClaudeCodeId;
    row.transcript = s.jsonlPath;
    row.mtimeMs = s.mtimeSeconds * 1000.0;
    row.active = now - row.mtimeMs <= SessionRules::autoAttachActiveWindowMs;
    row.title = s.firstUserPrompt;
    row.branch = s.gitBranch;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---------------------------------------------------------------- attach and detach

void AppCoordinator::attachSession(const std::string& id, const std::string& cwd) {
  attachSessionLocal(id, cwd, "", std::string(transcripts::kDefaultAgentId), "", "");
}

void AppCoordinator::attachSessionLocal(const std::string& id, const std::string& cwd, const std::string& transcript,
                                        const std::string& source, const std::string& branch,
                                        const std::string& title) {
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
  bool appended = false;
  const bool wrote = writeState([&](Json& obj) { appended = SessionRules::appendSession(obj, request, plan, now); });
  const bool newAttach = wrote && appended;
  log->info("attach", {{"input", {{"sessionId", SessionRules::shortId(id)}, {"source", plan.source}, {"offset", plan.size}}},
                       {"result", {{"wrote", wrote}, {"newAttach", newAttach}}}});
  refreshMenuBar();
  if (!newAttach) return;

  if (!userDismissedCaptionsAfterAttach_) {
    if (!ServiceState::read().captions) writeState([](Json& obj) { obj["captions"] = true; });
    captionWindow_->show();
  }
  captionWindow_->setStatus(NarrationStatus::connecting());
  history_->synth = makeResynthSynth();
  if (auto historySource = transcripts::historySourceFromId(plan.source))
    history_->setSession(plan.transcript, *historySource);
  captionWindow_->setStatus(NarrationStatus::warming());

  // Moves the placeholder on once the voice is as warm as it will get.
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  auto warmed = [weak] {
    auto self = weak.lock();
    if (!self) return;
    const auto kind = self->captionWindow_->viewModel().status().kind;
    if (kind == NarrationStatus::Kind::connecting || kind == NarrationStatus::Kind::warming)
      self->captionWindow_->setStatus(NarrationStatus::idle());
  };
  // With spawning disabled no worker starts and no readiness will ever
  // come; waiting for it would leave "warming up" on screen for good.
  if (!prewarmKokoro(warmed)) warmed();

  if (ServiceState::read().paused) {
    writeState([](Json& obj) { obj["paused"] = false; });
    queue_->setPaused(false);
    captionWindow_->setPaused(false);
  }
  startNativeTailer(id, plan.source, plan.transcript, plan.size);
}

void AppCoordinator::startNativeTailer(const std::string& id, const std::string& source,
                                       const std::string& transcript, std::int64_t startOffset) {
  if (nativeTailers_.count(id)) return;
  const auto log = log_->child({{"method", "startNativeTailer"}});
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  NarrationArgs args;
  args.sessionId = id;
  args.source = source;
  args.transcript = transcript;
  args.pathProvider = [weak, id, transcript] {
    if (auto self = weak.lock())
      if (auto read = self->readTick())
        if (auto path = SessionRules::transcriptPathIn(*read->obj, id)) return *path;
    return transcript;
  };
  args.recordLive = [weak](const AudioChunk& chunk) {
    if (auto self = weak.lock()) self->history_->recordLive(chunk);
  };
  args.enqueue = [weak](const AudioChunk& chunk) {
    if (auto self = weak.lock()) self->queue_->enqueue(chunk);
  };
  args.offsetPersist = [weak](const std::string& sessionId, const transcripts::TailOffset& offset) {
    if (auto self = weak.lock()) self->persistTailOffset(sessionId, offset);
  };
  args.onSynthesisStart = [weak] {
    if (auto self = weak.lock()) self->captionWindow_->setStatus(NarrationStatus::synthesizing());
  };
  auto session = parts_.narration(std::move(args));
  if (!session) {
    log->info("no live reader for source; skipping native tailer",
              {{"input", {{"sessionId", SessionRules::shortId(id)}, {"source", source}}}});
    return;
  }
  if (auto seed = SessionRules::previousMessageToSeed(transcript, source)) session->prime(seed->messageId, seed->text);
  session->start();
  nativeTailers_[id] = std::move(session);
  log->info("native tailer started (forward-only)",
            {{"input", {{"sessionId", SessionRules::shortId(id)}, {"source", source}, {"attachBytePos", startOffset}}}});
}

void AppCoordinator::persistTailOffset(const std::string& sessionId, const transcripts::TailOffset& offset) {
  const std::int64_t value = offset.intValue();
  {
    std::lock_guard<std::mutex> lock(offsets_->mutex);
    // A tailer reports its offset after every read, idle ones included:
    // nothing is written while it stays put.
    auto written = offsets_->written.find(sessionId);
    if (written != offsets_->written.end() && written->second == value) {
      offsets_->pending.erase(sessionId);
      return;
    }
    offsets_->pending[sessionId] = value;
    if (offsets_->flushQueued) return;
    offsets_->flushQueued = true;
  }
  std::shared_ptr<OffsetBook> book = offsets_;
  stateWrites_->async([book] {
    std::map<std::string, std::int64_t> batch;
    {
      std::lock_guard<std::mutex> lock(book->mutex);
      batch.swap(book->pending);
      book->flushQueued = false;
    }
    if (batch.empty()) return;
    const bool wrote = ServiceState::update([&](Json& obj) {
      for (const auto& [id, value] : batch) SessionRules::setOffset(obj, id, value);
    });
    if (!wrote) return;
    std::lock_guard<std::mutex> lock(book->mutex);
    for (const auto& [id, value] : batch) book->written[id] = value;
  });
}

void AppCoordinator::detachSessionLocal(const std::string& id) {
  if (id.empty()) return;
  const auto log = log_->child({{"method", "detachSessionLocal"}});
  const bool wrote = writeState([&](Json& obj) { SessionRules::removeSession(obj, id); });
  log->info("detach", {{"input", {{"sessionId", SessionRules::shortId(id)}}}, {"result", {{"wrote", wrote}}}});
  if (auto it = nativeTailers_.find(id); it != nativeTailers_.end()) {
    auto session = std::move(it->second);
    nativeTailers_.erase(it);
    session->stop();
  }
  {
    std::lock_guard<std::mutex> lock(offsets_->mutex);
    offsets_->written.erase(id);
    offsets_->pending.erase(id);
  }
  userDismissedCaptionsAfterAttach_ = false;
  userDetachedThisRun_ = true;
  if (currentAttachedIds().empty()) {
    coldResolveGeneration_->advance();
    oneShotEngine_->cancelCurrent();
    history_->clearAll();
    std::weak_ptr<speech::SpeechWorker> worker = parts_.worker;
    platform::WorkerQueue::shared().async([worker] {
      if (auto w = worker.lock()) w->stop();
    });
  }
  refreshMenuBar();
}

// ---------------------------------------------------------------- control commands

void AppCoordinator::handleIPC(const Json& command) { ports::dispatchControlCommand(command, *this); }

void AppCoordinator::_selftestDispatchIPC(const Json& command) { handleIPC(IPCServer::normalize(command)); }

void AppCoordinator::play(const AudioChunk& chunk) {
  history_->recordLive(chunk);
  queue_->enqueue(chunk);
}

void AppCoordinator::setCaptionText(const std::string& text) { captionWindow_->setText(text); }
void AppCoordinator::highlightCaption(double progress) { captionWindow_->updateProgress(progress); }
void AppCoordinator::showCaptions() { captionWindow_->show(); }
void AppCoordinator::hideCaptions() { captionWindow_->hide(); }

void AppCoordinator::clearPlayback() {
  queue_->clear();
  history_->clearAll();
}

void AppCoordinator::quit() { parts_.shell->quitNow(); }

void AppCoordinator::openSearch() { parts_.seams.search->open(); }

void AppCoordinator::inject(const std::string& text, bool submit) {
  const std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  if (_selftestRemoteInjectSink) {
    _selftestRemoteInjectSink(trimmed, submit);
    return;
  }
  parts_.seams.inject->inject(trimmed, submit);
}

void AppCoordinator::speakText(const std::string& text) { parts_.seams.speak->speakText(text); }
void AppCoordinator::speakFile(const std::string& path) { parts_.seams.speak->speakFile(path); }
void AppCoordinator::speakSelection() { parts_.seams.speak->speakSelection(); }

void AppCoordinator::openUrl(const std::string& url) {
  if (!desktopSearch_->openFromURLString(url))
    log_->info("link not handled", {{"input", {{"url", url}}}});
}

void AppCoordinator::handleScrub(std::int64_t toIndex) {
  const ScrubResult r = walkHistory(*history_, toIndex);
  if (r.clearQueue) queue_->clear();
  if (!r.resolveCurrent) return;
  if (auto ref = history_->currentMessageRef()) applySkipOutcome(SkipOutcome::resolve(*ref));
}

ScrubResult walkHistory(MessageHistoryQueue& history, std::int64_t messagesBack) {
  constexpr int kBudget = 256;
  int budget = kBudget;
  auto cursor = [&] { return history.state().cursor; };
  // One step; false when it left the index where it was.
  auto step = [&](bool back) {
    const auto before = cursor();
    if (back) history.goToPreviousMessage();
    else history.goToNextMessage();
    --budget;
    const auto after = cursor();
    return !(after.isHistory() && before.isHistory() && after.messageIndex == before.messageIndex);
  };

  if (messagesBack <= 0) {
    if (cursor().isHistory()) {
      while (budget > 0 && cursor().isHistory())
        if (!step(false)) break;
    }
    return {true, false};
  }

  while (budget > 0 && !(cursor().isHistory() && cursor().messageIndex >= messagesBack)) {
    const bool wasHistory = cursor().isHistory();
    if (!step(true)) break;
    if (!cursor().isHistory() && !wasHistory) return {false, true};
  }
  while (budget > 0 && cursor().isHistory() && cursor().messageIndex > messagesBack) {
    if (!step(false)) break;
  }
  return {false, true};
}


// ---------------------------------------------------------------- engines

bool AppCoordinator::prewarmKokoro(std::function<void()> onReady) {
  if (spawnDisabled()) return false;
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  std::weak_ptr<speech::SpeechWorker> worker = parts_.worker;
  platform::WorkerQueue::shared().async([weak, worker, onReady] {
    if (weak.expired()) return;
    if (auto w = worker.lock()) w->startAndWaitReady();
    if (!onReady) return;
    platform::postMain([weak, onReady] {
      if (!weak.expired()) onReady();
    });
  });
  std::weak_ptr<speech::SpeechEngine> engine = oneShotEngine_;
  platform::WorkerQueue::shared().async([engine] {
    if (auto e = engine.lock()) e->warmup();
  });
  return true;
}

MessageHistoryQueue::SynthFunction AppCoordinator::makeResynthSynth() {
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  std::weak_ptr<speech::SpeechEngine> weakEngine = oneShotEngine_;
  return [weak, weakEngine](const std::string& text, const std::string& outputWav) -> bool {
    auto engine = weakEngine.lock();
    if (weak.expired() || !engine) return false;
    const auto log = Log::shared()->child({{"class", "AppCoordinator"}, {"method", "resynthSynth"}});
    const ServiceState state = ServiceState::read();
    const speech::SpeechConfig config(speech::VoiceID(speech::VoiceID::Namespace::kokoro, state.voice), state.speed,
                                      state.volume);
    bool produced = false;
    std::string cause;
    try {
      engine->synthesize(text, config, speech::SynthesisSink::file(outputWav), speech::Chunking::combined,
                         [&](const speech::SynthChunk& chunk) {
                           if (chunk.url && *chunk.url == outputWav) produced = true;
                         });
    } catch (const std::exception& e) {
      cause = e.what();
    }
    struct stat st {};
    if (produced && ::stat(outputWav.c_str(), &st) == 0) {
      log->info("resynth done", {{"input", {{"text", text}}}, {"result", {{"ok", true}}}});
      return true;
    }
    log->warn("resynth produced no audio", {{"input", {{"text", text}}}, {"cause", cause}});
    return false;
  };
}

}  // namespace murla::app
