#pragma once
// The sessions being narrated: attaching one (every check first, then the
// state file's entry, the captions, the worker's warm-up and a narration
// pipeline from the transcript's end), detaching it (its synthesis stops and
// its chunks not played yet are deleted), the tailers' offsets
// (written off the main queue, only when they moved), the auto-attach of a
// lone fresh Claude Code session and the latch that stops it once the user
// detached.
//
// Made through create(); callbacks it hands out hold it weakly and do
// nothing once it is gone. Main queue only, except where a member says
// otherwise.

#include "app/coordinator/coordinator_engines.h"
#include "app/coordinator/coordinator_parts.h"
#include "app/coordinator/menu_reflector.h"
#include "app/coordinator/playback_control.h"
#include "app/coordinator/session_discovery.h"
#include "app/coordinator/state_file.h"
#include "core/log.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace murla {
class AudioQueue;
}  // namespace murla

namespace murla::app {

class AttachedSessions : public std::enable_shared_from_this<AttachedSessions> {
 public:
  struct Deps {
    std::shared_ptr<StateFile> stateFile;
    NarrationFactory narration;
    std::shared_ptr<PlaybackControl> playback;
    std::shared_ptr<CoordinatorEngines> engines;
    std::shared_ptr<MessageHistoryQueue> history;
    std::shared_ptr<AudioQueue> queue;
    ports::Captions* captions = nullptr;  // outlives the sessions
    std::shared_ptr<MenuReflector> menu;
    std::shared_ptr<const SessionDiscovery> discovery;
    // The chunks waiting to be played, which every session's synthesis
    // stays a few ahead of.
    std::shared_ptr<PlaybackBacklog> backlog;
  };
  static std::shared_ptr<AttachedSessions> create(Deps deps);
  // Stops every pipeline.
  ~AttachedSessions();
  AttachedSessions(const AttachedSessions&) = delete;
  AttachedSessions& operator=(const AttachedSessions&) = delete;

  // A Claude Code session by id and working folder (links, the desktops'
  // search).
  void attach(const std::string& id, const std::string& cwd);
  // The entry goes to the state file's writer, never waited for on the main
  // queue: the session is narrated at once and listed in the model; the
  // file gets the entry as soon as it takes it (a busy lock, or a refused
  // file, which is never replaced: said once in the log).
  void attachLocal(const std::string& id, const std::string& cwd, const std::string& transcript,
                   const std::string& source, const std::string& branch, const std::string& title);
  // The control socket's attach ("tts on"): one that names no branch gets
  // the one its transcript records, as the panel's rows have it (looked up
  // off the main queue), then attaches as attachLocal.
  void attachFindingBranch(const transcripts::SessionAddress& s);
  void detachLocal(const std::string& id);
  // A link named a session the index and the agents' folders do not hold:
  // attached when it is among the discovered sessions with its transcript
  // (an Aider history: listed by the companion tool or found from a running
  // aider), else logged and shown in the captions through the state file's
  // error key.
  void attachListedOrReport(const std::string& id);

  // The listed sessions a new run finds in the state file are followed again,
  // each from where its narration stopped (the entries whose transcripts are
  // gone are removed, in one change), then `then` runs. The file is read and
  // each listed transcript looked at on the state file's writer's queue; what
  // those looks found is acted on on the main queue, for the sessions the
  // model still lists and nothing follows by then (an attach or a detach
  // made meanwhile stands). At start, before the first tick.
  void resumeListed(std::function<void()> then = {});

  // The offset sink of every tailer: remembered at once, written to the
  // state file off the main queue, and only when it changed. Any thread.
  void persistTailOffset(const std::string& sessionId, const transcripts::TailOffset& offset);
  // The same for where a later run would resume the session's narration.
  void persistProgress(const std::string& sessionId, const transcripts::ResumePoint& point);
  // A chunk started playing: a narrated one is recorded into the history
  // now (the first time it starts), so the history's live end and its focus
  // are what was heard.
  void chunkStarted(const AudioChunk& chunk);
  // The player is done with a chunk (played, skipped, cleared, dropped):
  // its session's narration counts it as heard.
  void chunkLeftQueue(const AudioChunk& chunk);
  // A stop: every session narrates nothing more of what it has read so far
  // (NarrationHandle::cutShort); each stays attached.
  void cutNarrationShort();
  // Whether a narration pipeline follows the session now.
  bool isFollowed(const std::string& id) const { return tailers_.count(id) > 0; }

  // The tick's part: latches the user's detach when an id it saw last time
  // is gone from the file, then attaches the lone fresh candidate unless
  // latched.
  void observeAttachedIds(const std::set<std::string>& current);
  void maybeAutoAttachSoleSession(const StateTick* tick);

  std::size_t activeTailerCount() const { return tailers_.size(); }
  // A state file replaced by something that is not JSON is reset with the
  // sessions narrated now put back, by the next write or one made for it.
  // Called by the tick with its reading.
  void keepSessionsListed(const StateTick* tick);
  // The chunks waiting to be played that every session's synthesis stays a
  // few ahead of.
  const std::shared_ptr<PlaybackBacklog>& backlog() const { return backlog_; }
  bool userDetachedThisRun() const { return userDetachedThisRun_; }

 private:
  explicit AttachedSessions(Deps deps);
  // With `resume`: from where an earlier run stopped; without: from the
  // transcript's end, after its newest message.
  void startNativeTailer(const std::string& id, const std::string& source, const std::string& transcript,
                         std::int64_t startOffset, const std::optional<transcripts::ResumePoint>& resume);
  // What resumeListed() found off the main queue, acted on.
  struct ResumeLooks;
  void resumeLooked(const ResumeLooks& looks);
  // The captions, the history's focus, the worker's warm-up and a resumed
  // player, as session `id` gets them when it starts being narrated.
  void prepareForNarration(const std::string& id, const AttachPlan& plan);
  // Keeps `value` to be written as the session's "offset" (or its resume
  // point), unless that is what was written last.
  void record(const std::string& id, bool resumePoint, Json value);

  // Offsets waiting to be written, and the last written per session. Shared
  // with the state file's writes queue, hence the mutex.
  struct OffsetBook;
  // The entries of the sessions narrated now, as last written: what a state
  // file reset (garbage replaced by {}) gets back. Read under the state lock
  // from any thread, hence the mutex.
  struct Roster;

  // The history ring's copies of each followed session's chunks, and the
  // chunks to be recorded when they start.
  class RingCopies;

  const Deps deps_;
  std::map<std::string, std::unique_ptr<NarrationHandle>> tailers_;
  std::map<std::string, std::shared_ptr<RingCopies>> ringCopies_;
  std::shared_ptr<OffsetBook> offsets_;
  std::shared_ptr<PlaybackBacklog> backlog_;
  std::shared_ptr<Roster> roster_;
  std::uint64_t resetFillerToken_ = 0;
  bool userDetachedThisRun_ = false;
  std::set<std::string> lastKnownAttachedIds_;
  // Whether the warning that sessions attached while the file is refused
  // are not remembered was given since it was last found not refused.
  bool saidUnlisted_ = false;
  // The lone candidate auto-attach last found refused, and why ("<id>\n
  // <transcript>\n<refusal>"): tried at every tick, it is said once while
  // it stays so. Empty when the last try was not refused.
  std::string autoAttachRefused_;
  LogPtr log_;
};

}  // namespace murla::app
