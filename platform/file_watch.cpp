#include "platform/file_watch.h"

#include "platform/dispatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>
#include <vector>

namespace murla::platform {

namespace {
// A folder's watch reports its entries too: one written, stamped, added,
// removed or renamed in or out (a file's watch never sees these).
constexpr std::uint32_t kEntryEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kWatchMask = kEntryEvents | IN_MOVE_SELF | IN_DELETE_SELF;

struct Identity {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

Identity identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
}  // namespace

// One inotify descriptor for the whole process, read on the main queue. The
// kernel hands out one watch descriptor per inode, so several FileWatch
// objects on the same file share it; it is removed with the last of them.
class InotifyHub {
 public:
  static InotifyHub& shared() {
    static InotifyHub* hub = new InotifyHub();  // lives as long as the process
    return *hub;
  }

  std::unique_ptr<FileWatch> arm(const std::string& path, FileWatch::Handler handler) {
    if (fd_ < 0) return nullptr;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return nullptr;
    std::unique_ptr<FileWatch> watch(new FileWatch());
    watch->token_ = nextToken_++;
    watch->wd_ = wd;
    watch->path_ = path;
    const Identity id = identityOf(path);
    watch->dev_ = id.dev;
    watch->ino_ = id.ino;
    watch->handler_ = std::move(handler);
    byWd_[wd].push_back(watch.get());
    live_[watch->token_] = watch.get();
    return watch;
  }

  void detach(FileWatch* watch) {
    live_.erase(watch->token_);
    if (watch->wd_ < 0) return;
    auto it = byWd_.find(watch->wd_);
    if (it != byWd_.end()) {
      auto& subs = it->second;
      subs.erase(std::remove(subs.begin(), subs.end(), watch), subs.end());
      if (subs.empty()) {
        ::inotify_rm_watch(fd_, watch->wd_);
        byWd_.erase(it);
      }
    }
    watch->wd_ = -1;
  }

  std::size_t liveCount() const { return live_.size(); }

 private:
  InotifyHub() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) source_ = std::make_unique<platform::ReadSource>(fd_, [this] { drain(); });
  }

  // The watches whose path no longer names the inode they were armed on.
  static bool replacedOrGone(const FileWatch& w) {
    const Identity now = identityOf(w.path_);
    return !now.exists || now.dev != w.dev_ || now.ino != w.ino_;
  }

  void drain() {
    // Fold every event read into one set per watch, in first-seen order, and
    // deliver after reading: handlers may arm and disarm watches.
    std::vector<std::uint64_t> order;
    std::map<std::uint64_t, unsigned> pending;
    auto add = [&](const FileWatch* w, unsigned bits) {
      if (bits == 0) return;
      auto [it, inserted] = pending.emplace(w->token_, 0u);
      if (inserted) order.push_back(w->token_);
      it->second |= bits;
    };

    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were lost: have every watch read, and check identities.
          for (auto& [token, w] : live_) add(w, kWatchWrite | (replacedOrGone(*w) ? kWatchDelete : 0u));
          continue;
        }
        auto it = byWd_.find(ev->wd);
        if (it == byWd_.end()) continue;
        if (ev->mask & IN_IGNORED) {
          // The kernel dropped the watch: its descriptor is no longer ours.
          for (FileWatch* w : it->second) {
            w->wd_ = -1;
            add(w, kWatchDelete);
          }
          byWd_.erase(it);
          continue;
        }
        for (FileWatch* w : it->second) {
          if (ev->len > 0) {
            // An entry of a watched folder changed: the folder's content did.
            add(w, (ev->mask & kEntryEvents) ? kWatchWrite : 0u);
            continue;
          }
          unsigned bits = 0;
          if (ev->mask & IN_MODIFY) bits |= kWatchWrite;
          if (ev->mask & IN_MOVE_SELF) bits |= kWatchRename;
          if (ev->mask & IN_DELETE_SELF) bits |= kWatchDelete;
          if ((ev->mask & IN_ATTRIB) && replacedOrGone(*w)) bits |= kWatchDelete;
          add(w, bits);
        }
      }
    }

    for (std::uint64_t token : order) {
      auto it = live_.find(token);
      if (it == live_.end()) continue;  // disarmed by an earlier handler
      FileWatch::Handler handler = it->second->handler_;  // survives the watch's destruction
      if (handler) handler(pending[token]);
    }
  }

  int fd_ = -1;
  std::unique_ptr<platform::ReadSource> source_;
  std::unordered_map<int, std::vector<FileWatch*>> byWd_;
  std::unordered_map<std::uint64_t, FileWatch*> live_;
  std::uint64_t nextToken_ = 1;
};

std::unique_ptr<FileWatch> FileWatch::arm(const std::string& path, Handler handler) {
  MURLA_ASSERT_MAIN_THREAD();
  return InotifyHub::shared().arm(path, std::move(handler));
}

FileWatch::~FileWatch() {
  MURLA_ASSERT_MAIN_THREAD();
  InotifyHub::shared().detach(this);
}

bool FileWatch::isLive() const { return wd_ >= 0; }

bool FileWatch::stillNamesPath() const {
  const Identity now = identityOf(path_);
  return now.exists && now.dev == dev_ && now.ino == ino_;
}

std::size_t FileWatch::armedCount() { return InotifyHub::shared().liveCount(); }

}  // namespace murla::platform
