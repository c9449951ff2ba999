#include "narration/native_narration.h"

#include "core/ids.h"
#include "narration/narration_progress.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "narration/text/spoken_text.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "speech/speech_worker.h"
#include "speech/speech_engine.h"
#include "speech/gemini_engine.h"
#include "speech/kokoro_process_engine.h"
#include "platform/process_exit.h"
#include "playback/audio_queue.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace murla {

// Main queue only (the tasks that reach it from the narration queue come
// back there first).
struct NativeNarrationSession::Tracking {
  std::string sessionId;
  NarrationProgress progress;
  // Until the first read after a resume comes back: how to speak it, and
  // what it has brought so far.
  std::optional<transcripts::ResumePoint> resume;
  std::vector<transcripts::HistoryMessage> firstRead;
  std::function<void(const std::string&, const transcripts::ResumePoint&)> persist;
  std::optional<transcripts::ResumePoint> told;
  std::shared_ptr<NarrationCut> cut;
  // Whether the tailer's cursor is chosen yet: until then the progress has
  // no start to tell of.
  bool placed = false;
  // How many messages of the first read after a resume a stop came after:
  // they are passed over when the read ends.
  std::size_t firstReadCut = 0;
  // Hands a message to the pump (on the narration queue, or at once).
  // Takes the text: a message of many megabytes is not copied on its way.
  std::function<void(const std::string& id, std::string text, std::size_t firstChunk)> ingest;

  // The tailer starts at `start`. Elsewhere than the resume point only when
  // the transcript was cut, rewritten or replaced while nothing read
  // (`rewritten`: it no longer holds what the earlier run had read). What
  // the point says of the messages after it describes another file: the
  // tailer took it as an attach does, and its newest message is spoken.
  void begin(const transcripts::TailOffset& start, bool rewritten) {
    if (resume && resume->from.isByte() && start.isByte() &&
        (rewritten || start.intValue() < resume->from.intValue())) {
      Log::shared()
          ->child({{"class", "NativeNarration"}, {"method", "start"}})
          ->info(start.intValue() < resume->from.intValue()
                     ? "transcript shorter than where reading stopped; read as a replaced file"
                     : "transcript rewritten where reading stopped; read as a replaced file",
                 {{"input", {{"sessionId", text::graphemePrefix(sessionId, 8)},
                             {"stopped", resume->from.intValue()},
                             {"from", start.intValue()}}}});
      resume->from = start;
      resume->spoken.clear();
      resume->next.clear();
      resume->nextChunks = 0;
    }
    progress.begin(start);
    if (resume) progress.heardBefore(resume->heard);
    placed = true;
  }

  void read(const transcripts::HistoryMessage& message) {
    if (resume) {
      firstRead.push_back(message);
      return;
    }
    progress.handedOn(message.messageId);
    ingest(message.messageId, message.text, 0);
  }

  void readEnded(const transcripts::TailOffset& cursor) {
    if (resume) {
      const transcripts::ResumePoint point = std::move(*resume);
      resume.reset();
      std::vector<std::string> ids;
      for (const auto& m : firstRead) ids.push_back(m.messageId);
      const auto steps = point.plan(ids);
      for (std::size_t i = 0; i < firstRead.size(); ++i) {
        const auto& m = firstRead[i];
        if (!steps[i].speak || i < firstReadCut) {
          progress.passedOver(m.messageId);
          continue;
        }
        progress.handedOn(m.messageId, steps[i].chunksHeard);
        ingest(m.messageId, m.text, static_cast<std::size_t>(steps[i].chunksHeard));
      }
      firstRead.clear();
      firstReadCut = 0;
    }
    progress.readEnded(cursor);
    report();
  }

  void cutShort() {
    cut->cutAll();
    progress.cutAll();
    if (resume) firstReadCut = firstRead.size();
    report();
  }

  void report() {
    // Once the quit has begun, what is cut short must not count as heard;
    // and before the cursor is chosen, or the first read after a resume,
    // nothing is known yet.
    if (platform::quitBegun() || resume || !placed) return;
    transcripts::ResumePoint now = progress.point();
    if (told && *told == now) return;
    told = now;
    if (persist) persist(sessionId, now);
  }
};

