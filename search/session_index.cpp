#include "search/session_index.h"

#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/tree_watch.h"
#include "search/summarizer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace murla::search {

namespace {

constexpr auto kCoalesceDelay = std::chrono::milliseconds(500);
constexpr int kParallelSummaries = 8;

using Item = std::shared_ptr<const SessionMeta>;

struct StatAttr {
  double mtime = 0;
  std::int64_t size = 0;
};

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One folder level: <root>/<folder>/<name>.jsonl, the depth the agent writes.
std::unordered_map<std::string, StatAttr> statWalk(const std::string& root) {
  std::unordered_map<std::string, StatAttr> out;
  DIR* top = ::opendir(root.c_str());
  if (!top) return out;
  while (const dirent* entry = ::readdir(top)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string folder = root + "/" + name;
    if (!isFolder(folder)) continue;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    while (const dirent* file = ::readdir(dir)) {
      const std::string fileName = file->d_name;
      if (!endsWith(fileName, ".jsonl")) continue;
      const std::string path = folder + "/" + fileName;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      out[path] = StatAttr{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                           static_cast<std::int64_t>(st.st_size)};
    }
    ::closedir(dir);
  }
  ::closedir(top);
  return out;
}

SessionRecord toRecord(const SessionMeta& m) {
  return SessionRecord{m.sessionId, m.jsonlPath, m.cwd, lastPathComponent(m.cwd), m.mtime, m.bytes,
                       m.messageCount, m.firstUserPrompt, m.lastAssistantSnippet, m.source, m.gitBranch};
}

}  // namespace

// Everything here is touched only on the index queue.
struct SessionIndex::Maps {
  std::unordered_map<std::string, Item> byPath;
  std::unordered_map<std::string, Item> byId;
  std::int64_t reconcileTotal = 0;
  std::int64_t reconcileDone = 0;
  bool reconcileInFlight = false;
  std::uint64_t version = 0;  // grows with every change of the maps
  std::shared_ptr<const SearchCorpus> corpus;
  std::uint64_t corpusVersion = UINT64_MAX;

  void clear() {
    byPath.clear();
    byId.clear();
    ++version;
  }

  // Stores a summary under its path and id (the record stored last owns an
  // id shared by two files).
  void store(Item item, std::unordered_set<std::string>& orphans) {
    auto old = byPath.find(item->jsonlPath);
    if (old != byPath.end()) {
      auto id = byId.find(old->second->sessionId);
      if (id != byId.end() && id->second == old->second) {
        byId.erase(id);
        orphans.insert(old->second->sessionId);
      }
    }
    byPath[item->jsonlPath] = item;
    byId[item->sessionId] = item;
    ++version;
  }

  // Drops the record of one path; true when there was one.
  bool remove(const std::string& path, std::unordered_set<std::string>& orphans) {
    auto it = byPath.find(path);
    if (it == byPath.end()) return false;
    auto id = byId.find(it->second->sessionId);
    if (id != byId.end() && id->second == it->second) {
      byId.erase(id);
      orphans.insert(it->second->sessionId);
    }
    byPath.erase(it);
    ++version;
    return true;
  }

  // An id whose record left while another file still carries it points at
  // that file again.
  void adopt(const std::unordered_set<std::string>& orphans) {
    std::unordered_set<std::string> missing;
    for (const auto& id : orphans) {
      if (!byId.count(id)) missing.insert(id);
    }
    if (missing.empty()) return;
    for (const auto& [path, item] : byPath) {
      if (missing.count(item->sessionId) && !byId.count(item->sessionId)) byId[item->sessionId] = item;
    }
  }

  std::vector<Item> newestFirst() const {
    std::vector<Item> items;
    items.reserve(byId.size());
    for (const auto& [id, item] : byId) items.push_back(item);
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a->mtime > b->mtime; });
    return items;
  }
};

