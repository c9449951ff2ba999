// Large blocks freed go back to the system, also after the process has seen
// a larger one: the case in which glibc, left to itself, starts carving such
// blocks out of the thread's arena and keeps their pages.
#include "core/heap.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace murla {
namespace {

using test_support::residentMegabytes;

TEST(Heap, FreedLargeBlocksLeaveTheProcessAfterALargerOne) {
  heap::keepLargeBlocksSeparate();
  double before = 0, held = 0, after = 0;
  // On a thread of its own, as the transcript and narration queues are.
  std::thread([&] {
    auto touched = [](std::size_t bytes) {
      auto block = std::make_unique<char[]>(bytes);
      std::memset(block.get(), 'x', bytes);
      return block;
    };
    touched(16u << 20).reset();  // the larger block seen first
    before = residentMegabytes();
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 12; ++i) blocks.push_back(touched(2u << 20));
    held = residentMegabytes();
    blocks.clear();
    after = residentMegabytes();
  }).join();
  ASSERT_GT(held - before, 20) << "the blocks were resident while held";
  EXPECT_LT(after - before, 4) << "freed, they went back to the system";
}

// A whole read gives freed memory back, unless the thread defers that to the
// end of a larger piece of work; deferring on one thread leaves the others
// as they were, and ends with its scope.
TEST(Heap, AWholeReadGivesMemoryBackUnlessItsThreadDefersIt) {
  auto releasesBy = [](const std::function<void()>& work) {
    const std::uint64_t before = heap::_test_releases();
    work();
    return heap::_test_releases() - before;
  };
  EXPECT_EQ(releasesBy([] { heap::afterWholeRead(heap::kWholeReadBytes); }), 1u);
  EXPECT_EQ(releasesBy([] { heap::afterWholeRead(heap::kWholeReadBytes - 1); }), 0u);
  EXPECT_EQ(releasesBy([] {
              const heap::WholeReadTrimsDeferred deferred;
              heap::afterWholeRead(heap::kWholeReadBytes);
              std::thread([] { heap::afterWholeRead(heap::kWholeReadBytes); }).join();  // not deferred there
            }),
            1u);
  EXPECT_EQ(releasesBy([] { heap::afterWholeRead(heap::kWholeReadBytes); }), 1u);
}

}  // namespace
}  // namespace murla
