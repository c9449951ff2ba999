/*
 * Checks that posting a name calls the observers of that name, synchronously when the post comes
 * from the main thread and through the main loop when it comes from another. An observation is a
 * handle: cancelling it or letting it go out of scope ends the delivery.
 */
#include "core/notification_center.h"
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace murla;

TEST(NotificationCenter, DeliversByNameInOrderAtOnceOnTheMainThread) {
  NotificationCenter center;
  std::vector<std::string> seen;
  auto a = center.observe("one", [&] { seen.push_back("a"); });
  auto b = center.observe("two", [&] { seen.push_back("b"); });
  auto c = center.observe("one", [&] { seen.push_back("c"); });
  center.post("one");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  center.post("nobody");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(NotificationCenter, AnEndedObservationHearsNothingMoreEvenInTheSameRound) {
  NotificationCenter center;
  int first = 0, second = 0;
  NotificationCenter::Observation later;
  // The callback cancels `later` during the very round that would reach it, so a list of callbacks
  // copied when the post begins is not enough.
  auto early = center.observe("n", [&] {
    ++first;
    later.cancel();
  });
  later = center.observe("n", [&] { ++second; });
  center.post("n");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  {
    auto scoped = center.observe("n", [&] { ++second; });
  }
  center.post("n");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
}

TEST(NotificationCenter, APostFromAnotherThreadArrivesOnTheMainQueue) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::atomic<bool> onMain{false};
  auto o = center.observe("n", [&] {
    onMain = platform::isMainThread();
    ++calls;
  });
  std::thread poster([&] { center.post("n"); });
  poster.join();
  EXPECT_EQ(calls, 0) << "not delivered on the poster's thread";
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return calls == 1; }));
  EXPECT_TRUE(onMain);
}

TEST(NotificationCenter, AnObservationMayOutliveItsCentre) {
  NotificationCenter::Observation o;
  {
    NotificationCenter center;
    o = center.observe("n", [] {});
  }
  // The centre is already destroyed here, so cancel() must cope without it.
  o.cancel();
  EXPECT_FALSE(o.active());
}
