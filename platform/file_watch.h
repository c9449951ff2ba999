#pragma once
// A watch on one file through the process's inotify descriptor, delivering on
// the main queue. Events are folded into write (modify), rename and delete.
// On a folder, a change to any of its entries (a file in it written, its
// times or mode set, one added, removed or renamed in or out) is a write.
//
// inotify reports IN_DELETE_SELF only once no process holds the file open, and
// an agent usually keeps its transcript open; so an attribute change (the link
// count dropping on unlink) after which the path is missing or names another
// inode counts as a delete straight away.
//
// Main queue only: arm, cancel and destroy watches there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace murla::platform {

enum FileWatchEvent : unsigned {
  kWatchWrite = 1u << 0,
  kWatchRename = 1u << 1,
  kWatchDelete = 1u << 2,
};

class FileWatch {
 public:
  using Handler = std::function<void(unsigned events)>;

  // Nothing when the path cannot be watched (missing, unreadable, no inotify).
  // The handler may destroy this watch (or others) while it runs.
  static std::unique_ptr<FileWatch> arm(const std::string& path, Handler handler);

  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  const std::string& path() const { return path_; }
  // False once the kernel dropped the watch (the file is gone for good).
  bool isLive() const;
  // Whether the path still names the file the watch was armed on.
  bool stillNamesPath() const;
  // Whether the watched file is the one with this identity (from a stat the
  // caller already made of the path).
  bool watches(std::uint64_t dev, std::uint64_t ino) const { return dev == dev_ && ino == ino_; }

  // Number of armed watches in the process: for tests and diagnostics.
  static std::size_t armedCount();

 private:
  FileWatch() = default;
  friend class InotifyHub;

  std::uint64_t token_ = 0;
  int wd_ = -1;
  std::string path_;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  Handler handler_;
};

}  // namespace murla::platform
