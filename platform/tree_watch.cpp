#include "platform/tree_watch.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace murla::platform {

namespace {

// Folders above the transcripts: what comes and goes in them.
constexpr std::uint32_t kTreeMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Folders holding transcripts (or a folder transcript's own files): every write.
constexpr std::uint32_t kFilesMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A folder above a root that does not exist yet.
constexpr std::uint32_t kWaitMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRearmEvery{2000};

}  // namespace

struct TreeWatch::Impl {
  // What one watch descriptor stands for in one tree. A folder can matter
  // to several trees (a home folder waited on for two roots), and inotify
  // gives one descriptor per folder.
  struct Role {
    std::size_t tree;
    // -1: a folder above the tree's missing root; 0: the root; up to the
    // tree's depth: folders above and holding transcripts; depth + 1: a
    // folder transcript's own folder.
    int level;
    std::string path;
  };

  std::vector<TreeWatch::Tree> trees;
  std::vector<bool> unarmed;  // per tree: waiting for its root, but with no watch
  Options options;
  Handler handler;
  int inotifyFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> injectOverflow{false};
  std::atomic<std::uint64_t> begun{0};  // batches begun; each is delivered once, in order
  std::thread thread;

  mutable std::mutex foldersMutex;  // guards the map for watchedFolders()
  std::unordered_map<int, std::vector<Role>> rolesByWd;

  // The batch being gathered, in first-report order.
  TreeWatch::Batch pending;
  std::unordered_set<std::string> pendingPaths;
  unsigned pendingFlags = 0;
  std::optional<Clock::time_point> lastDelivery;
  std::optional<Clock::time_point> deadline;

  ~Impl() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void add(TreeWatchEvent event) {
    if (pending.empty()) begun.fetch_add(1);
    pending.push_back(std::move(event));
  }
  void report(const std::string& path) {
    if (pendingPaths.insert(path).second) add({path, 0});
  }
  void flag(unsigned bits) {
    if ((pendingFlags & bits) == bits) return;
    pendingFlags |= bits;
    add({std::string(), bits});
  }

  std::uint32_t maskFor(const TreeWatch::Tree& tree, int level) const {
    if (level < 0) return kWaitMask;
    if (level < tree.depth) return kTreeMask;
    if (level == tree.depth) return tree.folderTranscripts ? kTreeMask : kFilesMask;
    return kFilesMask;
  }

  // Adds a role to the folder's watch; the descriptor, or -1 with errno set.
  int watch(std::size_t tree, int level, const std::string& path) {
    const int wd = ::inotify_add_watch(inotifyFd, path.c_str(), maskFor(trees[tree], level) | IN_MASK_ADD);
    if (wd < 0) return -1;
    std::lock_guard lock(foldersMutex);
    auto& roles = rolesByWd[wd];
    for (const auto& r : roles) {
      if (r.tree == tree && r.level == level && r.path == path) return wd;
    }
    roles.push_back({tree, level, path});
    return wd;
  }

