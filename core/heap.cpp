#include "core/heap.h"

#include <malloc.h>

#include <atomic>

namespace murla::heap {

namespace {
std::atomic<std::uint64_t> releases{0};
thread_local int trimsDeferred = 0;
}  // namespace

void keepLargeBlocksSeparate() {
  // Setting the threshold also fixes the trim threshold at its default, so
  // free space at the top of an arena goes back to the system as well.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSeparateBlockBytes));
}

void releaseFreedMemory() {
  releases.fetch_add(1, std::memory_order_relaxed);
  // malloc_trim(0) also gives back the free pages inside the arenas, not
  // only their tops.
  (void)::malloc_trim(0);
}

void afterWholeRead(std::size_t bytes) {
  if (bytes >= kWholeReadBytes && trimsDeferred == 0) releaseFreedMemory();
}

WholeReadTrimsDeferred::WholeReadTrimsDeferred() { ++trimsDeferred; }
WholeReadTrimsDeferred::~WholeReadTrimsDeferred() { --trimsDeferred; }

std::uint64_t _test_releases() { return releases.load(std::memory_order_relaxed); }

}  // namespace murla::heap
