#include "app/coordinator/app_coordinator.h"

#include "app/coordinator/attached_sessions.h"
#include "app/coordinator/coordinator_engines.h"
#include "app/coordinator/menu_reflector.h"
#include "app/coordinator/transcript_pages.h"
#include "core/companion_calls.h"
#include "core/ipc_server.h"
#include "core/json.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/audio_output.h"
#include "platform/desktop_search_bus.h"
#include "platform/dispatch.h"
#include "platform/sound_server.h"
#include "playback/audio_queue.h"
#include "playback/now_playing_snapshot.h"
#include "playback/ring_cache.h"
#include "search/desktop_search.h"
#include "search/session_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace murla::app {

namespace {

// The sound server (and the output module with its libraries) is first
// asked for once there is something to hear, before its first chunk needs
// it: when the first session's narration is made, or a sound is asked for.
// A start with nothing to say does not load it. The question runs off the
// main queue; while the output stays silent, each chunk asks again. The
// decoder's libraries are loaded then too, off the main queue, so that the
// first chunk's start does not.
void lookForSoundServerSoon() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::AudioOutput::loadDecoderSoon();
    platform::SoundServer::ask();
  });
}

}  // namespace

void AppCoordinator::requireParts(const CoordinatorParts& parts) {
  const std::pair<bool, const char*> required[] = {
      {bool(parts.seams.search), "seams.search"}, {bool(parts.seams.inject), "seams.inject"},
      {bool(parts.seams.speak), "seams.speak"},   {bool(parts.menu), "menu"},
      {bool(parts.narration), "narration"},       {bool(parts.oneShotEngine), "oneShotEngine"},
      {bool(parts.spawnDisabled), "spawnDisabled"}, {bool(parts.startAtLogin), "startAtLogin"},
      {bool(parts.shell), "shell"},                 {bool(parts.windows), "windows"},
      {bool(parts.captions), "captions"},         {bool(parts.stateStore), "stateStore"},
      {bool(parts.queues.workerStart), "queues.workerStart"}, {bool(parts.queues.workerStop), "queues.workerStop"},
      {bool(parts.queues.play), "queues.play"},     {bool(parts.queues.nowPlaying), "queues.nowPlaying"},
  };
  for (const auto& [set, name] : required)
    if (!set) throw std::invalid_argument(std::string("coordinator part missing: ") + name);
}

NarrationFactory AppCoordinator::askingForSoundFirst(NarrationFactory make) {
  return [make = std::move(make)](NarrationArgs args) {
    lookForSoundServerSoon();
    return make(std::move(args));
  };
}

std::shared_ptr<AppCoordinator> AppCoordinator::create(std::string socketPath, CoordinatorParts parts,
                                                       CoordinatorComponents components) {
  MURLA_ASSERT_MAIN_THREAD();
  requireParts(parts);
  std::shared_ptr<AppCoordinator> made(
      new AppCoordinator(std::move(socketPath), std::move(parts), std::move(components)));
  made->history_->openPages = TranscriptPages::open;
  made->wireDictation();
  std::weak_ptr<AttachedSessions> sessions = made->sessions_;
  made->menu_->setFollowed([sessions](const std::string& id) {
    auto s = sessions.lock();
    return s && s->isFollowed(id);
  });
  return made;
}

AppCoordinator::AppCoordinator(std::string socketPath, CoordinatorParts parts, CoordinatorComponents c)
    : socketPath_(std::move(socketPath)),
      parts_(std::move(parts)),
      queue_(std::move(c.queue)),
      nowPlayingSnapshot_(std::move(c.nowPlayingSnapshot)),
      history_(std::move(c.history)),
      captionWindow_(parts_.captions.get()),
      sessionIndex_(std::move(c.sessionIndex)),
      stateFile_(std::move(c.stateFile)),
      engines_(std::move(c.engines)),
      discovery_(std::move(c.discovery)),
      menu_(std::move(c.menu)),
      playback_(std::move(c.playback)),
      mediaKeys_(playback_),
      sessions_(std::move(c.sessions)),
      ticker_(std::move(c.ticker)),
      ducker_(std::move(c.ducker)),
      attacher_(std::move(c.attacher)),
      desktopSearch_(std::move(c.desktopSearch)),
      ipc_(std::move(c.ipc)),
      playFiles_(std::move(c.playFiles)),
      publishDesktopSearch_(std::move(c.publishDesktopSearch)),
      quitSteps_(std::move(c.quitSteps)),
      log_(Log::shared()->child({{"class", "AppCoordinator"}})) {}

