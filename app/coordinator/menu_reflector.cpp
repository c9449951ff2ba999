/*
 * Gathers the playback state, the session lists and the start-at-login and dictation facts, and
 * hands them to the menu, all on the main thread. Both refreshes run through reflect, which takes
 * the state from the tick when there is one and from the state file otherwise; they differ only in
 * whether the facts kept in looked_ are looked up again. Everything is read from the collaborators
 * at each call, and looked_ is the only result kept between calls.
 */
#include "app/coordinator/menu_reflector.h"

#include "core/clock.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "playback/audio_queue.h"
#include "ports/defaults_store.h"

namespace murla::app {

MenuReflector::MenuReflector(std::shared_ptr<ports::MenuTarget> menu, std::shared_ptr<AudioQueue> queue,
                             std::shared_ptr<StateFile> stateFile,
                             std::shared_ptr<const SessionDiscovery> discovery,
                             std::function<bool()> startAtLogin,
                             std::shared_ptr<const ports::DefaultsStore> defaults,
                             std::shared_ptr<ports::DictationControl> dictation)
    : menu_(std::move(menu)),
      queue_(std::move(queue)),
      stateFile_(std::move(stateFile)),
      discovery_(std::move(discovery)),
      startAtLogin_(std::move(startAtLogin)),
      defaults_(std::move(defaults)),
      dictation_(std::move(dictation)) {
  MURLA_ASSERT_MAIN_THREAD();
}

void MenuReflector::refresh(const StateTick* tick) const { reflect(tick, true); }

void MenuReflector::refreshOnTick(const StateTick* tick) const {
  // A tick while the menu is closed shows nobody the facts that change only
  // on the disk: the last ones looked at stand until it opens (its opening
  // looks) or something happens that refreshes it.
  reflect(tick, menu_->isOpen() || !looked_);
}

void MenuReflector::reflect(const StateTick* tick, bool look) const {
  MURLA_ASSERT_MAIN_THREAD();
  // Leaving here keeps looked_ as it was, perhaps still empty; that is why refreshOnTick asks for
  // a look while it is empty, even with the menu closed.
  if (!menu_->isPresent()) return;
  ports::MenuReflection r;
  r.state = tick ? tick->state : stateFile_->state();
  auto* player = queue_->current();
  r.isPlaying = player && player->isPlaying();
  const SessionLists lists = stateFile_->sessions(tick);
  // One instant serves both lists, so a session cannot be active in one and quiet in the other.
  const double now = static_cast<double>(clock::nowMillis());
  for (const auto& session : lists.attached)
    if (!followed_ || followed_(session.id)) r.sessions.push_back(session);
  r.discovered = discovery_->discovered(lists.discovered, now);
  r.recent = discovery_->recent(now);
  if (const auto& chunk = queue_->currentChunk()) r.currentSnippet = chunk->text;
  // refresh always looks and a tick looks while looked_ is empty, so the dereferences below find a
  // value.
  if (look) looked_ = Looked{startAtLogin_(), dictationStatus()};
  r.startAtLogin = looked_->startAtLogin;
  menu_->reflect(r);
  menu_->setSynthesizing(r.state.synthesizing);
  menu_->setPlaying(r.isPlaying, r.state.muted);
  menu_->reflectDictation(looked_->dictation);
}

ports::DictationStatus MenuReflector::dictationStatus() const {
  MURLA_ASSERT_MAIN_THREAD();
  if (dictation_) return dictation_->status();
  ports::DictationStatus status;
  // The indicator's place as stored; anything unknown reads as the default.
  if (auto stored = defaults_->string(ports::kOverlayPositionKey)) {
    for (const auto& place : ports::kOverlayPlaces)
      if (place.raw == *stored) status.overlayPosition = *stored;
  }
  return status;
}

std::vector<ports::DiscoveredRow> MenuReflector::recentSessions() const {
  MURLA_ASSERT_MAIN_THREAD();
  return discovery_->recent(static_cast<double>(clock::nowMillis()));
}

}  // namespace murla::app