NativeNarrationSession::NativeNarrationSession(std::shared_ptr<transcripts::SessionTailer> tailer,
                                               std::shared_ptr<NarrationPump> pump,
                                               std::shared_ptr<platform::SerialQueue> synthQueue,
                                               std::string sessionId, bool dispatchToMain,
                                               std::shared_ptr<Tracking> tracking)
    : tailer_(std::move(tailer)),
      pump_(std::move(pump)),
      synthQueue_(std::move(synthQueue)),
      sessionId_(std::move(sessionId)),
      dispatchToMain_(dispatchToMain),
      tracking_(std::move(tracking)) {}

NativeNarrationSession::~NativeNarrationSession() {
  if (tailer_) tailer_->stop();
}

namespace {

// Hands a message from before the cursor to the pump, counted as primed.
void feedPrimed(NativeNarrationSession::Tracking* tracking, const std::shared_ptr<NarrationPump>& pump,
                const std::shared_ptr<platform::SerialQueue>& queue, const std::string& sessionId, bool dispatch,
                const std::string& messageId, std::string text, std::int64_t chunksHeard);

}  // namespace

void NativeNarrationSession::start() { start(nullptr); }

void NativeNarrationSession::start(transcripts::PrimedLookup primed) {
  transcripts::SessionTailer::BeforeFirstPass before;
  if (primed) {
    before = [primed = std::move(primed), tracking = tracking_, pump = pump_, queue = synthQueue_, sid = sessionId_,
              dispatch = dispatchToMain_](const transcripts::TailOffset& start) -> std::function<void()> {
      auto found = primed(start);
      if (!found) return nullptr;
      return [found = std::move(*found), tracking, pump, queue, sid, dispatch]() mutable {
        feedPrimed(tracking.get(), pump, queue, sid, dispatch, found.messageId, std::move(found.text),
                   found.chunksHeard);
      };
    };
  }
  // Told from the first read on: until then the session stands where its
  // entry says it starts. The cursor is chosen off the main queue; it is
  // back before the primed message and the first read.
  transcripts::SessionTailer::Placed placed;
  if (tracking_) {
    placed = [weak = std::weak_ptr<Tracking>(tracking_)](const transcripts::TailOffset& start, bool rewritten) {
      if (auto tracking = weak.lock()) tracking->begin(start, rewritten);
    };
  }
  tailer_->start(std::move(before), std::move(placed));
}

void NativeNarrationSession::chunkLeftQueue(const std::string& url) {
  if (tracking_ && tracking_->progress.chunkLeft(url)) tracking_->report();
}

void NativeNarrationSession::cutShort() {
  if (tracking_) tracking_->cutShort();
}

transcripts::ResumePoint NativeNarrationSession::resumePoint() const {
  if (!tracking_) return {};
  if (tracking_->resume) return *tracking_->resume;
  return tracking_->progress.point();
}

void NativeNarrationSession::stop() {
  tailer_->stop();
  pump_->stop();
}

const std::string& NativeNarrationSession::queueLabel() const { return synthQueue_->label(); }

void NativeNarrationSession::prime(const std::string& messageId, const std::string& text) {
  primeFrom(messageId, text, 0);
}

void NativeNarrationSession::primeFrom(const std::string& messageId, const std::string& text,
                                       std::int64_t chunksHeard) {
  feedPrimed(tracking_.get(), pump_, synthQueue_, sessionId_, dispatchToMain_, messageId, text, chunksHeard);
}

namespace {

void feedPrimed(NativeNarrationSession::Tracking* tracking, const std::shared_ptr<NarrationPump>& pump,
                const std::shared_ptr<platform::SerialQueue>& queue, const std::string& sessionId, bool dispatch,
                const std::string& messageId, std::string text, std::int64_t chunksHeard) {
  const std::size_t first = chunksHeard > 0 ? static_cast<std::size_t>(chunksHeard) : 0;
  if (tracking) {
    tracking->progress.handedOn(messageId, chunksHeard, true);
    tracking->ingest(messageId, std::move(text), first);
    return;
  }
  if (!dispatch) {
    pump->ingest(sessionId, messageId, std::move(text), first);
    return;
  }
  // The task keeps the pump and its queue alive: a session dropped meanwhile
  // still finishes what it was handed.
  // Mutable: the text it holds is handed over to the pump, not copied again.
  queue->async([pump, queue, sessionId, messageId, text = std::move(text), first]() mutable {
    pump->ingest(sessionId, messageId, std::move(text), first);
  });
}

}  // namespace

