#include "narration/narration_pump.h"

#include "core/service_state.h"
#include "core/text.h"
#include "narration/text/text_cleaner.h"

#include <stdexcept>
#include <utility>

namespace murla {

NarrationPump::NarrationPump(Synth synth, ChunkSink recordLive, ChunkSink enqueue, Settings settings)
    : synth_(std::move(synth)),
      recordLive_(std::move(recordLive)),
      enqueue_(std::move(enqueue)),
      settings_(std::move(settings)) {
  if (!settings_) throw std::invalid_argument("NarrationPump needs its settings");
}

NarrationPump::Settings NarrationPump::stateSwitches(std::function<ServiceState()> state) {
  if (!state) throw std::invalid_argument("NarrationPump needs the settings it follows");
  return [state = std::move(state)]() -> Switches {
    const ServiceState now = state();
    return {now.muted, now.paused};
  };
}

bool NarrationPump::remember(const std::string& key) {
  if (narratedSet_.count(key)) return false;
  if (narratedIds_.size() >= maxRememberedKeys) {
    narratedSet_.erase(narratedIds_.front());
    narratedIds_.pop_front();
  }
  narratedIds_.push_back(key);
  narratedSet_.insert(key);
  return true;
}

void NarrationPump::ingest(const std::string& sessionId, const std::string& messageId, std::string text,
                           std::size_t firstChunk) {
  if (stopped()) return;
  narrate(sessionId, messageId, std::move(text), firstChunk);
  if (onMessageDone && !stopped()) onMessageDone(sessionId, messageId);
}

void NarrationPump::narrate(const std::string& sessionId, const std::string& messageId, std::string text,
                            std::size_t firstChunk) {
  // Remembered before any other check: a message muted or found too short
  // now is never spoken later either.
  if (!remember(sessionId + ":" + messageId)) return;

  // Only mute gates here; a paused player holds what is queued.
  if (settings_().muted) return;
  auto cut = [this] { return cutShort && cutShort(); };
  if (cut()) return;

  std::string cleaned = TextCleaner::cleanForSpeech(text);
  std::string().swap(text);
  if (cut()) return;  // the cleaning of a huge message takes a while
  // Both prefixes walk only their own few characters of a long text.
  if (text::graphemeCount(text::graphemePrefix(cleaned, minSpokenChars)) < minSpokenChars) return;

  // What is left after the chunks heard before, cut as the synthesis cuts:
  // a chunk is a line, so the rest re-cuts into the same chunks.
  std::string rest;
  if (firstChunk > 0) {
    std::size_t index = 0;
    NarrationChunker::forEachRange(cleaned, [&](NarrationChunker::Range r) {
      if (index++ < firstChunk) return;
      if (!rest.empty()) rest += '\n';
      rest.append(r.of(cleaned));
    });
    if (index <= firstChunk) return;
  }

  if (onSynthesisStart) onSynthesisStart(sessionId, messageId);

  const std::string albumLine = text::graphemePrefix(cleaned, albumLineChars);
  if (firstChunk > 0) cleaned = std::move(rest);
  if (!synth_) return;
  synth_(std::move(cleaned), sessionId, messageId, [&](const std::string& pieceText, const std::string& wav) {
    if (stopped() || cut()) return false;
    if (wav.empty()) {
      if (onPieceLost) onPieceLost(sessionId, messageId);
      return true;
    }
    AudioChunk chunk{wav, pieceText, "Claude", "TTS", albumLine, sessionId, messageId, true};
    if (recordLive_) recordLive_(chunk);
    if (enqueue_) enqueue_(chunk);
    return true;
  });
}

}  // namespace murla
