#include "tests/unit/thread_making.h"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

thread_local int madeHere = 0;

struct MakingHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool afterMaking = false;
};

MakingHold& makingHold() {
  static auto* hold = new MakingHold();  // threads are made until the process ends
  return *hold;
}

void setHeld(bool held, bool afterMaking = false) {
  MakingHold& hold = makingHold();
  {
    std::lock_guard lock(hold.mutex);
    hold.held = held;
    hold.afterMaking = afterMaking;
  }
  hold.changed.notify_all();
}

// Waits while the making is held at this point (`afterMaking` or before).
void passHold(bool afterMaking) {
  MakingHold& hold = makingHold();
  std::unique_lock lock(hold.mutex);
  // Let go by itself, so that a fault under test costs seconds, not a hang.
  hold.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !hold.held || hold.afterMaking != afterMaking; });
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  ++madeHere;
  passHold(false);
  const int made = real(thread, attr, start, arg);
  passHold(true);
  return made;
}

namespace murla::test_support {

int threadsMadeHere() { return madeHere; }

HeldThreadMaking::HeldThreadMaking(When when) { setHeld(true, when == When::afterMaking); }
HeldThreadMaking::~HeldThreadMaking() { release(); }
void HeldThreadMaking::release() { setHeld(false); }

}  // namespace murla::test_support
