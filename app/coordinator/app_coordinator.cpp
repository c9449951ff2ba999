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
#include "platform/mpris.h"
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
// decoder's libraries and, once the server answers with an output, the
// output's are loaded then too, off the main queue, so that the first
// chunk's start does not load them. The now-playing centre is made then
// too when the start has not made it yet (a resumed session speaks before
// the start's later parts run), so that its MPRIS player takes its bus name
// before the first chunk plays rather than as it starts.
void lookForSoundServerSoon() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::AudioOutput::loadModulesSoon();
    platform::SoundServer::ask();
    (void)platform::NowPlayingCenter::shared();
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
      {bool(parts.captions), "captions"},         {bool(parts.stateFile), "stateFile"},
      {bool(parts.defaults), "defaults"},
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
  made->components_.history->openPages = TranscriptPages::open;
  made->wireDictation();
  std::weak_ptr<AttachedSessions> sessions = made->components_.sessions;
  made->components_.menu->setFollowed([sessions](const std::string& id) {
    auto s = sessions.lock();
    return s && s->isFollowed(id);
  });
  return made;
}

AppCoordinator::AppCoordinator(std::string socketPath, CoordinatorParts parts, CoordinatorComponents c)
    : socketPath_(std::move(socketPath)),
      parts_(std::move(parts)),
      components_(std::move(c)),
      captionWindow_(parts_.captions.get()),
      mediaKeys_(components_.playback),
      log_(Log::shared()->child({{"class", "AppCoordinator"}})) {}

AppCoordinator::~AppCoordinator() = default;

// ---------------------------------------------------------------- start

void AppCoordinator::start() {
  MURLA_ASSERT_MAIN_THREAD();
  if (started_) return;
  started_ = true;

  installRemoteCommandHandlers();
  components_.queue->setSnapshotWriter(components_.nowPlayingSnapshot);
  wireCallbacks();
  components_.playback->applyHistoryState(components_.history->state());

  // The socket accepts as early as it can: what it hears is handled on the
  // main queue, so only once this start is over.
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  components_.ipc->onCommand = [weak](const Json& command) {
    if (auto self = weak.lock()) self->handleIPC(command);
  };
  components_.ipc->start();
  // A socket file removed under the running service is noticed and bound
  // again, rather than control being lost for the rest of the run.
  components_.ticker->afterTick = [weak] {
    if (auto self = weak.lock()) self->components_.ipc->keepListening();
  };

  // The search panel reads the index through us.
  parts_.seams.search->attachHost(searchPanelHost());
  // The session index, told every agent's folders (nothing on Linux lists the
  // sessions the agents run, so it stands in for that discovery): the cache
  // (read on the index's queue, which every lookup waits behind), a rescan in
  // the background, then the live watch.
  components_.sessionIndex->setAgentRoots(search::otherAgentRootDirs());
  components_.sessionIndex->bootstrap();
  std::weak_ptr<search::SessionIndex> index = components_.sessionIndex;
  components_.sessionIndex->reconcile(std::nullopt, [index] {
    if (auto i = index.lock()) i->startWatching();
  });

  addQuitSteps();
  // What an earlier run was narrating goes on, before the first tick counts
  // the sessions: the tick, the captions as the file has them, the repeating
  // tick and the later parts follow once the file and the transcripts it
  // lists have been looked at off the main queue (the file parsed there is
  // not parsed again by the parts that read it). The later parts are a task
  // of their own, so that lines waiting on the socket are taken in between.
  components_.sessions->resumeListed([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->components_.ticker->applyState();
    if (self->components_.stateFile->state().captions) self->captionWindow_->show();
    else self->captionWindow_->hide();
    self->components_.ticker->start();
    platform::postMain([weak] {
      if (auto self = weak.lock()) self->startLaterParts();
    });
  });
}

void AppCoordinator::addQuitSteps() {
  // The order is the root's (coordinator_assembly.cpp).
  for (const auto& step : components_.quitSteps) parts_.shell->addWorkerStop(step);
}