namespace NativeNarration {

namespace {

// Wraps `sink` so each chunk, copied, is delivered on the main queue; with a
// backlog, counted there while on its way.
NarrationPump::ChunkSink onMain(NarrationPump::ChunkSink sink, std::shared_ptr<PlaybackBacklog> backlog = nullptr) {
  if (!sink) return sink;
  return [sink = std::move(sink), backlog = std::move(backlog)](const AudioChunk& chunk) {
    if (backlog) backlog->handedOn();
    platform::postMain([sink, chunk, backlog] {
      sink(chunk);
      if (backlog) backlog->arrived();
    });
  };
}

// With `dispatch`, each call of `callback` (session id, message id) runs on
// the main queue instead, in the order of the calls.
using IdsCallback = std::function<void(const std::string& sessionId, const std::string& messageId)>;
IdsCallback onMainIf(bool dispatch, IdsCallback callback) {
  if (!dispatch || !callback) return callback;
  return [inner = std::move(callback)](const std::string& sid, const std::string& mid) {
    platform::postMain([inner, sid, mid] { inner(sid, mid); });
  };
}

constexpr std::string_view kChunkPrefix = "murla-narr-";

// The process id a temporary name of ours carries after `prefix`; nothing
// when the name is not one.
std::optional<pid_t> ownerOf(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 9)
    pid = pid * 10 + (name[digits++] - '0');
  if (digits == 0 || digits >= name.size() || name[digits] != '-') return std::nullopt;
  return pid;
}

// The unfinished file a voice script writes for a chunk before renaming it
// into place: ".tts-" and the chunk's own name.
constexpr std::string_view kUnfinishedPrefix = ".tts-";

// The process a chunk file, or a voice script's unfinished file for one,
// belongs to; nothing for other names.
std::optional<pid_t> chunkOwnerOf(std::string_view name) {
  if (name.substr(0, kUnfinishedPrefix.size()) == kUnfinishedPrefix) name.remove_prefix(kUnfinishedPrefix.size());
  return ownerOf(name, kChunkPrefix);
}

bool processRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string queueLabel(const std::string& sessionId) {
  return "murla.narration." + text::graphemePrefix(sessionId, 8);
}

std::string fileNameSafe(const std::string& sessionId) {
  constexpr std::size_t maxBytes = 64;
  std::string safe;
  for (const char c : sessionId) {
    if (safe.size() == maxBytes) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    safe.push_back(kept ? c : '_');
  }
  return safe;
}

std::string chunkWavPath(const std::string& sessionId, std::size_t index) {
  return platform::tempDir() + "murla-narr-" + std::to_string(::getpid()) + "-" + fileNameSafe(sessionId) + "-" +
         std::to_string(index) + "-" + ids::uuid().substr(0, 8) + ".wav";
}

std::unique_ptr<NativeNarrationSession> makeSession(SessionParts parts) {
  const bool dispatch = parts.dispatchToMain;
  auto tracking = std::make_shared<NativeNarrationSession::Tracking>();
  tracking->sessionId = parts.sessionId;
  tracking->persist = std::move(parts.progressPersist);
  tracking->cut = parts.cut ? std::move(parts.cut) : std::make_shared<NarrationCut>();
  if (parts.resume) parts.startOffset = parts.resume->from;
  tracking->resume = std::move(parts.resume);

  // Every chunk on its way to the player is counted against its message.
  // One of a message a stop cut short was made before the stop reached the
  // synthesis: it is neither kept in the history nor played.
  NarrationPump::ChunkSink counted;
  if (parts.enqueue) {
    counted = [tracking, inner = std::move(parts.enqueue)](const AudioChunk& chunk) {
      if (tracking->progress.isCut(chunk.messageId)) {
        AudioQueue::deleteIfEphemeral(chunk);
        return;
      }
      tracking->progress.chunkQueued(chunk.messageId, chunk.url);
      inner(chunk);
    };
  }
  if (parts.recordLive) {
    parts.recordLive = [tracking, inner = std::move(parts.recordLive),
                        dropped = std::move(parts.recordDropped)](const AudioChunk& chunk) {
      if (!tracking->progress.isCut(chunk.messageId)) {
        inner(chunk);
      } else if (dropped) {
        dropped(chunk);
      }
    };
  }
  NarrationPump::ChunkSink recordLive = dispatch ? onMain(std::move(parts.recordLive)) : std::move(parts.recordLive);
  if (recordLive && parts.beforeRecord) {
    recordLive = [before = std::move(parts.beforeRecord), inner = std::move(recordLive)](const AudioChunk& chunk) {
      before(chunk);
      inner(chunk);
    };
  }
  NarrationPump::ChunkSink enqueue = dispatch ? onMain(std::move(counted), std::move(parts.backlog)) : std::move(counted);
  // A chunk the synthesis could not make is passed, as one the player let
  // go; after a message's last chunk the pump is done with it. Both travel
  // the chunks' road, so they come after the chunks before them.
  auto onLost = [tracking](const std::string&, const std::string& mid) {
    tracking->progress.chunkLost(mid);
    tracking->report();
  };
  auto onDone = [tracking](const std::string&, const std::string& mid) {
    tracking->progress.settled(mid);
    tracking->report();
  };

  auto pump = std::make_shared<NarrationPump>(std::move(parts.synth), std::move(recordLive), std::move(enqueue),
                                              std::move(parts.settings));
  pump->onSynthesisStart = onMainIf(dispatch, std::move(parts.onSynthesisStart));
  pump->onMessageDone = onMainIf(dispatch, std::move(onDone));
  pump->onPieceLost = onMainIf(dispatch, std::move(onLost));
  pump->cutShort = [cut = tracking->cut] { return cut->currentCut(); };
  // Its thread goes after a while without messages: an attached session
  // that says nothing holds none.
  auto queue = std::make_shared<platform::SerialQueue>(queueLabel(parts.sessionId));

  tracking->ingest = [pump, queue, dispatch, cut = tracking->cut, sid = parts.sessionId](
                         const std::string& id, std::string text, std::size_t firstChunk) {
    const std::uint64_t number = cut->handOver();
    if (!dispatch) {
      cut->working(number);
      pump->ingest(sid, id, std::move(text), firstChunk);
      cut->idle();
      return;
    }
    // The task keeps the pump and its queue alive: a session dropped
    // meanwhile still finishes what it was handed.
    // Mutable: the text it holds is handed over to the pump, not copied
    // again (a copy would stay with the task while the message is spoken).
    queue->async([pump, queue, cut, number, sid, id, text = std::move(text), firstChunk]() mutable {
      cut->working(number);
      pump->ingest(sid, id, std::move(text), firstChunk);
      cut->idle();
    });
  };
  std::weak_ptr<NativeNarrationSession::Tracking> weak = tracking;
  auto sink = [weak](const std::string&, const transcripts::HistoryMessage& message) {
    if (auto t = weak.lock()) t->read(message);
  };
  auto offsetPersist = [weak, outer = std::move(parts.offsetPersist)](const std::string& sid,
                                                                      const transcripts::TailOffset& offset) {
    if (outer) outer(sid, offset);
    if (auto t = weak.lock()) t->readEnded(offset);
  };
  auto tailer = transcripts::SessionTailer::make(std::move(parts.readPool), std::move(parts.reader), parts.sessionId,
                                                 parts.startOffset,
                                                 std::move(parts.pathProvider), std::move(sink),
                                                 std::move(offsetPersist));
  if (tracking->resume) tailer->setHeardBefore(tracking->resume->heard);
  return std::make_unique<NativeNarrationSession>(std::move(tailer), std::move(pump), std::move(queue),
                                                  std::move(parts.sessionId), dispatch, std::move(tracking));
}

NarrationPump::Synth makeKokoroSynth(std::shared_ptr<speech::SpeechEngine> engine,
                                     std::shared_ptr<speech::SpeechWorker> worker,
                                     std::function<speech::SpeechConfig()> config, SynthLimits limits) {
  return [engine = std::move(engine), worker = std::move(worker), config = std::move(config),
          limits = std::move(limits)](std::string text, const std::string& sessionId, const std::string&,
                                      const NarrationPump::PieceCallback& onPiece) {
    const LogPtr log = Log::shared()->child({{"class", "NativeNarration"}, {"method", "synth"}});
    // The message's one copy while it is spoken; each chunk is taken out of
    // it only when its turn comes.
    SpokenText spoken(std::move(text));
    const std::size_t total = spoken.chunkCount();
    if (total == 0) return;
    const speech::SpeechConfig cfg = config();
    auto stopped = [&] { return limits.stopRequested && limits.stopRequested(); };

    for (std::size_t i = 0; i < total; ++i) {
      // Only a few chunks ahead of what plays; nothing once stopped.
      if (stopped()) return;
      if (limits.backlog && !limits.backlog->waitForRoom(limits.stopRequested)) return;
      const Json where = {{"chunkIndex", i}, {"totalChunks", total}};
      std::string unreadable;
      const std::optional<std::string> piece = spoken.next(&unreadable);
      if (!piece) {
        log->warn("message text could not be read back; the rest is not spoken",
                  {{"input", where}, {"cause", unreadable}});
        return;
      }
      const std::string& chunk = *piece;
      const std::string wav = chunkWavPath(sessionId, i);
      auto handOn = [&] {
        if (onPiece(chunk, wav)) return true;
        ::unlink(wav.c_str());  // not taken: never to be played
        return false;
      };

      // Each chunk tries the worker anew: whether it still takes work is the
      // worker engine's own state.
      std::string workerWhy = "no worker";
      if (worker && worker->synthCombinedToFile(chunk, cfg.voice.id, cfg.speed, wav, &workerWhy)) {
        if (!handOn()) return;
        continue;
      }
      if (stopped()) return;  // the worker was stopped for the quit or the detach

      bool produced = false;
      std::string cause;
      if (!engine) {
        cause = "no one-shot engine";
      } else {
        try {
          engine->synthesize(chunk, cfg, speech::SynthesisSink::file(wav), speech::Chunking::combined,
                             [&](const speech::SynthChunk& piece) {
                               if (piece.url == wav) produced = true;
                             });
          if (!produced) cause = "the engine reported no audio at the chunk's path";
        } catch (const std::exception& e) {
          cause = e.what();
        }
      }
      if (produced && isRegularFile(wav)) {
        log->warn("kokoro worker did not speak the chunk; per-spawn fallback", {{"input", where}, {"cause", workerWhy}});
        if (!handOn()) return;
        continue;
      }
      if (stopped()) return;
      if (cause.empty()) cause = "the engine left no file at the chunk's path";
      // The rest of the message is still spoken; this chunk leaves a gap.
      log->warn("chunk synth produced no audio; dropping",
                {{"input", where}, {"cause", cause}, {"workerCause", workerWhy}});
      if (!onPiece(chunk, "")) return;  // the gap is counted in its place
    }
  };
}

void removeChunksAtExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Last: a voice script still writing one is ended before this looks.
    platform::registerLastExitFlush([dir = platform::tempDir(), pid = ::getpid()] {
      if (DIR* folder = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
          const std::string name = entry->d_name;
          if (chunkOwnerOf(name) == pid) ::unlink((dir + name).c_str());
        }
        ::closedir(folder);
      }
    });
  });
}