AppCoordinator::~AppCoordinator() = default;

// ---------------------------------------------------------------- start

void AppCoordinator::start() {
  MURLA_ASSERT_MAIN_THREAD();
  if (started_) return;
  started_ = true;

  installRemoteCommandHandlers();
  queue_->setSnapshotWriter(nowPlayingSnapshot_);
  wireCallbacks();
  playback_->applyHistoryState(history_->state());

  // The socket accepts as early as it can: what it hears is handled on the
  // main queue, so only once this start is over.
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  ipc_->onCommand = [weak](const Json& command) {
    if (auto self = weak.lock()) self->handleIPC(command);
  };
  ipc_->start();
  // A socket file removed under the running service is noticed and bound
  // again, rather than control being lost for the rest of the run.
  ticker_->afterTick = [weak] {
    if (auto self = weak.lock()) self->ipc_->keepListening();
  };

  // The search panel reads the index through us.
  parts_.seams.search->attachHost(searchPanelHost());
  // The session index, told every agent's folders (nothing on Linux lists the
  // sessions the agents run, so it stands in for that discovery): the cache
  // (read on the index's queue, which every lookup waits behind), a rescan in
  // the background, then the live watch.
  sessionIndex_->setAgentRoots(search::otherAgentRootDirs());
  sessionIndex_->bootstrap();
  std::weak_ptr<search::SessionIndex> index = sessionIndex_;
  sessionIndex_->reconcile(std::nullopt, [index] {
    if (auto i = index.lock()) i->startWatching();
  });

  // What an earlier run was narrating goes on, before the first tick counts
  // the sessions.
  sessions_->resumeListed();
  ticker_->applyState();
  if (stateFile_->state().captions) captionWindow_->show();
  else captionWindow_->hide();

  addQuitSteps();
  ticker_->start();
  startLaterParts();
}

void AppCoordinator::addQuitSteps() {
  // The order is the root's (coordinator_assembly.cpp).
  for (const auto& step : quitSteps_) parts_.shell->addWorkerStop(step);
}

