#include "playback/resynth_provider.h"

#include "core/json.h"
#include "core/text.h"
#include "platform/dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace murla {

namespace {

std::optional<std::string> textAmong(const std::vector<transcripts::HistoryMessage>& messages,
                                     const std::string& messageId) {
  for (const auto& m : messages) {
    if (m.messageId == messageId) return m.text;
  }
  return std::nullopt;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name of its own for every request: an overtaken request that is being
// cleaned up must never remove the output of a newer one for the same
// message.
std::string outputName() {
  static std::atomic<std::uint64_t> counter{0};
  return "resynth-" + std::to_string(counter.fetch_add(1) + 1) + ".wav";
}

}  // namespace

std::optional<std::string> findMessageText(HistoryPages& history, const std::string& messageId,
                                           int pageSize) {
  if (auto text = textAmong(history.loadedMessages(), messageId)) return text;
  while (!history.isExhausted()) {
    const auto page = history.loadOlder(pageSize);
    if (page.empty()) break;
    if (auto text = textAmong(page, messageId)) return text;
  }
  return textAmong(history.loadedMessages(), messageId);
}

ResynthProvider::ResynthProvider(std::shared_ptr<HistoryPages> history,
                                 std::shared_ptr<RingCacheProvider> ring, SynthFunction synth)
    : history_(std::move(history)),
      ring_(std::move(ring)),
      synth_(std::move(synth)),
      synthQueue_(std::make_shared<platform::SerialQueue>(kQueueLabel)),
      log_(Log::shared()->child({{"class", "ResynthProvider"}})) {}

ResynthProvider::~ResynthProvider() = default;

void ResynthProvider::resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent,
                                    OnChunk onChunk, OnDone onDone) {
  std::optional<std::string> text;
  if (history_) text = findMessageText(*history_, ref.messageId, kTextPageSize);
  if (!text || text->empty() || !ring_ || !synth_) {
    onDone();
    return;
  }
  const std::string folder = ring_->messageFolder(ref.messageId);
  const std::string output = folder + "/" + outputName();

  synthQueue_->async([queue = synthQueue_, ring = ring_, synth = synth_, log = log_, text = std::move(*text), folder,
                      output, ref, generation, isCurrent = std::move(isCurrent), onChunk = std::move(onChunk),
                      onDone = std::move(onDone)]() mutable {
    if (!isCurrent(generation)) return;
    bool ok = false;
    // Never synthesise through a link standing where the folder should be.
    if (ring->prepareMessageFolder(folder)) {
      ::unlink(output.c_str());
      try {
        ok = synth(text, output);
      } catch (...) {
        ok = false;  // an engine that throws produced nothing
      }
    }
    platform::postMain([ring = std::move(ring), log = std::move(log), text = std::move(text), output, ref, generation,
                        ok, isCurrent = std::move(isCurrent), onChunk = std::move(onChunk),
                        onDone = std::move(onDone)] {
      if (!isCurrent(generation)) {
        ::unlink(output.c_str());
        return;
      }
      if (!ok || !isRegularFile(output)) {
        log->warn("resynth produced no audio; message stays cold",
                  {{"method", "resolveChunks"}, {"input", {{"messageId", text::graphemePrefix(ref.messageId, 8)}}}});
        onDone();
        return;
      }
      AudioChunk chunk;
      chunk.url = output;
      chunk.text = text;
      chunk.title = "Replay";
      chunk.artist = "TTS";
      chunk.albumLine = text::graphemePrefix(text, 80);
      chunk.sessionId = ref.sessionId;
      chunk.messageId = ref.messageId;
      chunk.ephemeral = false;
      if (auto copy = ring->durableCopy(chunk, ref.messageId)) {
        ring->appendToHot(ref.messageId, *copy);
        if (copy->url != output) ::unlink(output.c_str());
        onChunk(*copy);
      }
      onDone();  // a failed copy was logged by the ring; its output stays
    });
  });
}

std::optional<std::vector<AudioChunk>> ChainProvider::cachedChunks(const std::string& messageId) const {
  for (const auto& provider : providers_) {
    if (auto chunks = provider->cachedChunks(messageId)) return chunks;
  }
  return std::nullopt;
}

void ChainProvider::resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent,
                                  OnChunk onChunk, OnDone onDone) {
  if (providers_.empty()) {
    onDone();
    return;
  }
  MessageChunkProvider* chosen = providers_.back().get();
  for (const auto& provider : providers_) {
    if (provider->cachedChunks(ref.messageId)) {
      chosen = provider.get();
      break;
    }
  }
  chosen->resolveChunks(ref, generation, std::move(isCurrent), std::move(onChunk), std::move(onDone));
}

}  // namespace murla
