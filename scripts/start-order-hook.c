// Linked into the program only by scripts/start-order.sh, into a build whose
// code calls this on entry to every function (-finstrument-functions): each
// function is written once, on its first call, to the file named by
// MURLA_START_TRACE as "object|address", the address counted from where the
// object was loaded (the program's own object has an empty name). Any
// thread, before main too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define SLOTS (1u << 18)  // far more than the functions a start runs

static _Atomic uintptr_t seen[SLOTS];
static atomic_int out = -1;

__attribute__((no_instrument_function)) static int output(void) {
  int fd = atomic_load(&out);
  if (fd >= 0) return fd;
  const char* path = getenv("MURLA_START_TRACE");
  if (!path) return -1;
  fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int expected = -1;
  if (!atomic_compare_exchange_strong(&out, &expected, fd)) {
    close(fd);
    return expected;
  }
  return fd;
}

// True the first time `fn` is seen.
__attribute__((no_instrument_function)) static int firstSight(uintptr_t fn) {
  uint32_t slot = (uint32_t)(((fn >> 4) * 0x9E3779B97F4A7C15ull) >> 46) & (SLOTS - 1);
  for (;;) {
    uintptr_t current = atomic_load_explicit(&seen[slot], memory_order_relaxed);
    if (current == fn) return 0;
    if (current == 0) {
      if (atomic_compare_exchange_strong(&seen[slot], &current, fn)) return 1;
      if (current == fn) return 0;
      continue;
    }
    slot = (slot + 1) & (SLOTS - 1);
  }
}

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
  (void)site;
  if (!firstSight((uintptr_t)fn)) return;
  Dl_info info;
  if (!dladdr(fn, &info) || !info.dli_fbase) return;
  const int fd = output();
  if (fd < 0) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "%s|%lx\n", info.dli_fname ? info.dli_fname : "",
                         (unsigned long)((uintptr_t)fn - (uintptr_t)info.dli_fbase));
  if (n > 0) (void)!write(fd, line, (size_t)n);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void* site) {
  (void)fn;
  (void)site;
}
