#include "core/heap.h"

#include <malloc.h>

namespace murla::heap {

void keepLargeBlocksSeparate() {
  // Setting the threshold also fixes the trim threshold at its default, so
  // free space at the top of an arena goes back to the system as well.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSeparateBlockBytes));
}

void afterWholeRead(std::size_t bytes) {
  // malloc_trim(0) also gives back the free pages inside the arenas, not
  // only their tops.
  if (bytes >= kWholeReadBytes) (void)::malloc_trim(0);
}

}  // namespace murla::heap