struct SessionIndex::Watching {
  std::unique_ptr<platform::TreeWatch> watch;
  std::string root;
  std::uint64_t generation = 0;          // a new one per start and per stop
  std::unordered_set<std::string> pendingPaths;
  std::uint64_t coalesceGeneration = 0;  // cancels a scheduled apply
  std::uint64_t batchesHandled = 0;      // of the current watch

  std::mutex observersMutex;  // observers are added from any thread
  std::map<std::uint64_t, Observer> observers;
  std::uint64_t nextToken = 1;
};

SessionIndex::SessionIndex(SessionIndexStore store)
    : store_(std::move(store)),
      queue_(std::make_unique<platform::SerialQueue>("tts.search.index")),
      updates_(std::make_unique<platform::SerialQueue>("tts.search.update")),
      summarizers_(std::make_unique<platform::WorkerQueue>("tts.search.summarize", kParallelSummaries)),
      maps_(std::make_unique<Maps>()),
      watching_(std::make_unique<Watching>()) {}

std::shared_ptr<SessionIndex> SessionIndex::make(SessionIndexStore store) {
  return std::shared_ptr<SessionIndex>(new SessionIndex(std::move(store)));
}

SessionIndex::~SessionIndex() {
  // The watch thread first: its batches go to the queues below.
  std::unique_ptr<platform::TreeWatch> watch;
  std::swap(watch, watching_->watch);
  watch.reset();
}

std::string SessionIndex::defaultProjectsRoot() { return platform::homeDir() + "/.claude/projects"; }

std::string SessionIndex::canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

void SessionIndex::bootstrap() {
  assert(!queue_->isCurrent());
  // Read on the index queue: the caller goes on at once, and every lookup
  // made afterwards waits behind the load.
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    IndexFile file = self->store_.load().value_or(IndexFile{});
    self->maps_->clear();
    std::unordered_set<std::string> orphans;
    for (const auto& record : file.sessions)
      self->maps_->store(std::make_shared<const SessionMeta>(record.toMeta()), orphans);
  });
}

std::vector<SessionMeta> SessionIndex::snapshot() const {
  std::vector<Item> items;
  queue_->sync([&] { items = maps_->newestFirst(); });
  std::vector<SessionMeta> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(*item);
  return out;
}

std::shared_ptr<const SearchCorpus> SessionIndex::searchCorpus() const {
  std::shared_ptr<const SearchCorpus> corpus;
  std::vector<Item> items;
  std::uint64_t version = 0;
  queue_->sync([&] {
    if (maps_->corpus && maps_->corpusVersion == maps_->version) {
      corpus = maps_->corpus;
    } else {
      items = maps_->newestFirst();
      version = maps_->version;
    }
  });
  if (corpus) return corpus;
  corpus = std::make_shared<const SearchCorpus>(std::move(items));
  queue_->sync([&] {
    if (maps_->version == version) {
      maps_->corpus = corpus;
      maps_->corpusVersion = version;
    }
  });
  return corpus;
}

std::optional<SessionMeta> SessionIndex::lookup(const std::string& sessionId) const {
  std::optional<SessionMeta> out;
  queue_->sync([&] {
    auto it = maps_->byId.find(sessionId);
    if (it != maps_->byId.end()) out = *it->second;
  });
  return out;
}

SessionIndex::Progress SessionIndex::reconcileProgress() const {
  Progress p;
  queue_->sync([&] { p = Progress{maps_->reconcileTotal, maps_->reconcileDone, maps_->reconcileInFlight}; });
  return p;
}

std::optional<SessionRecord> SessionIndex::summarize(const std::string& path) {
  summaries_.fetch_add(1);
  return Summarizer::summarize(path);
}

void SessionIndex::reconcile(std::optional<std::string> projectsRoot, std::function<void()> completion) {
  std::weak_ptr<SessionIndex> weak = weak_from_this();
  const std::string root = projectsRoot.value_or(defaultProjectsRoot());
  updates_->async([weak, root, completion = std::move(completion)] {
    if (auto self = weak.lock()) self->runReconcile(canonicalize(root), completion);
  });
}

