#include "search/session_index.h"

#include "core/heap.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/tree_watch.h"
#include "search/summarizer.h"
#include "transcripts/agents.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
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
  const transcripts::SessionRoot* root = nullptr;
};

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const transcripts::SessionRoot& claudeCodeRoot() {
  return *transcripts::findSessionRoot(transcripts::HistorySource::ClaudeCode);
}

template <typename Visit>
void forEachEntry(const std::string& folder, Visit&& visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") visit(name);
  }
  ::closedir(dir);
}

// The root's transcripts at the depth its agent writes them: for Claude Code
// <root>/<folder>/<name>.jsonl, one folder level down.
void walkRoot(const std::string& folder, int level, const transcripts::SessionRoot& root,
              std::unordered_map<std::string, StatAttr>& out) {
  const bool folders = transcripts::agentDescriptor(root.source).transcriptKind == transcripts::TranscriptKind::Folder;
  forEachEntry(folder, [&](const std::string& name) {
    const std::string path = folder + "/" + name;
    if (level < root.depth) {
      if (isFolder(path)) walkRoot(path, level + 1, root, out);
      return;
    }
    if (!transcripts::isTranscriptName(root, name) || isFolder(path) != folders) return;
    if (const auto stamp = Summarizer::stamp(path, folders ? transcripts::TranscriptKind::Folder
                                                           : transcripts::TranscriptKind::File)) {
      out[path] = StatAttr{stamp->mtime, stamp->size, &root};
    }
  });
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
  // Grows with every change of the maps. Read off the queue too: an
  // unchanged value lets newest() answer without a trip to the queue.
  std::atomic<std::uint64_t> version{0};
  std::uint64_t savedVersion = UINT64_MAX;  // the version the cache file holds
  std::shared_ptr<const SearchCorpus> corpus;
  std::uint64_t corpusVersion = UINT64_MAX;
  // Newest first, sorted once per version.
  std::shared_ptr<const std::vector<Item>> ordered;
  std::uint64_t orderedVersion = UINT64_MAX;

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
      if (missing.count(item->sessionId) && !byId.count(item->sessionId)) {
        byId[item->sessionId] = item;
        ++version;
      }
    }
  }

  const std::vector<Item>& newestFirst() {
    if (!ordered || orderedVersion != version) {
      auto items = std::make_shared<std::vector<Item>>();
      items->reserve(byId.size());
      for (const auto& [id, item] : byId) items->push_back(item);
      std::stable_sort(items->begin(), items->end(), [](const Item& a, const Item& b) { return a->mtime > b->mtime; });
      ordered = std::move(items);
      orderedVersion = version;
    }
    return *ordered;
  }
};

