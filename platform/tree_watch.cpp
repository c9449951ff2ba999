#include "platform/tree_watch.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace murla::platform {

namespace {

constexpr std::uint32_t kRootMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFolderMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct TreeWatch::Impl {
  std::string root;
  Options options;
  Handler handler;
  int inotifyFd = -1;
  int wakeFd = -1;
  std::atomic<int> rootWd{-1};
  std::atomic<bool> stopping{false};
  std::atomic<bool> injectOverflow{false};
  std::atomic<std::uint64_t> begun{0};  // batches begun; each is delivered once, in order
  std::thread thread;

  mutable std::mutex foldersMutex;  // guards the two maps for watchedFolders()
  std::unordered_map<int, std::string> folderByWd;
  std::unordered_map<std::string, int> wdByName;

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

  // Watches one project folder and reports what it already holds.
  void addFolder(const std::string& name, bool reportExisting) {
    const std::string path = root + "/" + name;
    const int wd = ::inotify_add_watch(inotifyFd, path.c_str(), kFolderMask);
    if (wd < 0) return;  // vanished again, or the watch limit: the next rescan covers it
    {
      std::lock_guard lock(foldersMutex);
      folderByWd[wd] = path;
      wdByName[name] = wd;
    }
    if (!reportExisting) return;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (endsWith(file, options.suffix)) report(path + "/" + file);
      }
      ::closedir(dir);
    }
  }

  void forgetFolder(const std::string& name) {
    std::lock_guard lock(foldersMutex);
    auto it = wdByName.find(name);
    if (it == wdByName.end()) return;
    folderByWd.erase(it->second);
    wdByName.erase(it);
  }

  bool armRoot(int* error) {
    rootWd = ::inotify_add_watch(inotifyFd, root.c_str(), kRootMask);
    if (rootWd < 0) {
      if (error) *error = errno;
      return false;
    }
    if (DIR* dir = ::opendir(root.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (isFolder(root + "/" + name)) addFolder(name, false);
      }
      ::closedir(dir);
    }
    return true;
  }

  void onRootEvent(const inotify_event& ev) {
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) flag(kTreeRootChanged);
    if (ev.mask & IN_IGNORED) {
      rootWd = -1;
      flag(kTreeRootChanged);
      return;
    }
    if (ev.len == 0) return;
    const std::string name = ev.name;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      const bool folder = (ev.mask & IN_ISDIR) || isFolder(root + "/" + name);
      if (!folder) return;  // files directly in the root are not sessions
      bool replaced;
      {
        std::lock_guard lock(foldersMutex);
        replaced = wdByName.count(name) > 0;
      }
      // A folder moved over another takes that one's files with it unseen.
      if (replaced) flag(kTreeMustRescan);
      addFolder(name, true);
    } else if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
      bool known;
      {
        std::lock_guard lock(foldersMutex);
        known = wdByName.count(name) > 0;
      }
      if (!known) return;
      forgetFolder(name);
      // Files that leave with their folder produce no events of their own.
      flag(kTreeMustRescan);
    }
  }

  void onFolderEvent(const std::string& folder, const inotify_event& ev) {
    if (ev.mask & IN_IGNORED) {
      std::lock_guard lock(foldersMutex);
      auto it = folderByWd.find(ev.wd);
      if (it != folderByWd.end()) {
        wdByName.erase(it->second.substr(root.size() + 1));
        folderByWd.erase(it);
      }
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      flag(kTreeMustRescan);
      return;
    }
    if (ev.len == 0 || (ev.mask & IN_ISDIR)) return;
    const std::string name = ev.name;
    if (endsWith(name, options.suffix)) report(folder + "/" + name);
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
        if (ev->wd == rootWd) {
          onRootEvent(*ev);
          continue;
        }
        std::string folder;
        {
          std::lock_guard lock(foldersMutex);
          auto it = folderByWd.find(ev->wd);
          if (it == folderByWd.end()) continue;
          folder = it->second;
        }
        onFolderEvent(folder, *ev);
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
      int timeout = -1;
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
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  while (impl->root.size() > 1 && impl->root.back() == '/') impl->root.pop_back();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->inotifyFd < 0 || impl->wakeFd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  if (!impl->armRoot(error)) return nullptr;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<TreeWatch>(new TreeWatch(std::move(impl)));
}

TreeWatch::~TreeWatch() {
  impl_->stopping.store(true);
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& TreeWatch::root() const { return impl_->root; }

std::size_t TreeWatch::watchedFolders() const {
  std::lock_guard lock(impl_->foldersMutex);
  return impl_->folderByWd.size() + (impl_->rootWd >= 0 ? 1 : 0);
}

std::uint64_t TreeWatch::batchesBegun() const { return impl_->begun.load(); }

void TreeWatch::_test_injectOverflow() {
  impl_->injectOverflow.store(true);
  impl_->wake();
}

}  // namespace murla::platform
