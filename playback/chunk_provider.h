#pragma once
// Where the audio of a message on the history timeline comes from: the ring
// of played chunks, re-synthesis, or a chain of both. A request carries the
// caller's generation; once the caller has moved on (a newer request, back
// to live) the provider delivers nothing more and stays silent.

#include "playback/audio_chunk.h"
#include "playback/timeline_index.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla {

class MessageChunkProvider {
 public:
  // May be asked from any thread: providers ask it on their own queues too.
  using IsCurrent = std::function<bool(std::int64_t generation)>;
  using OnChunk = std::function<void(const AudioChunk&)>;
  using OnDone = std::function<void()>;

  virtual ~MessageChunkProvider() = default;

  // The chunks of the message held right now, in playing order; nothing when
  // none are. Never blocks, changes nothing.
  virtual std::optional<std::vector<AudioChunk>> cachedChunks(const std::string& messageId) const = 0;

  // Delivers the message's chunks in order through onChunk, then calls
  // onDone once. isCurrent(generation) is asked before each delivery; when it
  // answers false the request ends there, without onDone. onChunk and onDone
  // always run on the main queue, now or later. Call on the main queue.
  virtual void resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent,
                             OnChunk onChunk, OnDone onDone) = 0;
};

using ChunkProviderPtr = std::shared_ptr<MessageChunkProvider>;

// The request counter a caller of resolveChunks keeps: raised on the main
// queue, read from any thread. Its checker holds it alive, so a request that
// outlives the caller still reads a valid counter.
class ResolveGeneration : public std::enable_shared_from_this<ResolveGeneration> {
 public:
  static std::shared_ptr<ResolveGeneration> create() {
    return std::shared_ptr<ResolveGeneration>(new ResolveGeneration());
  }
  std::int64_t current() const { return value_.load(std::memory_order_acquire); }
  // Supersedes every request made so far; returns the new generation.
  std::int64_t advance() { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  void set(std::int64_t value) { value_.store(value, std::memory_order_release); }
  bool isCurrent(std::int64_t generation) const { return current() == generation; }
  MessageChunkProvider::IsCurrent checker() const {
    return [self = shared_from_this()](std::int64_t generation) { return self->isCurrent(generation); };
  }

 private:
  ResolveGeneration() = default;
  std::atomic<std::int64_t> value_{0};
};

}  // namespace murla