void AppCoordinator::startLaterParts() {
  // What the first moments do not need comes last: the warm-up run, the
  // search chord's grab on the display, the desktops' search on the session
  // bus, the worker.
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  components_.engines->warmOneShot();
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
  desktopSearchBus_ = components_.publishDesktopSearch(&busError);
  if (!desktopSearchBus_)
    log_->info("desktop search not offered", {{"cause", busError}});
  // The media keys installed at the start reach the service through its
  // media player on the same bus, there for as long as the service runs.
  (void)platform::NowPlayingCenter::shared();

  if (shouldPrewarmAtLaunch(spawnDisabled())) components_.engines->prewarm(nullptr);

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
  components_.history->onStateChange = [weak](const MessageHistoryQueueState& state) {
    platform::postMain([weak, state] {
      if (auto self = weak.lock()) self->components_.playback->applyHistoryState(state);
    });
  };
  // A previous press or a scrub that waited for the session's older messages.
  components_.history->onLateOutcome =
      with([](AppCoordinator& c, const SkipOutcome& outcome) { c.components_.playback->applySkipOutcome(outcome); });
  components_.history->audioProbe = [weak] {
    auto self = weak.lock();
    return self ? self->components_.playback->audioProbe() : AudioProbe();
  };

  components_.queue->onChunkStart =
      with([](AppCoordinator& c, const AudioChunk& chunk, std::int64_t i, std::int64_t n) {
        c.components_.playback->handleChunkStart(chunk, i, n);
      });
  components_.queue->onProgress = with([](AppCoordinator& c, double elapsed, double duration) {
    if (duration > 0) c.captionWindow_->showProgress(elapsed / duration);
  });
  components_.queue->onSpectrum =
      with([](AppCoordinator& c, const std::vector<float>& levels, const std::vector<float>& peaks) {
        c.captionWindow_->showSpectrum(levels, peaks);
      });
  components_.queue->onChunkEnd = [] {};
  components_.queue->onIdle = with([](AppCoordinator& c) {
    c.captionWindow_->showIdle();
    c.captionWindow_->showStatus(ports::NarrationStatus::idle());
    c.components_.menu->refresh();
  });
  components_.queue->onPaused = with([](AppCoordinator& c, std::int64_t queued) {
    c.captionWindow_->showStatus(ports::NarrationStatus::paused(queued));
  });
  components_.queue->onResumed = with([](AppCoordinator& c) {
    const bool busy = c.components_.queue->isCurrentlyPlaying() || c.components_.queue->queuedCount() > 0;
    c.captionWindow_->showStatus(busy ? ports::NarrationStatus::playing() : ports::NarrationStatus::idle());
  });

  ports::CaptionActions actions;
  actions.playPause = with([](AppCoordinator& c) { c.components_.playback->togglePause(); });
  actions.skip = with([](AppCoordinator& c) { c.components_.playback->skipForward(); });
  actions.restart = with([](AppCoordinator& c) { c.components_.playback->skipBack(); });
  actions.jumpToLive = with([](AppCoordinator& c) { c.components_.playback->jumpToLive(); });
  actions.seek = with([](AppCoordinator& c, double fraction) { c.components_.playback->seek(fraction); });
  // Closing the panel turns captions off even when the coordinator is gone;
  // it is not a dismissal of the kind the menu's toggle records.
  ports::Captions* window = captionWindow_;
  actions.close = [window, stateFile = components_.stateFile] {
    stateFile->set(StateChange().captions(false));
    window->hide();
  };
  captionWindow_->setActions(std::move(actions));

  parts_.menu->setActions(menuActions());
}

// ---------------------------------------------------------------- components

std::size_t AppCoordinator::activeNativeTailerCount() const { return components_.sessions->activeTailerCount(); }
std::set<std::string> AppCoordinator::currentAttachedIds() const {
  MURLA_ASSERT_MAIN_THREAD();
  return components_.stateFile->sessions(nullptr).attachedIds();
}

std::function<std::shared_ptr<const search::SearchCorpus>()> AppCoordinator::corpusSource() const {
  std::weak_ptr<search::SessionIndex> index = components_.sessionIndex;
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
  const auto p = components_.sessionIndex->reconcileProgress();
  return {p.total, p.done, p.inFlight};
}

// ---------------------------------------------------------------- playback control

void AppCoordinator::applyHistoryState(const MessageHistoryQueueState& state) {
  components_.playback->applyHistoryState(state);
}
void AppCoordinator::togglePause() { components_.playback->togglePause(); }
void AppCoordinator::applyPauseState(bool paused) { components_.playback->applyPauseState(paused); }
bool AppCoordinator::isPaused() const { return components_.playback->isPaused(); }
void AppCoordinator::skipCurrent() { components_.playback->skipCurrent(); }
void AppCoordinator::setVolume(int percent) { components_.playback->setVolume(percent); }
void AppCoordinator::handleScrub(std::int64_t toIndex) { components_.playback->handleScrub(toIndex); }
bool AppCoordinator::userDismissedCaptionsAfterAttach() const { return components_.playback->userDismissedCaptions(); }
void AppCoordinator::setUserDismissedCaptionsAfterAttach(bool value) {
  components_.playback->setUserDismissedCaptions(value);
}