// The newest-first order last sorted, and the version of the maps it is of.
struct SessionIndex::NewestSeen {
  std::mutex mutex;
  std::shared_ptr<const std::vector<Item>> ordered;
  std::uint64_t version = 0;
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

// The agents' folders the service asked for, and the roots last walked or
// watched, canonical, for telling which root a touched path is under.
struct SessionIndex::Roots {
  mutable std::mutex mutex;
  std::vector<AgentRootDir> agents;
  bool waitForMissing = false;
  std::vector<AgentRootDir> known;
};

std::vector<AgentRootDir> otherAgentRootDirs(const std::string& home, const std::string& xdgData,
                                             const std::string& xdgConfig) {
  std::vector<AgentRootDir> dirs;
  for (const auto& root : transcripts::sessionRootTable()) {
    if (root.source == transcripts::HistorySource::ClaudeCode) continue;
    dirs.push_back({&root, transcripts::sessionRootPath(root, home, xdgData, xdgConfig)});
  }
  return dirs;
}

std::vector<AgentRootDir> otherAgentRootDirs() {
  const std::string home = platform::homeDir();
  return otherAgentRootDirs(home, platform::xdgDataHome().value_or(home + "/.local/share"),
                            platform::xdgConfigHome().value_or(home + "/.config"));
}

void SessionIndex::setAgentRoots(std::vector<AgentRootDir> roots) {
  std::lock_guard lock(roots_->mutex);
  roots_->agents = std::move(roots);
  roots_->waitForMissing = true;
}

std::vector<AgentRootDir> SessionIndex::rootsWith(const std::string& projectsRoot) const {
  std::vector<AgentRootDir> all{{&claudeCodeRoot(), canonicalize(projectsRoot)}};
  {
    std::lock_guard lock(roots_->mutex);
    for (const auto& dir : roots_->agents) all.push_back({dir.root, canonicalize(dir.path)});
  }
  std::lock_guard lock(roots_->mutex);
  for (const auto& dir : all) {
    if (std::none_of(roots_->known.begin(), roots_->known.end(),
                     [&](const AgentRootDir& k) { return k.path == dir.path && k.root == dir.root; }))
      roots_->known.push_back(dir);
  }
  return all;
}

const transcripts::SessionRoot& SessionIndex::rootOf(const std::string& path) const {
  std::lock_guard lock(roots_->mutex);
  const AgentRootDir* best = nullptr;
  for (const auto& dir : roots_->known) {
    if (path.rfind(dir.path + "/", 0) == 0 && (!best || dir.path.size() > best->path.size())) best = &dir;
  }
  return best ? *best->root : claudeCodeRoot();
}

std::optional<SessionRecord> SessionIndex::summarizeUnder(const std::string& path, const transcripts::SessionRoot& root) {
  return summarize_(path, root);
}

SessionIndex::Summarize SessionIndex::summarizer() {
  return [](const std::string& path, const transcripts::SessionRoot& root) {
    if (&root == &claudeCodeRoot()) return Summarizer::summarize(path);
    return Summarizer::summarize(path, root);
  };
}

// The rescan's progress and the cache's load, read by any thread without
// the index queue.
struct SessionIndex::Counters {
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> inFlight{false};
  std::atomic<bool> loading{false};
};

SessionIndex::SessionIndex(SessionIndexStore store, Summarize summarize)
    : store_(std::move(store)),
      summarize_(summarize ? std::move(summarize) : summarizer()),
      queue_(std::make_unique<platform::SerialQueue>("murla.search.index")),
      updates_(std::make_unique<platform::SerialQueue>("murla.search.update")),
      summarizers_(std::make_unique<platform::WorkerQueue>("murla.search.summarize", kParallelSummaries)),
      maps_(std::make_unique<Maps>()),
      newestSeen_(std::make_unique<NewestSeen>()),
      watching_(std::make_unique<Watching>()),
      roots_(std::make_unique<Roots>()),
      progress_(std::make_shared<Counters>()) {}

std::shared_ptr<SessionIndex> SessionIndex::make(SessionIndexStore store, Summarize summarize) {
  return std::shared_ptr<SessionIndex>(new SessionIndex(std::move(store), std::move(summarize)));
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
  progress_->loading = true;
  queue_->async([weak = weak_from_this(), progress = progress_] {
    struct Loaded {
      Counters& progress;
      ~Loaded() { progress.loading = false; }
    } loaded{*progress};
    auto self = weak.lock();
    if (!self) return;
    auto file = self->store_.load();
    Maps& maps = *self->maps_;
    maps.clear();
    if (!file) return;
    std::unordered_set<std::string> orphans;
    // The records give their strings to the entries: nothing is copied, and
    // what the reading allocated is gone before the next step.
    for (auto& record : file->sessions) maps.store(std::make_shared<const SessionMeta>(std::move(record).toMeta()), orphans);
    file.reset();
    // The cache on disk is what the maps hold now. The reading's freed pages
    // go back to the system after the rescan that follows a start, off this
    // queue (every lookup waits behind it).
    maps.savedVersion = maps.version;
  });
}

std::vector<SessionMeta> SessionIndex::snapshot() const { return newest(SIZE_MAX); }

std::vector<SessionMeta> SessionIndex::newest(std::size_t limit) const {
  // The state tick asks this every beat of an idle service: while the maps
  // have not changed, the order sorted last is taken as it is, without
  // waking the index queue and waiting for its answer.
  std::shared_ptr<const std::vector<Item>> items;
  {
    std::lock_guard lock(newestSeen_->mutex);
    if (newestSeen_->ordered && newestSeen_->version == maps_->version.load()) items = newestSeen_->ordered;
  }
  if (!items) {
    std::uint64_t version = 0;
    queue_->sync([&] {
      maps_->newestFirst();
      items = maps_->ordered;
      version = maps_->orderedVersion;
    });
    std::lock_guard lock(newestSeen_->mutex);
    newestSeen_->ordered = items;
    newestSeen_->version = version;
  }
  std::vector<SessionMeta> out;
  out.reserve(std::min(limit, items->size()));
  for (const auto& item : *items) {
    if (out.size() == limit) break;
    out.push_back(*item);
  }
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

std::optional<SessionMeta> SessionIndex::find(const std::string& sessionId, std::optional<std::string> projectsRoot) {
  if (auto known = lookup(sessionId); known && exists(known->jsonlPath)) return known;
  // A name made of the id may be looked for directly; any other id only by
  // comparing it with the names found.
  const bool plainName = !sessionId.empty() && sessionId != "." && sessionId != ".." &&
                         sessionId.find('/') == std::string::npos && sessionId.find('\0') == std::string::npos;
  std::optional<std::pair<std::string, const transcripts::SessionRoot*>> found;
  for (const auto& dir : rootsWith(projectsRoot.value_or(defaultProjectsRoot()))) {
    if (dir.root == &claudeCodeRoot() && plainName) {
      forEachEntry(dir.path, [&](const std::string& folder) {
        const std::string path = dir.path + "/" + folder + "/" + sessionId + ".jsonl";
        struct stat st {};
        if (!found && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.emplace(path, dir.root);
      });
    } else if (dir.root != &claudeCodeRoot()) {
      std::unordered_map<std::string, StatAttr> walk;
      walkRoot(dir.path, 0, *dir.root, walk);
      for (const auto& [path, attr] : walk) {
        if (transcripts::sessionIdOf(*dir.root, path) == sessionId) found.emplace(path, dir.root);
      }
    }
    if (found) break;
  }
  if (!found) return std::nullopt;
  auto summary = summarizeUnder(found->first, *found->second);
  if (!summary) return std::nullopt;
  Item item = std::make_shared<const SessionMeta>(std::move(*summary).toMeta());
  queue_->sync([&] {
    std::unordered_set<std::string> orphans;
    maps_->store(item, orphans);
    maps_->adopt(orphans);
  });
  return *item;
}

namespace {

// Whether a transcript of `id`, of the root's kind, is at the root's depth
// below `folder`. Folders are told by the listing's entry type where it has
// one; only a candidate's own kind is asked of the file system.
bool namedBelow(const std::string& folder, int level, const transcripts::SessionRoot& root, const std::string& id) {
  const bool folders = transcripts::agentDescriptor(root.source).transcriptKind == transcripts::TranscriptKind::Folder;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    if (level < root.depth) {
      const bool isDir = entry->d_type == DT_DIR || ((entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) && isFolder(path));
      if (isDir && namedBelow(path, level + 1, root, id)) found = true;
    } else if (transcripts::isTranscriptName(root, name) && transcripts::sessionIdOf(root, path) == id) {
      found = Summarizer::stamp(path, folders ? transcripts::TranscriptKind::Folder : transcripts::TranscriptKind::File)
                  .has_value();
    }
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool SessionIndex::hasTranscript(const std::string& sessionId, const std::string& projectsRoot,
                                 const std::vector<AgentRootDir>& agents) {
  if (sessionId.empty() || sessionId == "." || sessionId == ".." || sessionId.find('/') != std::string::npos ||
      sessionId.find('\0') != std::string::npos)
    return false;
  bool found = false;
  // Claude Code's name is the id itself: one look in each project folder.
  forEachEntry(projectsRoot, [&](const std::string& folder) {
    struct stat st {};
    const std::string path = projectsRoot + "/" + folder + "/" + sessionId + ".jsonl";
    if (!found && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found = true;
  });
  for (const auto& dir : agents) {
    if (found) break;
    found = namedBelow(dir.path, 0, *dir.root, sessionId);
  }
  return found;
}

bool SessionIndex::loadingCache() const { return progress_->loading.load(); }

SessionIndex::Progress SessionIndex::reconcileProgress() const {
  Progress p;
  // Read without the index queue, which may be busy loading the cache for
  // a good part of a second: the main thread asks this on every tick.
  p = Progress{progress_->total.load(), progress_->done.load(), progress_->inFlight.load() || progress_->loading.load()};
  return p;
}

void SessionIndex::reconcile(std::optional<std::string> projectsRoot, std::function<void()> completion) {
  std::weak_ptr<SessionIndex> weak = weak_from_this();
  const std::string root = projectsRoot.value_or(defaultProjectsRoot());
  updates_->async([weak, root, completion = std::move(completion)] {
    if (auto self = weak.lock()) self->runReconcile(canonicalize(root), completion);
  });
}

void SessionIndex::runReconcile(const std::string& root, const std::function<void()>& completion) {
  std::unordered_map<std::string, StatAttr> walk;
  for (const auto& dir : rootsWith(root)) walkRoot(dir.path, 0, *dir.root, walk);
  std::vector<std::pair<std::string, const transcripts::SessionRoot*>> changed;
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
        changed.emplace_back(path, attr.root);
      }
    }
    progress_->total = static_cast<std::int64_t>(changed.size());
    progress_->done = 0;
    progress_->inFlight = !changed.empty();
  });

  if (!changed.empty()) {
    std::weak_ptr<SessionIndex> weak = weak_from_this();
    std::vector<std::future<void>> pending;
    pending.reserve(changed.size());
    for (const auto& [path, root] : changed) {
      pending.push_back(summarizers_->submit([weak, path, root] {
        auto self = weak.lock();
        if (!self) return;
        // The rescan gives freed memory back once, at its end.
        const heap::WholeReadTrimsDeferred deferred;
        auto summary = self->summarizeUnder(path, *root);
        Item item = summary ? std::make_shared<const SessionMeta>(std::move(*summary).toMeta()) : nullptr;
        self->queue_->sync([&] {
          if (item) {
            std::unordered_set<std::string> orphans;
            self->maps_->store(item, orphans);
            self->maps_->adopt(orphans);
          }
          ++self->progress_->done;
        });
      }));
    }
    for (auto& f : pending) f.wait();
    progress_->inFlight = false;
  }

  finishChange();
  // A rescan's summaries, the cache read before it and the cache written
  // after it leave freed pages behind on the queues' threads, between live
  // blocks, where glibc keeps them resident; a single file's change does not.
  heap::releaseFreedMemory();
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
      auto summary = summarizeUnder(path, rootOf(path));
      if (!summary) continue;
      Item item = std::make_shared<const SessionMeta>(std::move(*summary).toMeta());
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
  std::uint64_t version = 0;
  bool saved = false;
  queue_->sync([&] {
    version = maps_->version;
    saved = version == maps_->savedVersion;
    if (saved) return;
    file.sessions.reserve(maps_->byId.size());
    for (const auto& [id, item] : maps_->byId) file.sessions.push_back(toRecord(*item));
  });
  // A rescan that changed nothing leaves the cache as it is. A failed save
  // costs only a rebuild at the next start.
  if (!saved && store_.save(file).ok()) {
    queue_->sync([&] { maps_->savedVersion = version; });
  }
  file.sessions = {};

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
    bool waitForMissing;
    {
      std::lock_guard lock(self->roots_->mutex);
      waitForMissing = self->roots_->waitForMissing;
    }
    std::vector<platform::TreeWatch::Tree> trees;
    for (const auto& dir : self->rootsWith(root)) {
      const transcripts::SessionRoot* row = dir.root;
      platform::TreeWatch::Tree tree;
      tree.root = dir.path;
      tree.depth = row->depth;
      tree.isTranscript = [row](std::string_view name) { return transcripts::isTranscriptName(*row, name); };
      tree.folderTranscripts =
          transcripts::agentDescriptor(row->source).transcriptKind == transcripts::TranscriptKind::Folder;
      tree.waitForRoot = waitForMissing;
      trees.push_back(std::move(tree));
    }
    const std::uint64_t generation = ++w.generation;
    int error = 0;
    w.batchesHandled = 0;
    // Batches arrive one at a time, in order, on the watch's thread: the
    // count numbers them as the watch does.
    auto delivered = std::make_shared<std::uint64_t>(0);
    w.watch = platform::TreeWatch::start(std::move(trees), {}, [weak, generation, delivered](platform::TreeWatch::Batch batch) {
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

void SessionIndex::_test_onIndexQueue(std::function<void()> task) { queue_->async(std::move(task)); }


}  // namespace murla::search
