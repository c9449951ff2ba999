#pragma once
// One attached session's narration. The tailer follows the transcript (read
// on its own queue, messages handed over on the main queue) and the pump
// picks what is worth saying; cleaning and synthesis happen on a serial queue
// owned by the session, keeping speech work off the main queue entirely.
//
// With `dispatchToMain` (the normal case) each new message is handed to the
// narration queue, and each finished piece comes back to the main queue for
// the history and the player, one piece at a time: the first piece plays
// while the next is synthesised. Without it the work is done synchronously
// where it is called, which is how the self-tests drive it.

#include "narration/narration_pump.h"
#include "playback/playback_backlog.h"
#include "transcripts/model.h"
#include "transcripts/resume_point.h"
#include "transcripts/session_tailer.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::platform {
class SerialQueue;
}

namespace murla::speech {
class SpeechWorker;
class SpeechEngine;
struct SpeechConfig;
}  // namespace murla::speech

namespace murla {

// Which of a session's messages a stop cut short. Each message handed to the
// pump takes the next number (main queue); a stop cuts every number taken so
// far, so what the narration queue still holds of them, begun or not, is
// dropped, while messages read after the stop are narrated as usual. The
// narration queue marks the message it works on, so that the pump and the
// synthesis (which knows no message numbers) can ask about it. Any thread.
class NarrationCut {
 public:
  // Main queue: the number of the message handed over now.
  std::uint64_t handOver() { return handed_.fetch_add(1); }
  // Main queue: every message handed over so far is cut short.
  void cutAll() { cutBelow_.store(handed_.load()); }
  // Narration queue: the pump works on message `number`, or on none.
  void working(std::uint64_t number) { current_.store(number); }
  void idle() { current_.store(kNone); }
  bool isCut(std::uint64_t number) const { return number < cutBelow_.load(); }
  // Whether the message the pump works on now was cut short.
  bool currentCut() const {
    const std::uint64_t current = current_.load();
    return current != kNone && isCut(current);
  }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<std::uint64_t> cutBelow_{0};
  std::atomic<std::uint64_t> current_{kNone};
};

class NativeNarrationSession {
 public:
  // What the session knows of how far it has got (made by makeSession).
  struct Tracking;

  NativeNarrationSession(std::shared_ptr<transcripts::SessionTailer> tailer, std::shared_ptr<NarrationPump> pump,
                         std::shared_ptr<platform::SerialQueue> synthQueue, std::string sessionId,
                         bool dispatchToMain, std::shared_ptr<Tracking> tracking = nullptr);
  // Work already on the narration queue still runs after the session is gone.
  ~NativeNarrationSession();
  NativeNarrationSession(const NativeNarrationSession&) = delete;
  NativeNarrationSession& operator=(const NativeNarrationSession&) = delete;

  // Main queue.
  void start();
  // Starts, with the message `primed` finds narrated first: the lookup runs
  // on the tailer's read queue, ahead of its first pass and given its start
  // cursor, and the message goes to the pump (as primeFrom) before anything
  // read after the start. Stopped before the answer came, nothing of it is
  // narrated.
  void start(transcripts::PrimedLookup primed);
  // For good: nothing new is read; what the narration queue holds still runs.
  void stop();
  // Feeds one message to the pump as the tailer would (the message that
  // already existed at attach); the same id twice is narrated once. Main
  // queue.
  void prime(const std::string& messageId, const std::string& text);
  // The same for such a message an earlier run did not narrate to its end:
  // its first `chunksHeard` chunks are left out.
  void primeFrom(const std::string& messageId, const std::string& text, std::int64_t chunksHeard);
  // The player is done with a chunk of this session (played to its end,
  // skipped, cleared, dropped): it counts as heard.
  void chunkLeftQueue(const std::string& url);
  // A stop: every message read so far is narrated no further. What the pump
  // holds of them is dropped, their chunks still on the way to the player
  // are not played, and where a later run resumes moves past them. Messages
  // read afterwards are narrated as usual. Main queue.
  void cutShort();
  // Where a later run would resume (what the progress callback was told last
  // or would be told now).
  transcripts::ResumePoint resumePoint() const;

  transcripts::SessionTailer& tailer() const { return *tailer_; }
  const std::string& sessionId() const { return sessionId_; }
  bool dispatchToMain() const { return dispatchToMain_; }
  const std::string& queueLabel() const;