void SessionIndex::runReconcile(const std::string& root, const std::function<void()>& completion) {
  const auto walk = statWalk(root);
  std::vector<std::string> changed;
  queue_->sync([&] {
    std::vector<std::string> vanished;
    for (const auto& [path, item] : maps_->byPath) {
      if (!walk.count(path)) vanished.push_back(path);
    }
    std::unordered_set<std::string> orphans;
    for (const auto& path : vanished) maps_->remove(path, orphans);
    maps_->adopt(orphans);
    for (const auto& [path, attr] : walk) {
      auto it = maps_->byPath.find(path);
      if (it == maps_->byPath.end() || it->second->mtime != attr.mtime || it->second->bytes != attr.size) {
        changed.push_back(path);
      }
    }
    maps_->reconcileTotal = static_cast<std::int64_t>(changed.size());
    maps_->reconcileDone = 0;
    maps_->reconcileInFlight = !changed.empty();
  });

  if (!changed.empty()) {
    std::weak_ptr<SessionIndex> weak = weak_from_this();
    std::vector<std::future<void>> pending;
    pending.reserve(changed.size());
    for (const auto& path : changed) {
      pending.push_back(summarizers_->submit([weak, path] {
        auto self = weak.lock();
        if (!self) return;
        auto summary = self->summarize(path);
        Item item = summary ? std::make_shared<const SessionMeta>(summary->toMeta()) : nullptr;
        self->queue_->sync([&] {
          if (item) {
            std::unordered_set<std::string> orphans;
            self->maps_->store(item, orphans);
            self->maps_->adopt(orphans);
          }
          ++self->maps_->reconcileDone;
        });
      }));
    }
    for (auto& f : pending) f.wait();
    queue_->sync([&] { maps_->reconcileInFlight = false; });
  }

  finishChange();
  if (completion) completion();
}

void SessionIndex::applyTouched(std::vector<std::string> paths) {
  for (auto& path : paths) path = canonicalize(path);
  std::weak_ptr<SessionIndex> weak = weak_from_this();
  updates_->async([weak, paths = std::move(paths)] {
    if (auto self = weak.lock()) self->runApply(paths);
  });
}

void SessionIndex::runApply(const std::vector<std::string>& paths) {
  bool changed = false;
  for (const auto& path : paths) {
    if (exists(path)) {
      auto summary = summarize(path);
      if (!summary) continue;
      Item item = std::make_shared<const SessionMeta>(summary->toMeta());
      queue_->sync([&] {
        std::unordered_set<std::string> orphans;
        maps_->store(item, orphans);
        maps_->adopt(orphans);
      });
      changed = true;
    } else {
      queue_->sync([&] {
        std::unordered_set<std::string> orphans;
        if (maps_->remove(path, orphans)) changed = true;
        maps_->adopt(orphans);
      });
    }
  }
  if (changed) finishChange();
}

void SessionIndex::finishChange() {
  IndexFile file;
  queue_->sync([&] {
    file.sessions.reserve(maps_->byId.size());
    for (const auto& [id, item] : maps_->byId) file.sessions.push_back(toRecord(*item));
  });
  // A failed save costs only a rebuild at the next start.
  (void)store_.save(file);
  file.sessions.clear();

  bool anyObserver;
  {
    std::lock_guard lock(watching_->observersMutex);
    anyObserver = !watching_->observers.empty();
  }
  if (!anyObserver) return;
  auto sessions = std::make_shared<const std::vector<SessionMeta>>(snapshot());
  std::weak_ptr<SessionIndex> weak = weak_from_this();
  platform::postMain([weak, sessions] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<Observer> observers;
    {
      std::lock_guard lock(self->watching_->observersMutex);
      for (const auto& [token, o] : self->watching_->observers) observers.push_back(o);
    }
    for (const auto& o : observers) o(*sessions);
  });
}

std::uint64_t SessionIndex::addObserver(Observer observer) {
  std::lock_guard lock(watching_->observersMutex);
  const std::uint64_t token = watching_->nextToken++;
  watching_->observers[token] = std::move(observer);
  return token;
}