void AppCoordinator::startLaterParts() {
  // What the first moments do not need comes last: the warm-up run, the
  // search chord's grab on the display, the desktops' search on the session
  // bus, the worker.
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  engines_->warmOneShot();
  parts_.seams.search->registerHotkey();
  // Speak-selection's recordings are ours: queued as temporary chunks, so
  // the player removes each once it is done with it.
  parts_.seams.speak->start([weak](const AudioChunk& chunk) {
    platform::postMain([weak, chunk] {
      if (auto self = weak.lock()) self->play(chunk);
    });
  });
  // Dictation: its keys and, once, its model.
  if (parts_.dictation) {
    parts_.dictation->start();
    // The dictation model is fetched once at the first start without one.
    if (shouldFetchModelAtStart(spawnDisabled(), parts_.dictation->status()))
      parts_.windows->dictationDownloadModelQuietly();
  }
  refreshDictation();
  std::string busError;
  desktopSearchBus_ = publishDesktopSearch_(&busError);
  if (!desktopSearchBus_)
    log_->info("desktop search not offered", {{"cause", busError}});

  if (shouldPrewarmAtLaunch(spawnDisabled())) engines_->prewarm(nullptr);

  // A new user meets the welcome window once start-up is done.
  if (parts_.welcomeWasShown && !parts_.welcomeWasShown()) {
    platform::postMain([weak] {
      if (auto self = weak.lock()) self->parts_.windows->showWelcome();
    });
  }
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
      if (auto self = weak.lock()) self->playback_->applyHistoryState(state);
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
    c.playback_->handleChunkStart(chunk, i, n);
  });
  queue_->onProgress = with([](AppCoordinator& c, double elapsed, double duration) {
    if (duration > 0) c.captionWindow_->showProgress(elapsed / duration);
  });
  queue_->onSpectrum = with([](AppCoordinator& c, const std::vector<float>& levels, const std::vector<float>& peaks) {
    c.captionWindow_->showSpectrum(levels, peaks);
  });
  queue_->onChunkEnd = [] {};
  queue_->onIdle = with([](AppCoordinator& c) {
    c.captionWindow_->showIdle();
    c.captionWindow_->showStatus(ports::NarrationStatus::idle());
    c.menu_->refresh();
  });
  queue_->onPaused = with([](AppCoordinator& c, std::int64_t queued) {
    c.captionWindow_->showStatus(ports::NarrationStatus::paused(queued));
  });
  queue_->onResumed = with([](AppCoordinator& c) {
    const bool busy = c.queue_->isCurrentlyPlaying() || c.queue_->queuedCount() > 0;
    c.captionWindow_->showStatus(busy ? ports::NarrationStatus::playing() : ports::NarrationStatus::idle());
  });

  ports::CaptionActions actions;
  actions.playPause = with([](AppCoordinator& c) { c.playback_->togglePause(); });
  actions.skip = with([](AppCoordinator& c) { c.playback_->skipForward(); });
  actions.restart = with([](AppCoordinator& c) { c.playback_->skipBack(); });
  actions.jumpToLive = with([](AppCoordinator& c) { c.playback_->jumpToLive(); });
  actions.seek = with([](AppCoordinator& c, double fraction) { c.playback_->seek(fraction); });
  // Closing the panel turns captions off even when the coordinator is gone;
  // it is not a dismissal of the kind the menu's toggle records.
  ports::Captions* window = captionWindow_;
  actions.close = [window, store = stateFile_->store()] {
    store->write(StateChange().captions(false), kMainQueueLockWait);
    window->hide();
  };
  captionWindow_->setActions(std::move(actions));

  parts_.menu->setActions(menuActions());
}

// ---------------------------------------------------------------- components

std::size_t AppCoordinator::activeNativeTailerCount() const { return sessions_->activeTailerCount(); }
std::set<std::string> AppCoordinator::currentAttachedIds() const {
  MURLA_ASSERT_MAIN_THREAD();
  return stateFile_->sessions(nullptr).attachedIds();
}

std::function<std::shared_ptr<const search::SearchCorpus>()> AppCoordinator::corpusSource() const {
  std::weak_ptr<search::SessionIndex> index = sessionIndex_;
  return [index]() -> std::shared_ptr<const search::SearchCorpus> {
    auto i = index.lock();
    return i ? i->searchCorpus() : nullptr;
  };
}

// Shares the coordinator's life: the panel holds it weakly, so it asks
// nothing of a coordinator that is gone.
std::shared_ptr<ports::SearchPanelHost> AppCoordinator::searchPanelHost() {
  MURLA_ASSERT_MAIN_THREAD();
  return std::shared_ptr<ports::SearchPanelHost>(shared_from_this(), &panelHost_);
}

std::function<std::shared_ptr<const search::SearchCorpus>()> AppCoordinator::PanelHost::corpusSource() const {
  return coordinator_.corpusSource();
}
ports::IndexProgress AppCoordinator::PanelHost::indexProgress() const { return coordinator_.indexProgress(); }
std::set<std::string> AppCoordinator::PanelHost::currentAttachedIds() const {
  return coordinator_.currentAttachedIds();
}
void AppCoordinator::PanelHost::attachSession(const std::string& id, const std::string& cwd) {
  coordinator_.openIndexedSession(id, cwd);
}

