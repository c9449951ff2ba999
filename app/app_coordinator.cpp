/*
 * Carries out control commands on the audio queue, the message history and the caption window, and
 * passes search, text injection, speech and links on to the seams it was given. A command enters
 * through the IPC server's callback and comes back to this object through
 * dispatchControlCommand(), which takes it as the command targets. Live chunks go to both history
 * and queue; a scrub moves the history cursor and may then refill the same queue with an older
 * message.
 */
#include "app/app_coordinator.h"

#include "app/quit_teardown.h"
#include "captions/caption_window.h"
#include "core/ipc_server.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "playback/audio_queue.h"
#include "playback/message_history_queue.h"

namespace murla::app {

AppCoordinator::AppCoordinator(std::string socketPath, Seams seams)
    : queue_(AudioQueue::create()),
      history_(MessageHistoryQueue::create()),
      captionWindow_(std::make_unique<CaptionWindow>()),
      ipc_(std::make_unique<IPCServer>(std::move(socketPath))),
      resolveGeneration_(ResolveGeneration::create()),
      seams_(std::move(seams)) {}

// Defined here because the header only forward-declares CaptionWindow and IPCServer, and a
// unique_ptr needs the complete type to delete it.
AppCoordinator::~AppCoordinator() = default;

void AppCoordinator::start() {
  // Set before the socket starts, so that the first command already finds its handler.
  ipc_->onCommand = [this](const Json& command) { handleIPC(command); };
  ipc_->start();
}

void AppCoordinator::handleIPC(const Json& command) { dispatchControlCommand(command, *this); }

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

void AppCoordinator::quit() { QuitTeardown::shared().quitNow(); }

void AppCoordinator::openSearch() { seams_.search->open(); }

void AppCoordinator::inject(const std::string& text, bool submit) {
  // Text of nothing but whitespace is dropped even with submit set, so submit alone never reaches
  // the target.
  const std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  seams_.inject->inject(trimmed, submit);
}

void AppCoordinator::speakText(const std::string& text) { seams_.speak->speakText(text); }
void AppCoordinator::speakFile(const std::string& path) { seams_.speak->speakFile(path); }
void AppCoordinator::speakSelection() { seams_.speak->speakSelection(); }
void AppCoordinator::openUrl(const std::string& url) { seams_.urlOpen->openFromURLString(url); }

void AppCoordinator::scrub(std::int64_t messagesBack) {
  // The walk has already moved the cursor; its result says what is left to do here. The two flags
  // are never both set.
  const ScrubResult r = walkHistory(*history_, messagesBack);
  if (r.clearQueue) queue_->clear();
  if (!r.resolveCurrent) return;
  if (auto ref = history_->currentMessageRef()) resolveMessage(*ref);
}

// Plays one message of the history: its text on the captions, the queue
// emptied, then its chunks as the history's provider delivers them, as long
// as no newer request has come.
void AppCoordinator::resolveMessage(const MessageRef& ref) {
  // Advanced before the queue is cleared: chunks of an earlier request are stale from here on, so
  // none of them can slip in behind the new message.
  const std::int64_t generation = resolveGeneration_->advance();
  if (auto text = history_->historyText(ref.messageId)) captionWindow_->setText(*text);
  queue_->clear();
  // Weak, so that a callback still held by the provider does not keep the queue alive.
  std::weak_ptr<AudioQueue> weakQueue = queue_;
  auto current = resolveGeneration_->checker();
  history_->chunkProvider()->resolveChunks(
      ref, generation, current,
      [weakQueue, current, generation](const AudioChunk& chunk) {
        if (!current(generation)) return;
        if (auto q = weakQueue.lock()) q->enqueue(chunk);
      },
      [] {});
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
    // Steps that move nothing are paid for too, which bounds every loop below.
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
    // Live before and after a step back: there is no history to enter. step() reports true for
    // this case, so without this return the loop would use up its budget in place.
    if (!cursor().isHistory() && !wasHistory) return {false, true};
  }
  // Comes back from an overshoot or from an older position: for messagesBack 3 and a cursor at 5,
  // the loop above does nothing and this one steps forward until the index is 3. Both loops draw
  // on one budget.
  while (budget > 0 && cursor().isHistory() && cursor().messageIndex > messagesBack) {
    if (!step(false)) break;
  }
  return {false, true};
}

}  // namespace murla::app
