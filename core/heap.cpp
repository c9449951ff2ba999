#include "core/heap.h"

#include <malloc.h>

namespace murla::heap {

void keepLargeBlocksSeparate() {
  // Setting the threshold also fixes the trim threshold at its default, so
  // free space at the top of an arena goes back to the system as well.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSeparateBlockBytes));
}

}  // namespace murla::heap