 private:
  std::shared_ptr<transcripts::SessionTailer> tailer_;
  std::shared_ptr<NarrationPump> pump_;
  std::shared_ptr<platform::SerialQueue> synthQueue_;
  std::string sessionId_;
  bool dispatchToMain_;
  std::shared_ptr<Tracking> tracking_;
};

namespace NativeNarration {

// What a session is made of; the callbacks are the pump's and the tailer's.
struct SessionParts {
  std::string sessionId;
  transcripts::LiveTailReaderPtr reader;
  // The threads the transcript is read on (SessionTailer::makeReadPool),
  // shared by every session; required.
  std::shared_ptr<platform::WorkerQueue> readPool;
  // Nothing: narration begins at the transcript's current end.
  std::optional<transcripts::TailOffset> startOffset;
  // Where an earlier run stopped (it replaces startOffset): reading starts at
  // its cursor, and the first read is spoken as it says.
  std::optional<transcripts::ResumePoint> resume;
  // Told, on the main queue, where a later run would resume whenever that
  // moves; not once the quit has begun.
  std::function<void(const std::string& sessionId, const transcripts::ResumePoint& point)> progressPersist;
  transcripts::SessionTailer::PathProvider pathProvider;
  NarrationPump::Synth synth;
  NarrationPump::ChunkSink recordLive;
  // Runs with each chunk just before recordLive is handed it: on the
  // narration queue, before the chunk is posted to the main queue, when
  // dispatching. For work on the chunk's file that the main queue should not
  // do (the history's copy of it). None: nothing runs.
  NarrationPump::ChunkSink beforeRecord;
  // Handed, on the main queue, each chunk beforeRecord saw whose record a
  // stop then dropped (so that its file work can be undone). None: nothing.
  NarrationPump::ChunkSink recordDropped;
  NarrationPump::ChunkSink enqueue;
  transcripts::SessionTailer::OffsetPersist offsetPersist;
  // The mute and pause switches (NarrationPump::stateSwitches in the program).
  NarrationPump::Settings settings;
  std::function<void(const std::string& sessionId, const std::string& messageId)> onSynthesisStart;
  bool dispatchToMain = true;
  // With dispatchToMain: counts each chunk on its way to `enqueue`, so that
  // the synthesis can wait for room. None: nothing is counted.
  std::shared_ptr<PlaybackBacklog> backlog;
  // What cutShort() cuts; the synthesis may share it to stop at once (see
  // SynthLimits). None: the session makes its own.
  std::shared_ptr<NarrationCut> cut;
};

// Builds a session; nothing starts before start().
std::unique_ptr<NativeNarrationSession> makeSession(SessionParts parts);

// "murla.narration." and the first 8 characters of the session id.
std::string queueLabel(const std::string& sessionId);

// The session id as it may stand inside a file name: letters, digits, "-",
// "_" and "." are kept, anything else becomes "_", at most 64 bytes.
std::string fileNameSafe(const std::string& sessionId);

// A fresh temporary WAV path for chunk `index` of a message:
// <temp>/murla-narr-<pid>-<safe session id>-<index>-<8 of a UUID>.wav
std::string chunkWavPath(const std::string& sessionId, std::size_t index);

// How far a session's synthesis may go: it waits for room in the backlog
// before each chunk, and makes nothing more of a message once
// `stopRequested` says so (the session was detached, the service is
// quitting, or a stop cut the message short: NarrationCut::currentCut).
struct SynthLimits {
  std::shared_ptr<PlaybackBacklog> backlog;
  std::function<bool()> stopRequested;
};

// The pump's synthesis: the message is cut into chunks and each chunk is
// spoken by the persistent worker, or, when the worker cannot, by the
// one-shot engine; a chunk neither produced is logged once, with both
// causes, and skipped. Pieces are reported one by one as they are done; a
// piece the pump does not take is removed and ends the message. `config` is
// read once per message; `worker` or `engine` may be null (that road is then
// skipped).
NarrationPump::Synth makeKokoroSynth(std::shared_ptr<speech::SpeechEngine> engine,
                                     std::shared_ptr<speech::SpeechWorker> worker,
                                     std::function<speech::SpeechConfig()> config, SynthLimits limits = {});

// The chunks this process made that are still on disk (never played, or
// playing now), and the voice script's unfinished files for them
// (".tts-<chunk name>-…"): removed as the process exits, after its children
// are ended. Registered once.
void removeChunksAtExit();
// What earlier runs left in the temporary folder: their chunks, the
// unfinished files for them and their one-shot runs' folders, whose process
// no longer runs, and files named "<prefix><pid>-…" of other parts
// (`filePrefixes`) whose process is gone. How many went.
std::size_t removeLeftoversOfEarlierRuns(const std::string& tempDir,
                                         const std::vector<std::string_view>& filePrefixes = {});

}  // namespace NativeNarration
}  // namespace murla
