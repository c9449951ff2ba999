/*
 * Reads a signal's disposition without changing it, and unblocks chosen signals on the calling
 * thread for one scope.
 */
#include "platform/signal_mask.h"

#include <pthread.h>

namespace murla::platform {

bool signalIgnored(int signo) {
  struct sigaction current {};
  return ::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

LetSignalsThrough::LetSignalsThrough(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, &previous_);
}

// Sets the whole saved mask rather than blocking the signals again, so one that was already open
// beforehand stays open.
LetSignalsThrough::~LetSignalsThrough() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace murla::platform
