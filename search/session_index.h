#pragma once
// Every transcript found under the projects root, kept in memory
// (<root>/<project folder>/<session id>.jsonl). Callers get newest-first
// snapshots and id lookups and never touch a transcript themselves. Start-up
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

namespace murla::search {

class SessionIndex : public std::enable_shared_from_this<SessionIndex> {
 public:
  // Background work holds the index weakly: it ends with its last owner.
  static std::shared_ptr<SessionIndex> make(SessionIndexStore store = SessionIndexStore());
  ~SessionIndex();
  SessionIndex(const SessionIndex&) = delete;
  SessionIndex& operator=(const SessionIndex&) = delete;

  const SessionIndexStore& store() const { return store_; }

  // Loads the cache into the maps, on the index queue: returns at once, and
  // whatever asks the index afterwards sees the cache. Not on the index queue.
  void bootstrap();
  // Every session, newest modification first.
  std::vector<SessionMeta> snapshot() const;
  // The same sessions prepared for the searcher; made once per change and
  // shared until the next.
  std::shared_ptr<const SearchCorpus> searchCorpus() const;
  std::optional<SessionMeta> lookup(const std::string& sessionId) const;

  struct Progress {
    std::int64_t total = 0;
    std::int64_t done = 0;
    bool inFlight = false;
  };
  Progress reconcileProgress() const;

  // A full rescan in the background; returns at once. The completion runs on
  // the update queue after the cache was saved and observers were told.
  void reconcile(std::optional<std::string> projectsRoot = std::nullopt, std::function<void()> completion = {});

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

  // Test hooks.
  std::int64_t _test_summaryCount() const { return summaries_.load(); }
  void _test_injectOverflow();
  // Runs `task` after everything the update queue holds now.
  void _test_afterUpdates(std::function<void()> task);

 private:
  explicit SessionIndex(SessionIndexStore store);

  struct Maps;
  struct Watching;

  void runReconcile(const std::string& root, const std::function<void()>& completion);
  void runApply(const std::vector<std::string>& paths);
  // Saves the cache and tells the observers; on the update queue.
  void finishChange();
  void onWatchBatch(std::uint64_t generation, std::uint64_t sequence, std::vector<std::string> paths, bool rescan);
  std::optional<SessionRecord> summarize(const std::string& path);

  SessionIndexStore store_;
  std::unique_ptr<platform::SerialQueue> queue_;    // "tts.search.index": the maps and the watch state
  std::unique_ptr<platform::SerialQueue> updates_;  // rescans and applies, one at a time
  std::unique_ptr<platform::WorkerQueue> summarizers_;
  std::unique_ptr<Maps> maps_;
  std::unique_ptr<Watching> watching_;
  std::atomic<std::int64_t> summaries_{0};
};

}  // namespace murla::search
