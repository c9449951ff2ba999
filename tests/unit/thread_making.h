#pragma once
// Every pthread_create of a test program that links tests/unit/thread_making.cpp
// (and exports pthread_create, so that the C++ library and Qt bind to it too)
// passes through a hook that counts the threads each thread makes and, while
// a test holds it, holds every making back, as a dynamic loader busy with
// another thread's library would (for at most five seconds).

namespace murla::test_support {

// How many threads the calling thread has made so far.
int threadsMadeHere();

// Holds every thread's making until released or destroyed (or five seconds
// pass): before the thread is made, or once it is made and running, before
// its maker hears of it.
class HeldThreadMaking {
 public:
  enum class When { beforeMaking, afterMaking };
  explicit HeldThreadMaking(When when = When::beforeMaking);
  ~HeldThreadMaking();
  HeldThreadMaking(const HeldThreadMaking&) = delete;
  HeldThreadMaking& operator=(const HeldThreadMaking&) = delete;
  void release();
};

}  // namespace murla::test_support
