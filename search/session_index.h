#pragma once
// Every transcript found under the projects root, kept in memory
// (<root>/<project folder>/<session id>.jsonl), and in the running service
// every other agent's sessions in its own folders too (setAgentRoots). Callers
// get newest-first snapshots and id lookups and never touch a transcript
// themselves. Start-up
// loads the cache file; a rescan then re-summarises just the files whose size
// or mtime moved, watching keeps it current afterwards, and every change is
// saved to the cache and announced ("tts.sessions.changed") on the main queue.
//
// Rescans and applied file changes run one at a time on one update queue, in
// the order they were asked for, so an older summary never replaces a newer
// one. Every read and write of the maps happens on the index queue.

#include "core/check_recorder.h"
#include "search/searcher.h"
#include "search/session_meta.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::platform {
class SerialQueue;
class WorkerQueue;
class TreeWatch;
}  // namespace murla::platform

namespace murla::transcripts {
struct SessionRoot;
}

namespace murla::search {

// One agent's session folder as the running service passes it to the index.
struct AgentRootDir {
  const transcripts::SessionRoot* root = nullptr;
  std::string path;
};

// The agents' session folders under these base folders: every row of the
// session-root table but Claude Code's, whose projects folder the index
// walks anyway.
std::vector<AgentRootDir> otherAgentRootDirs(const std::string& home, const std::string& xdgData,
                                             const std::string& xdgConfig);
// The same for this user's home and XDG folders.
std::vector<AgentRootDir> otherAgentRootDirs();

class SessionIndex : public std::enable_shared_from_this<SessionIndex> {
 public:
  // Background work holds the index weakly: it ends with its last owner.
  // Reads one transcript under its agent's root into a record: the
  // Summarizer in the program; tests count or hold the reads.
  using Summarize =
      std::function<std::optional<SessionRecord>(const std::string& path, const transcripts::SessionRoot& root)>;
  // The Summarizer's reading, by the root's agent.
  static Summarize summarizer();
  // `summarize` unset: summarizer().
  static std::shared_ptr<SessionIndex> make(SessionIndexStore store = SessionIndexStore(), Summarize summarize = {});
  ~SessionIndex();
  SessionIndex(const SessionIndex&) = delete;
  SessionIndex& operator=(const SessionIndex&) = delete;

  const SessionIndexStore& store() const { return store_; }

  // Loads the cache into the maps, on the index queue: returns at once, and
  // whatever asks the index afterwards sees the cache. Not on the index queue.
  void bootstrap();
  // Every session, newest modification first.
  std::vector<SessionMeta> snapshot() const;
  // The first `limit` of them. The order is worked out once per change of
  // the index, not per call.
  std::vector<SessionMeta> newest(std::size_t limit) const;
  // The same sessions prepared for the searcher; made once per change and
  // shared until the next.
  std::shared_ptr<const SearchCorpus> searchCorpus() const;
  std::optional<SessionMeta> lookup(const std::string& sessionId) const;
  // The session `id` wherever it is: the index's entry when its transcript
  // is still there, else a transcript of that id found in the projects
  // folder and the agents' folders (one written since the index last
  // heard), which is then summarised into the index. Walks folders: not on
  // the main queue, nor on the index queue.
  std::optional<SessionMeta> find(const std::string& sessionId,
                                  std::optional<std::string> projectsRoot = std::nullopt);

  // Whether a transcript of `sessionId` is on disk in the projects folder
  // or one of `agents`' folders: by names alone, with neither the cache nor
  // a transcript read, so a launch can ask it in about a millisecond.
  static bool hasTranscript(const std::string& sessionId, const std::string& projectsRoot,
                            const std::vector<AgentRootDir>& agents);

  struct Progress {
    std::int64_t total = 0;
    std::int64_t done = 0;
    bool inFlight = false;  // a rescan is storing its summaries, or the cache is being loaded
  };
  // Answers at once, whatever the index queue is doing.
  Progress reconcileProgress() const;
  // Whether the cache is still being loaded into the maps (what asks the
  // index meanwhile waits for it). Answers at once.
  bool loadingCache() const;

  // A full rescan in the background; returns at once. The completion runs on
  // the update queue after the cache was saved and observers were told.
  void reconcile(std::optional<std::string> projectsRoot = std::nullopt, std::function<void()> completion = {});

  // The running service's discovery: besides the projects folder, rescans
  // and the watch also cover these agents' folders, and a folder that does
  // not exist yet (the projects folder too) is waited for instead of being
  // left unwatched. Set before the first rescan. Without it the index knows
  // Claude Code's projects folder alone.
  void setAgentRoots(std::vector<AgentRootDir> roots);

  // $HOME (even when empty; else the account's home) + "/.claude/projects".
  static std::string defaultProjectsRoot();
  // realpath(3), or the path unchanged when that fails.
  static std::string canonicalize(const std::string& path);

  // Follows the tree live. Asynchronous; a no-op while watching.
  void startWatching(std::optional<std::string> projectsRoot = std::nullopt);
  // Synchronous: no watch event is handled after it returns. Not on the index
  // queue.
  void stopWatching();
  bool isWatching() const;
  // Summarises again (or drops, when gone) the given transcripts.
  void applyTouched(std::vector<std::string> paths);

  // Observers of "tts.sessions.changed", called on the main queue with the
  // snapshot taken when the change was applied.
  using Observer = std::function<void(const std::vector<SessionMeta>& sessions)>;
  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t token);

  // The index's checks on the fixture folder, tagged "[session-index]".
  static selftest::Counts runSelfTest();

  // Test hook: acts as if the watch had lost events (the kernel's queue ran
  // over), which makes the index rescan.
  void _test_injectOverflow();
  // Test hook: runs `task` on the index queue, behind what is queued there.
  void _test_onIndexQueue(std::function<void()> task);

 private:
  SessionIndex(SessionIndexStore store, Summarize summarize);

  struct Maps;
  struct NewestSeen;
  struct Watching;
  struct Counters;

  struct Roots;
  // The roots to walk and watch: the projects folder given, then the agents'.
  std::vector<AgentRootDir> rootsWith(const std::string& projectsRoot) const;
  // The root a touched path lies under; Claude Code's when none.
  const transcripts::SessionRoot& rootOf(const std::string& path) const;
  std::optional<SessionRecord> summarizeUnder(const std::string& path, const transcripts::SessionRoot& root);

  void runReconcile(const std::string& root, const std::function<void()>& completion);
  void runApply(const std::vector<std::string>& paths);
  // Saves the cache and tells the observers; on the update queue.
  void finishChange();
  void onWatchBatch(std::uint64_t generation, std::uint64_t sequence, std::vector<std::string> paths, bool rescan);

  SessionIndexStore store_;
  const Summarize summarize_;
  std::unique_ptr<platform::SerialQueue> queue_;    // "murla.search.index": the maps and the watch state
  std::unique_ptr<platform::SerialQueue> updates_;  // rescans and applies, one at a time
  std::unique_ptr<platform::WorkerQueue> summarizers_;
  std::unique_ptr<Maps> maps_;
  std::unique_ptr<NewestSeen> newestSeen_;  // newest()'s answer while the maps stay as they were
  std::unique_ptr<Watching> watching_;
  std::unique_ptr<Roots> roots_;
  // Shared with the cache's load, which may end after the index.
  std::shared_ptr<Counters> progress_;
};

}  // namespace murla::search
