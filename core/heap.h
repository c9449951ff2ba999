#pragma once
// How the process gives memory back to the system. A reply can be tens of
// megabytes of text, read, parsed and cleaned on worker threads. Left to
// itself, glibc's allocator raises its threshold for blocks of their own
// mapping to the size of the largest such block freed so far: after one big
// reply, blocks that size are carved out of the threads' arenas, whose pages
// stay with the process once freed (measured: about 30 MB still held 10 s
// after a 10 MB reply was cleared). The threshold is therefore fixed, so
// each large block is a mapping of its own, returned to the system when
// freed.

#include <cstddef>
#include <cstdint>

namespace murla::heap {

// Blocks at least this large get a mapping of their own. Above the buffers
// that painting the captions takes and gives back many times a second
// (about 280 KB each), which would otherwise cost two system calls and
// fresh zeroed pages every time.
inline constexpr std::size_t kSeparateBlockBytes = 1024 * 1024;

// Once, first thing in main(), before other threads allocate.
void keepLargeBlocksSeparate();

// A transcript that its agent rewrites whole is read and parsed whole at
// every change: many small blocks, freed together once the new messages are
// taken out. Those messages and whatever the thread allocates next sit above
// the freed blocks, so the allocator's own trimming, which only gives back
// the top of an arena, never reaches them; as the transcript grows, each read
// needs more and the process's resident memory climbs reply by reply. Below
// this size a read leaves too little behind to be worth a pass over the heap.
inline constexpr std::size_t kWholeReadBytes = 8 * 1024;

// Gives the free pages of every arena back to the system: the tops of the
// arenas and the free pages inside them, the calling thread's arena among
// them. A pass over the whole heap: for after work that freed much.
void releaseFreedMemory();

// After a whole-document read of `bytes`, once its text and parsed tree are
// freed: from kWholeReadBytes on, releaseFreedMemory(), unless the thread is
// inside a WholeReadTrimsDeferred.
void afterWholeRead(std::size_t bytes);

// While one lives on a thread, afterWholeRead() there gives nothing back. For
// work that reads many documents and calls releaseFreedMemory() once at its
// end (an index's rescan): a pass over the heap after every document would
// cost time and leave the process no smaller than that last one does.
class WholeReadTrimsDeferred {
 public:
  WholeReadTrimsDeferred();
  ~WholeReadTrimsDeferred();
  WholeReadTrimsDeferred(const WholeReadTrimsDeferred&) = delete;
  WholeReadTrimsDeferred& operator=(const WholeReadTrimsDeferred&) = delete;
};

// How many times releaseFreedMemory() ran in this process (tests).
std::uint64_t _test_releases();

}  // namespace murla::heap