  // Forgets the tree's roles at `path` and below it; a descriptor left with
  // no role is removed.
  void forget(std::size_t tree, const std::string& path) {
    std::vector<int> unused;
    {
      std::lock_guard lock(foldersMutex);
      for (auto it = rolesByWd.begin(); it != rolesByWd.end();) {
        auto& roles = it->second;
        std::erase_if(roles, [&](const Role& r) {
          return r.tree == tree && (r.path == path || r.path.rfind(path + "/", 0) == 0);
        });
        if (roles.empty()) {
          unused.push_back(it->first);
          it = rolesByWd.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (int wd : unused) ::inotify_rm_watch(inotifyFd, wd);
  }

  bool known(std::size_t tree, const std::string& path) const {
    std::lock_guard lock(foldersMutex);
    for (const auto& [wd, roles] : rolesByWd) {
      for (const auto& r : roles) {
        if (r.tree == tree && r.path == path && r.level >= 0) return true;
      }
    }
    return false;
  }

  // Watches a folder of the tree and what lies below it down to the
  // transcripts; reports the transcripts already there when asked. False
  // (errno set) when the folder itself could not be watched.
  bool addFolder(std::size_t tree, const std::string& path, int level, bool reportExisting) {
    const TreeWatch::Tree& t = trees[tree];
    // Vanished again, or the watch limit: the next rescan covers it.
    if (watch(tree, level, path) < 0) return false;
    if (level > t.depth) return true;
    for (const auto& name : entriesOf(path)) {
      const std::string child = path + "/" + name;
      if (level < t.depth) {
        if (isFolder(child)) addFolder(tree, child, level + 1, reportExisting);
      } else if (t.isTranscript(name)) {
        if (t.folderTranscripts) {
          if (!isFolder(child)) continue;
          addFolder(tree, child, level + 1, reportExisting);
        }
        if (reportExisting) report(child);
      }
    }
    return true;
  }

  // Watches the tree's root, or while it is missing the nearest folder above
  // it. True when the root is watched. A tree left with no watch at all (the
  // kernel refused one) is tried again from the loop.
  bool armRoot(std::size_t tree, bool reportExisting, int* error) {
    const TreeWatch::Tree& t = trees[tree];
    unarmed[tree] = false;
    auto nearestAbove = [&] {
      std::string above = parentOf(t.root);
      while (above != "/" && above != "." && !isFolder(above)) above = parentOf(above);
      return above;
    };
    // Each turn either arms the root or waits one level closer to it.
    for (int turn = 0; turn < 256; ++turn) {
      if (isFolder(t.root)) {
        dropWaits(tree);
        if (addFolder(tree, t.root, 0, reportExisting)) return true;
        if (error) *error = errno;
        if (!t.waitForRoot) return false;
      } else if (!t.waitForRoot) {
        if (error) *error = ENOENT;
        return false;
      }
      const std::string above = nearestAbove();
      dropWaits(tree);
      if (watch(tree, -1, above) < 0) break;
      // A folder on the way may have been made before the watch existed.
      if (nearestAbove() == above && !isFolder(t.root)) return false;
    }
    if (error) *error = errno;
    unarmed[tree] = true;
    return false;
  }

  bool anyUnarmed() const {
    return std::find(unarmed.begin(), unarmed.end(), true) != unarmed.end();
  }

  void dropWaits(std::size_t tree) {
    std::vector<int> unused;
    {
      std::lock_guard lock(foldersMutex);
      for (auto it = rolesByWd.begin(); it != rolesByWd.end();) {
        std::erase_if(it->second, [&](const Role& r) { return r.tree == tree && r.level < 0; });
        if (it->second.empty()) {
          unused.push_back(it->first);
          it = rolesByWd.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (int wd : unused) ::inotify_rm_watch(inotifyFd, wd);
  }

  void onEvent(const Role& role, const inotify_event& ev) {
    const TreeWatch::Tree& t = trees[role.tree];
    if (role.level < 0) {
      // Something appeared above a missing root, or the folder waited on
      // left: look for the root again.
      if (ev.mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) armRoot(role.tree, true, nullptr);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      forget(role.tree, role.path);
      if (role.level == 0) {
        flag(kTreeRootChanged);
        if (t.waitForRoot) armRoot(role.tree, true, nullptr);
      }
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (role.level == 0) flag(kTreeRootChanged);
      else if (role.level > t.depth) report(role.path);  // a folder transcript went
      else flag(kTreeMustRescan);
      return;
    }
    if (ev.len == 0) return;
    const std::string name = ev.name;
    const std::string path = role.path + "/" + name;
    const bool appeared = ev.mask & (IN_CREATE | IN_MOVED_TO);
    const bool left = ev.mask & (IN_MOVED_FROM | IN_DELETE);
    if (role.level > t.depth) {
      if (!(ev.mask & IN_ISDIR)) report(role.path);  // a file of a folder transcript
      return;
    }
    if (role.level < t.depth) {
      if (appeared) {
        if (!(ev.mask & IN_ISDIR) && !isFolder(path)) return;  // files up here are not sessions
        // A folder moved over another takes that one's files with it unseen.
        if (known(role.tree, path)) flag(kTreeMustRescan);
        addFolder(role.tree, path, role.level + 1, true);
      } else if (left && known(role.tree, path)) {
        forget(role.tree, path);
        // Files that leave with their folder produce no events of their own.
        flag(kTreeMustRescan);
      }
      return;
    }
    // The level that holds the transcripts.
    if (!t.isTranscript(name)) return;
    if (t.folderTranscripts) {
      if (appeared && ((ev.mask & IN_ISDIR) || isFolder(path))) {
        addFolder(role.tree, path, role.level + 1, true);
        report(path);
      } else if (left && (ev.mask & IN_ISDIR)) {
        forget(role.tree, path);
        report(path);
      }
      return;
    }
    if (!(ev.mask & IN_ISDIR)) report(path);
  }

  void readEvents() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          flag(kTreeMustRescan);
          continue;
        }
        std::vector<Role> roles;  // a copy: handling an event may change the map
        {
          std::lock_guard lock(foldersMutex);
          auto it = rolesByWd.find(ev->wd);
          if (it == rolesByWd.end()) continue;
          roles = it->second;
        }
        for (const auto& role : roles) onEvent(role, *ev);
      }
    }
  }

  void deliver(Clock::time_point now) {
    TreeWatch::Batch batch;
    batch.swap(pending);
    pendingPaths.clear();
    pendingFlags = 0;
    deadline.reset();
    lastDelivery = now;
    if (handler) handler(std::move(batch));
  }

  void loop() {
    pthread_setname_np(pthread_self(), "murla.treewatch");
    while (!stopping.load()) {
      // A tree the kernel would not watch is tried again now and then.
      int timeout = anyUnarmed() ? static_cast<int>(kRearmEvery.count()) : -1;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, left + 1));
      }
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (stopping.load()) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd, &count, sizeof count);
      }
      if (injectOverflow.exchange(false)) flag(kTreeMustRescan);
      for (std::size_t i = 0; i < trees.size(); ++i) {
        if (unarmed[i]) armRoot(i, true, nullptr);
      }
      if (fds[0].revents & POLLIN) readEvents();

