#pragma once
// A live watch on the folders where agents keep their transcripts: inotify on
// each root and its folders down to the level that holds the transcripts,
// read on a thread of its own. One watch follows several such trees.
//
// Reports come in batches, shaped like the macOS file-event stream the search
// index was written against: the first change after a quiet spell is
// delivered at once (after `settle`, so that the events of one write and its
// close arrive as one batch), later ones are gathered for `latency` and
// delivered together. A batch names transcripts by path, or carries a flag
// saying the caller must rescan: inotify lost events (its queue overflowed), a
// folder above the transcripts was moved away, or a root itself was moved or
// deleted.
//
// A transcript is a file in a folder of the tree's transcript level, or (for
// agents that keep one file per message) a folder there, reported whenever
// anything inside it changes. A folder that appears anywhere in a tree is
// watched from then on, and the transcripts it already holds are reported, so
// nothing written in the moment before its watch existed is missed. A tree
// may wait for its root: while the root does not exist, the nearest folder
// above it that does is watched, and once the root appears it is armed and
// what it holds is reported.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace murla::platform {

enum TreeWatchFlag : unsigned {
  kTreeMustRescan = 1u << 0,   // events were lost or a folder left: rescan everything
  kTreeRootChanged = 1u << 1,  // a root itself was moved or deleted
};

struct TreeWatchEvent {
  std::string path;    // the transcript touched; empty for a flag-only event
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
    // For the one-tree start(): transcripts are the files one level below
    // the root whose names end so.
    std::string suffix = ".jsonl";
  };

  struct Tree {
    std::string root;
    // The level of the folders that hold the transcripts (the root is 0).
    int depth = 1;
    // Whether an entry of such a folder, by name, is a transcript.
    std::function<bool(std::string_view name)> isTranscript;
    // Transcripts are folders (a change inside one reports the folder).
    bool folderTranscripts = false;
    // A missing root is waited for instead of failing the start.
    bool waitForRoot = false;
  };

  // Starts watching `root` (an existing folder) for the files one level
  // below it whose names end in options.suffix. Nothing, with the errno in
  // `error`, when inotify cannot be set up or the root cannot be watched.
  static std::unique_ptr<TreeWatch> start(const std::string& root, Options options, Handler handler,
                                          int* error = nullptr);
  // Several trees on one thread. Fails as above when a tree that does not
  // wait for its root cannot be watched.
  static std::unique_ptr<TreeWatch> start(std::vector<Tree> trees, Options options, Handler handler,
                                          int* error = nullptr);

  // Stops the thread; no handler call runs or starts after it returns. Must
  // not be called from the handler.
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // The first tree's root.
  const std::string& root() const;
  // Number of folders watched, roots and folders waited on included.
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