ports::IndexProgress AppCoordinator::indexProgress() const {
  MURLA_ASSERT_MAIN_THREAD();
  const auto p = sessionIndex_->reconcileProgress();
  return {p.total, p.done, p.inFlight};
}

// ---------------------------------------------------------------- playback control

void AppCoordinator::applyHistoryState(const MessageHistoryQueueState& state) { playback_->applyHistoryState(state); }
void AppCoordinator::togglePause() { playback_->togglePause(); }
void AppCoordinator::applyPauseState(bool paused) { playback_->applyPauseState(paused); }
bool AppCoordinator::isPaused() const { return playback_->isPaused(); }
void AppCoordinator::skipCurrent() { playback_->skipCurrent(); }
void AppCoordinator::setVolume(int percent) { playback_->setVolume(percent); }
void AppCoordinator::handleScrub(std::int64_t toIndex) { playback_->handleScrub(toIndex); }
bool AppCoordinator::userDismissedCaptionsAfterAttach() const { return playback_->userDismissedCaptions(); }
void AppCoordinator::setUserDismissedCaptionsAfterAttach(bool value) { playback_->setUserDismissedCaptions(value); }

// ---------------------------------------------------------------- state tick

void AppCoordinator::applyState() {
  MURLA_ASSERT_MAIN_THREAD();
  ticker_->applyState();
}
void AppCoordinator::_testFlushStateWrites() { stateFile_->flush(); }

// ---------------------------------------------------------------- sessions

void AppCoordinator::attachSession(const std::string& id, const std::string& cwd) { sessions_->attach(id, cwd); }

void AppCoordinator::openIndexedSession(const std::string& id, const std::string& cwd) {
  MURLA_ASSERT_MAIN_THREAD();
  std::weak_ptr<AttachedSessions> sessions = sessions_;
  desktopSearch_->openSession(id, [sessions, id, cwd] {
    if (auto s = sessions.lock()) s->attach(id, cwd);
  });
}

void AppCoordinator::attachSessionLocal(const std::string& id, const std::string& cwd, const std::string& transcript,
                                        const std::string& source, const std::string& branch,
                                        const std::string& title) {
  sessions_->attachLocal(id, cwd, transcript, source, branch, title);
}

void AppCoordinator::detachSessionLocal(const std::string& id) { sessions_->detachLocal(id); }

void AppCoordinator::persistTailOffset(const std::string& sessionId, const transcripts::TailOffset& offset) {
  sessions_->persistTailOffset(sessionId, offset);
}

std::vector<ports::DiscoveredRow> AppCoordinator::recentSessionsForMenu() const { return menu_->recentSessions(); }

// ---------------------------------------------------------------- engines

bool AppCoordinator::spawnDisabled() const { return engines_->spawnDisabled(); }
bool AppCoordinator::ctlSpawnDisabled() { return CompanionCalls::ctlSpawnDisabled(); }

// ---------------------------------------------------------------- control commands

void AppCoordinator::handleIPC(const Json& command) {
  MURLA_ASSERT_MAIN_THREAD();
  if (auto why = ports::dispatchControlCommand(command, *this))
    log_->child({{"method", "handleIPC"}})
        ->warn("ipc refused", {{"input", {{"cmd", json::getString(command, "cmd").value_or("<absent>")}, {"cause", *why}}}});
}

void AppCoordinator::_selftestDispatchIPC(const Json& command) { handleIPC(IPCServer::normalize(command)); }

