#include "playback/resynth_provider.h"

#include "core/json.h"
#include "core/text.h"
#include "narration/text/spoken_text.h"
#include "narration/text/text_cleaner.h"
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

namespace {

// One request as the main queue sees it: what it delivers to and the
// chunks it has delivered so far, which the ring takes only once the message
// is whole. The queue's work reads only the fixed fields.
struct ResynthRequest {
  std::shared_ptr<RingCacheProvider> ring;
  LogPtr log;
  MessageRef ref;
  std::int64_t generation = 0;
  MessageChunkProvider::IsCurrent isCurrent;
  MessageChunkProvider::OnChunk onChunk;
  MessageChunkProvider::OnDone onDone;
  std::vector<AudioChunk> delivered;  // main queue only
  bool ended = false;                 // main queue only

  bool current() const { return isCurrent(generation); }
  // The caller left: nothing plays these copies any more.
  void discard() {
    for (const auto& chunk : delivered) ::unlink(chunk.url.c_str());
    delivered.clear();
    ended = true;
  }
  // On the main queue, in order: chunk `index` of `total`, made at `output`
  // when `made`.
  void take(std::size_t index, std::size_t total, const std::string& text, const std::string& albumLine,
            const std::string& output, bool made) {
    if (ended || !current()) {
      ::unlink(output.c_str());
      if (!ended) discard();
      return;
    }
    if (!made) {
      ::unlink(output.c_str());
      log->warn("resynth produced no audio; message stays cold",
                {{"method", "resolveChunks"},
                 {"input",
                  {{"messageId", text::graphemePrefix(ref.messageId, 8)}, {"chunkIndex", index}, {"totalChunks", total}}}});
      ended = true;
      onDone();
      return;
    }
    AudioChunk chunk;
    chunk.url = output;
    chunk.text = text;
    chunk.title = "Replay";
    chunk.artist = "TTS";
    chunk.albumLine = albumLine;
    chunk.sessionId = ref.sessionId;
    chunk.messageId = ref.messageId;
    chunk.ephemeral = false;
    auto copy = ring->durableCopy(chunk, ref.messageId);
    if (!copy) {  // logged by the ring; its output stays
      ended = true;
      onDone();
      return;
    }
    if (copy->url != output) ::unlink(output.c_str());
    delivered.push_back(*copy);
    onChunk(*copy);
    if (index + 1 < total) return;
    for (const auto& held : delivered) ring->appendToHot(ref.messageId, held);
    ended = true;
    onDone();
  }
};

}  // namespace

void ResynthProvider::resolveChunks(const MessageRef& ref, std::int64_t generation, IsCurrent isCurrent,
                                    OnChunk onChunk, OnDone onDone) {
  std::optional<std::string> text;
  if (history_) text = findMessageText(*history_, ref.messageId, kTextPageSize);
  if (!text || text->empty() || !ring_ || !synth_) {
    onDone();
    return;
  }
  auto request = std::make_shared<ResynthRequest>(ResynthRequest{
      ring_, log_, ref, generation, std::move(isCurrent), std::move(onChunk), std::move(onDone), {}, false});
  const std::string folder = ring_->messageFolder(ref.messageId);

  synthQueue_->async([queue = synthQueue_, synth = synth_, request, folder, text = std::move(*text)]() mutable {
    if (!request->current()) return;
    // Cleaned and cut here, off the main queue, by the road live narration
    // takes; the text as written is let go once cleaned.
    std::string cleaned = TextCleaner::cleanForSpeech(text);
    std::string().swap(text);
    const std::string albumLine = text::graphemePrefix(cleaned, kAlbumLineChars);
    SpokenText spoken(std::move(cleaned));
    const std::size_t total = spoken.chunkCount();
    if (total == 0) {  // nothing in it is spoken (all code, say)
      platform::postMain([request] {
        if (!request->current()) return;
        request->ended = true;
        request->onDone();
      });
      return;
    }
    for (std::size_t i = 0; i < total; ++i) {
      if (!request->current()) {
        platform::postMain([request] {
          if (!request->ended) request->discard();
        });
        return;
      }
      std::optional<std::string> chunk = spoken.next();
      const std::string output = folder + "/" + outputName();
      bool made = false;
      // Never synthesise through a link standing where the folder should be.
      if (chunk && request->ring->prepareMessageFolder(folder)) {
        ::unlink(output.c_str());
        try {
          made = synth(*chunk, output);
        } catch (...) {
          made = false;  // an engine that throws produced nothing
        }
        made = made && isRegularFile(output);
      }
      platform::postMain([request, i, total, chunk = std::move(chunk).value_or(""), albumLine, output, made] {
        request->take(i, total, chunk, albumLine, output, made);
      });
      if (!made) return;
    }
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
