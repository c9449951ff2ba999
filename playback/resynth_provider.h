#pragma once
// Audio for a message the ring no longer holds ("cold"): its text is looked
// up in the session's transcript and, on a serial queue of the provider's
// own, cleaned and cut into chunks exactly as live narration does (the same
// cleaner and the same cut), so a replay sounds and reads as the message did
// live. Each chunk is synthesised into the message's ring folder and
// delivered as it is made; the ring keeps the message once every chunk is
// made. The chain puts the ring first and re-synthesis last behind one
// provider.
//
// The synthesis function is handed in (the coordinator supplies the speech
// engine's), so this folder needs no engine.

#include "core/log.h"
#include "playback/chunk_provider.h"
#include "playback/history_pages.h"
#include "playback/ring_cache.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::platform {
class SerialQueue;
}

namespace murla {

// The text of a message of the transcript: first among the messages already
// loaded, then paging older ones `pageSize` at a time until it turns up or
// the transcript runs out. Pages it loads stay loaded in `history`.
std::optional<std::string> findMessageText(HistoryPages& history, const std::string& messageId,
                                           int pageSize);

class ResynthProvider : public MessageChunkProvider {
 public:
  // Writes a complete WAV of the text (one chunk of the cleaned message) at
  // the path (its folder exists, no file stands there) and answers whether
  // it did. May block for as long as synthesis takes; only ever called on
  // the provider's queue.
  using SynthFunction = std::function<bool(const std::string& text, const std::string& outputWav)>;

  static constexpr int kTextPageSize = 16;
  static constexpr const char* kQueueLabel = "murla.resynth";
  // Characters of the cleaned text that label each chunk for the system.
  static constexpr std::size_t kAlbumLineChars = 80;

  ResynthProvider(std::shared_ptr<HistoryPages> history, std::shared_ptr<RingCacheProvider> ring,
                  SynthFunction synth);
  ~ResynthProvider() override;

  // Holds nothing itself.
  std::optional<std::vector<AudioChunk>> cachedChunks(const std::string&) const override { return std::nullopt; }
  // The text is looked up at once (on the main queue); cleaning, cutting and
  // synthesis run on the provider's queue; each chunk comes back on the
  // main queue, where the generation is asked again. A chunk that cannot be
  // made ends the request there and the message stays cold; a request
  // overtaken midway removes what it made.
  void resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent, OnChunk onChunk,
                     OnDone onDone) override;

 private:
  std::shared_ptr<HistoryPages> history_;
  std::shared_ptr<RingCacheProvider> ring_;
  SynthFunction synth_;
  // Shared with the work it runs, so requests still queued when the provider
  // goes finish on their own instead of holding up whoever dropped it.
  std::shared_ptr<platform::SerialQueue> synthQueue_;
  LogPtr log_;
};

// Tries each provider in turn: one that already has the message serves it;
// when none has, the final provider resolves it.
class ChainProvider : public MessageChunkProvider {
 public:
  explicit ChainProvider(std::vector<ChunkProviderPtr> providers) : providers_(std::move(providers)) {}

  std::optional<std::vector<AudioChunk>> cachedChunks(const std::string& messageId) const override;
  void resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent, OnChunk onChunk,
                     OnDone onDone) override;

  const std::vector<ChunkProviderPtr>& providers() const { return providers_; }

 private:
  std::vector<ChunkProviderPtr> providers_;
};

}  // namespace murla