// ---------------------------------------------------------------- state tick

void AppCoordinator::applyState() {
  MURLA_ASSERT_MAIN_THREAD();
  components_.ticker->applyState();
}
void AppCoordinator::_testFlushStateWrites() { components_.stateFile->flush(); }

// ---------------------------------------------------------------- sessions

void AppCoordinator::attachSession(const std::string& id, const std::string& cwd) {
  components_.sessions->attach(id, cwd);
}

void AppCoordinator::openIndexedSession(const std::string& id, const std::string& cwd) {
  MURLA_ASSERT_MAIN_THREAD();
  std::weak_ptr<AttachedSessions> sessions = components_.sessions;
  components_.desktopSearch->openSession(id, [sessions, id, cwd] {
    if (auto s = sessions.lock()) s->attach(id, cwd);
  });
}

void AppCoordinator::attachSessionLocal(const std::string& id, const std::string& cwd, const std::string& transcript,
                                        const std::string& source, const std::string& branch,
                                        const std::string& title) {
  components_.sessions->attachLocal(id, cwd, transcript, source, branch, title);
}

void AppCoordinator::detachSessionLocal(const std::string& id) { components_.sessions->detachLocal(id); }

void AppCoordinator::persistTailOffset(const std::string& sessionId, const transcripts::TailOffset& offset) {
  components_.sessions->persistTailOffset(sessionId, offset);
}

std::vector<ports::DiscoveredRow> AppCoordinator::recentSessionsForMenu() const {
  return components_.menu->recentSessions();
}

// ---------------------------------------------------------------- engines

bool AppCoordinator::spawnDisabled() const { return components_.engines->spawnDisabled(); }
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
  components_.playFiles->async([weak, chunk, ringCopy = components_.history->ring()->preparedCopyPath()] {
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
        self->components_.history->recordLive(chunk, copy);
      } else {
        // Played, but too long to keep for replay.
        self->log_->child({{"method", "play"}})
            ->info("play: not kept in the history ring", {{"input", {{"bytes", bytes}, {"limit", RingCacheProvider::kMaxChunkBytes}}}});
      }
      self->components_.queue->enqueue(chunk);
    });
  });
}

void AppCoordinator::setCaptionText(const std::string& text) { captionWindow_->showText(text); }
void AppCoordinator::highlightCaption(double progress) { captionWindow_->showProgress(progress); }
// The tick follows the file's flag, so the flag is set first: otherwise the
// next tick would undo the command.
void AppCoordinator::showCaptions() {
  MURLA_ASSERT_MAIN_THREAD();
  if (!components_.stateFile->state().captions) components_.stateFile->set(StateChange().captions(true));
  captionWindow_->show();
  components_.menu->refresh();  // its Captions row follows the flag
}
void AppCoordinator::hideCaptions() {
  MURLA_ASSERT_MAIN_THREAD();
  if (components_.stateFile->state().captions) components_.stateFile->set(StateChange().captions(false));
  captionWindow_->hide();
}

void AppCoordinator::stopNarration() {
  MURLA_ASSERT_MAIN_THREAD();
  // The narration first: the chunks the clear drops then count against
  // messages already cut short.
  components_.sessions->cutNarrationShort();
  components_.playback->stopPlayback();
}

void AppCoordinator::clearPlayback() {
  MURLA_ASSERT_MAIN_THREAD();
  stopNarration();
  components_.history->clearAll();
}

void AppCoordinator::quit() { parts_.shell->quitNow(); }

void AppCoordinator::openSearch() { parts_.seams.search->open(); }
void AppCoordinator::openSettings() { parts_.windows->showSettings(std::nullopt); }

void AppCoordinator::inject(const std::string& text, bool submit) {
  MURLA_ASSERT_MAIN_THREAD();
  const std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  if (components_.stateFile->state().voiceCommandsEnabled) {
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
  components_.sessions->attachFindingBranch(s);
}

void AppCoordinator::openUrl(const std::string& url) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!components_.desktopSearch->openFromURLString(url))
    log_->info("link not handled", {{"input", {{"url", url}}}});
}

}  // namespace murla::app