      const auto now = Clock::now();
      if (pending.empty()) continue;
      if (!deadline) {
        // The first report after a quiet spell goes out almost at once, with
        // whatever else the same write caused (its close, a second write
        // call); later ones wait for the rest of the latency window. Were
        // they sent apart, the second would restart the wait for the pause.
        const bool quiet = !lastDelivery || now - *lastDelivery >= options.latency;
        deadline = quiet ? now + options.settle : *lastDelivery + options.latency;
      }
      if (now >= *deadline) deliver(now);
    }
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(wakeFd, &one, sizeof one);
  }
};

TreeWatch::TreeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TreeWatch> TreeWatch::start(const std::string& root, Options options, Handler handler, int* error) {
  Tree tree;
  tree.root = root;
  tree.depth = 1;
  tree.isTranscript = [suffix = options.suffix](std::string_view name) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  std::vector<Tree> trees;
  trees.push_back(std::move(tree));
  return start(std::move(trees), std::move(options), std::move(handler), error);
}

std::unique_ptr<TreeWatch> TreeWatch::start(std::vector<Tree> trees, Options options, Handler handler, int* error) {
  auto impl = std::make_unique<Impl>();
  for (auto& tree : trees) tree.root = trimmed(std::move(tree.root));
  impl->trees = std::move(trees);
  impl->unarmed.assign(impl->trees.size(), false);
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->inotifyFd < 0 || impl->wakeFd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  for (std::size_t i = 0; i < impl->trees.size(); ++i) {
    if (!impl->armRoot(i, false, error) && !impl->trees[i].waitForRoot) return nullptr;
  }
  // What arming found needs no report: the caller has just walked the trees.
  impl->pending.clear();
  impl->pendingPaths.clear();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<TreeWatch>(new TreeWatch(std::move(impl)));
}

TreeWatch::~TreeWatch() {
  impl_->stopping.store(true);
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& TreeWatch::root() const {
  static const std::string none;
  return impl_->trees.empty() ? none : impl_->trees.front().root;
}

std::size_t TreeWatch::watchedFolders() const {
  std::lock_guard lock(impl_->foldersMutex);
  return impl_->rolesByWd.size();
}

std::uint64_t TreeWatch::batchesBegun() const { return impl_->begun.load(); }

void TreeWatch::_test_injectOverflow() {
  impl_->injectOverflow.store(true);
  impl_->wake();
}

}  // namespace murla::platform
