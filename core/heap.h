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

namespace murla::heap {

// Blocks at least this large get a mapping of their own. Above the buffers
// that painting the captions takes and gives back many times a second
// (about 280 KB each), which would otherwise cost two system calls and
// fresh zeroed pages every time.
inline constexpr std::size_t kSeparateBlockBytes = 1024 * 1024;

// Once, first thing in main(), before other threads allocate.
void keepLargeBlocksSeparate();

}  // namespace murla::heap
