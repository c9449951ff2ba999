#pragma once
// A live watch on a folder of folders (the agents' projects root): inotify on
// the root and on every folder directly in it, read on a thread of its own.
//
// Reports come in batches, shaped like the macOS file-event stream the search
// index was written against: the first change after a quiet spell is
// delivered at once (after `settle`, so that the events of one write and its
// close arrive as one batch), later ones are gathered for `latency` and
// delivered together. A batch names files by path (only files directly in a watched
// subfolder whose name ends with the suffix: the depth the index walks), or
// carries a flag saying the caller must rescan the whole tree: inotify lost
// events (its queue overflowed), a subfolder was moved away, or the root itself
// was moved or deleted.
//
// A folder that appears in the root is watched from then on, and the matching
// files it already holds are reported, so nothing written in the moment
// before its watch existed is missed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murla::platform {

enum TreeWatchFlag : unsigned {
  kTreeMustRescan = 1u << 0,   // events were lost or a folder left: rescan everything
  kTreeRootChanged = 1u << 1,  // the root itself was moved or deleted
};

struct TreeWatchEvent {
  std::string path;    // the file touched; empty for a flag-only event
  unsigned flags = 0;  // TreeWatchFlag bits
};

class TreeWatch {
 public:
  using Batch = std::vector<TreeWatchEvent>;
  // Called on the watch's own thread, one batch at a time.
  using Handler = std::function<void(Batch batch)>;

  struct Options {
    std::chrono::milliseconds latency{500};
    std::chrono::milliseconds settle{10};
    std::string suffix = ".jsonl";
  };

  // Starts watching `root` (an existing folder). Nothing, with the errno in
  // `error`, when inotify cannot be set up or the root cannot be watched.
  static std::unique_ptr<TreeWatch> start(const std::string& root, Options options, Handler handler,
                                          int* error = nullptr);

  // Stops the thread; no handler call runs or starts after it returns. Must
  // not be called from the handler.
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  const std::string& root() const;
  // Number of folders watched, the root included.
  std::size_t watchedFolders() const;
  // Batches begun so far: one starts with its first report and is handed
  // to the handler later, in order. More begun than handled means a report
  // is on its way.
  std::uint64_t batchesBegun() const;

  // Test hook: behaves as if the kernel's event queue had overflowed.
  void _test_injectOverflow();

 private:
  struct Impl;
  explicit TreeWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murla::platform