void AppCoordinator::play(const AudioChunk& chunk) {
  MURLA_ASSERT_MAIN_THREAD();
  lookForSoundServerSoon();
  // Whatever path a "play" names is looked at and copied off the main
  // queue: it may be huge, or not audio at all.
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  playFiles_->async([weak, chunk, ringCopy = history_->ring()->preparedCopyPath()] {
    std::string why;
    if (!platform::AudioOutput::canDecode(chunk.url, &why)) {
      AudioQueue::deleteIfEphemeral(chunk);
      platform::postMain([weak, why] {
        if (auto self = weak.lock())
          self->log_->child({{"method", "play"}})->warn("play: not audio the output can decode", {{"cause", why}});
      });
      return;
    }
    struct stat st {};
    std::optional<std::string> copy;
    if (::stat(chunk.url.c_str(), &st) == 0 && st.st_size <= RingCacheProvider::kMaxChunkBytes) {
      (void)files::makeParentFolders(ringCopy);  // a failure shows as no copy
      if (files::copyToNew(chunk.url, ringCopy)) copy = ringCopy;
    }
    platform::postMain([weak, chunk, copy, bytes = static_cast<std::int64_t>(st.st_size)] {
      auto self = weak.lock();
      if (!self) {
        if (copy) ::unlink(copy->c_str());
        return;
      }
      if (copy) {
        self->history_->recordLive(chunk, copy);
      } else {
        // Played, but too long to keep for replay.
        self->log_->child({{"method", "play"}})
            ->info("play: not kept in the history ring", {{"input", {{"bytes", bytes}, {"limit", RingCacheProvider::kMaxChunkBytes}}}});
      }
      self->queue_->enqueue(chunk);
    });
  });
}

void AppCoordinator::setCaptionText(const std::string& text) { captionWindow_->showText(text); }
void AppCoordinator::highlightCaption(double progress) { captionWindow_->showProgress(progress); }
// The tick follows the file's flag, so the flag is set first: otherwise the
// next tick would undo the command.
void AppCoordinator::showCaptions() {
  MURLA_ASSERT_MAIN_THREAD();
  if (!stateFile_->state().captions) stateFile_->write(StateChange().captions(true));
  captionWindow_->show();
}
void AppCoordinator::hideCaptions() {
  MURLA_ASSERT_MAIN_THREAD();
  if (stateFile_->state().captions) stateFile_->write(StateChange().captions(false));
  captionWindow_->hide();
}

void AppCoordinator::stopNarration() {
  MURLA_ASSERT_MAIN_THREAD();
  // The narration first: the chunks the clear drops then count against
  // messages already cut short.
  sessions_->cutNarrationShort();
  playback_->stopPlayback();
}

void AppCoordinator::clearPlayback() {
  MURLA_ASSERT_MAIN_THREAD();
  stopNarration();
  history_->clearAll();
}

void AppCoordinator::quit() { parts_.shell->quitNow(); }

void AppCoordinator::openSearch() { parts_.seams.search->open(); }
void AppCoordinator::openSettings() { parts_.windows->showSettings(std::nullopt); }

void AppCoordinator::inject(const std::string& text, bool submit) {
  MURLA_ASSERT_MAIN_THREAD();
  const std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  if (stateFile_->state().voiceCommandsEnabled) {
    if (auto command = ports::VoiceCommandParser::parse(trimmed)) {
      voiceCommandDispatch().dispatch(*command);
      return;
    }
  }
  if (_selftestRemoteInjectSink) {
    _selftestRemoteInjectSink(trimmed, submit);
    return;
  }
  parts_.seams.inject->inject(trimmed, submit);
}

void AppCoordinator::speakText(const std::string& text) {
  MURLA_ASSERT_MAIN_THREAD();
  lookForSoundServerSoon();
  parts_.seams.speak->speakText(text);
}
void AppCoordinator::speakFile(const std::string& path) {
  MURLA_ASSERT_MAIN_THREAD();
  lookForSoundServerSoon();
  parts_.seams.speak->speakFile(path);
}
void AppCoordinator::speakSelection() {
  MURLA_ASSERT_MAIN_THREAD();
  lookForSoundServerSoon();
  parts_.seams.speak->speakSelection();
}

void AppCoordinator::attachAgentSession(const transcripts::SessionAddress& s) {
  sessions_->attachLocal(s.id, s.cwd, s.transcript, s.source, s.branch, s.title);
}

void AppCoordinator::openUrl(const std::string& url) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!desktopSearch_->openFromURLString(url))
    log_->info("link not handled", {{"input", {{"url", url}}}});
}

}  // namespace murla::app