std::size_t removeLeftoversOfEarlierRuns(const std::string& tempDir, const std::vector<std::string_view>& filePrefixes) {
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(tempDir.c_str())) {
    while (const dirent* entry = ::readdir(folder)) names.emplace_back(entry->d_name);
    ::closedir(folder);
  }
  std::size_t removed = 0;
  const std::string_view runPrefixes[] = {speech::KokoroProcessEngine::runFolderPrefix,
                                           speech::GeminiEngine::runFolderPrefix};
  for (const auto& name : names) {
    const std::string path = tempDir + (tempDir.ends_with("/") ? "" : "/") + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;  // only our own user's
    if (const auto pid = chunkOwnerOf(name); pid && S_ISREG(st.st_mode) && !processRuns(*pid)) {
      removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
      continue;
    }
    for (const auto prefix : filePrefixes) {
      const auto pid = ownerOf(name, prefix);
      if (!pid || !S_ISREG(st.st_mode) || processRuns(*pid)) continue;
      removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
    }
    for (const auto prefix : runPrefixes) {
      const auto pid = ownerOf(name, prefix);
      if (!pid || !S_ISDIR(st.st_mode) || processRuns(*pid)) continue;
      std::error_code ignored;
      removed += std::filesystem::remove_all(path, ignored) > 0 ? 1 : 0;
    }
  }
  return removed;
}

}  // namespace NativeNarration
}  // namespace murla