void SessionIndex::removeObserver(std::uint64_t token) {
  std::lock_guard lock(watching_->observersMutex);
  watching_->observers.erase(token);
}

void SessionIndex::startWatching(std::optional<std::string> projectsRoot) {
  std::weak_ptr<SessionIndex> weak = weak_from_this();
  const std::string given = projectsRoot.value_or(defaultProjectsRoot());
  queue_->async([weak, given] {
    auto self = weak.lock();
    if (!self) return;
    Watching& w = *self->watching_;
    if (w.watch) return;
    const std::string root = canonicalize(given);
    const std::uint64_t generation = ++w.generation;
    int error = 0;
    w.batchesHandled = 0;
    // Batches arrive one at a time, in order, on the watch's thread: the
    // count numbers them as the watch does.
    auto delivered = std::make_shared<std::uint64_t>(0);
    w.watch = platform::TreeWatch::start(root, {}, [weak, generation, delivered](platform::TreeWatch::Batch batch) {
      auto self = weak.lock();
      if (!self) return;
      const std::uint64_t sequence = ++*delivered;
      bool rescan = false;
      std::vector<std::string> paths;
      for (auto& event : batch) {
        if (event.flags) rescan = true;
        if (!event.path.empty()) paths.push_back(std::move(event.path));
      }
      self->queue_->async([weak, generation, sequence, paths = std::move(paths), rescan]() mutable {
        if (auto self = weak.lock()) self->onWatchBatch(generation, sequence, std::move(paths), rescan);
      });
    }, &error);
    if (!w.watch) {
      selftest::writeStderrLine("[session-index] cannot watch " + root + ": " + std::strerror(error));
      return;
    }
    w.root = root;
  });
}

void SessionIndex::onWatchBatch(std::uint64_t generation, std::uint64_t sequence, std::vector<std::string> paths,
                                bool rescan) {
  Watching& w = *watching_;
  if (!w.watch || generation != w.generation) return;
  w.batchesHandled = sequence;
  if (rescan) {
    // Events were lost: one full rescan of the watched tree replaces the
    // pending per-file work.
    w.pendingPaths.clear();
    ++w.coalesceGeneration;
    reconcile(w.root);
    return;
  }
  for (auto& p : paths) w.pendingPaths.insert(std::move(p));
  const std::uint64_t due = ++w.coalesceGeneration;
  std::weak_ptr<SessionIndex> weak = weak_from_this();
  queue_->asyncAfter(kCoalesceDelay, [weak, due] {
    auto self = weak.lock();
    if (!self) return;
    Watching& w = *self->watching_;
    if (due != w.coalesceGeneration || !w.watch) return;
    // A report newer than the last batch handled: the writes have not
    // paused, and its batch restarts the wait when it lands.
    if (w.watch->batchesBegun() > w.batchesHandled) return;
    std::vector<std::string> touched(w.pendingPaths.begin(), w.pendingPaths.end());
    w.pendingPaths.clear();
    if (!touched.empty()) self->applyTouched(std::move(touched));
  });
}

void SessionIndex::stopWatching() {
  assert(!queue_->isCurrent());
  std::unique_ptr<platform::TreeWatch> watch;
  queue_->sync([&] {
    Watching& w = *watching_;
    ++w.coalesceGeneration;
    w.pendingPaths.clear();
    ++w.generation;
    std::swap(watch, w.watch);
    w.root.clear();
  });
  watch.reset();  // joins the watch thread, outside the index queue
}

bool SessionIndex::isWatching() const {
  bool watching = false;
  queue_->sync([&] { watching = watching_->watch != nullptr; });
  return watching;
}

void SessionIndex::_test_injectOverflow() {
  queue_->sync([&] {
    if (watching_->watch) watching_->watch->_test_injectOverflow();
  });
}

void SessionIndex::_test_afterUpdates(std::function<void()> task) { updates_->async(std::move(task)); }

}  // namespace murla::search
