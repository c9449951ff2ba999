#pragma once
// The calling thread's signal mask, for a process that blocks its ending
// signals (to read them through signal sources, platform/dispatch.h) and
// still has to end on them at once while it merely waits.

#include <csignal>
#include <initializer_list>

namespace murla::platform {

// Whether the process was started with `signo` ignored (nohup does that to
// SIGHUP).
bool signalIgnored(int signo);

// For its scope the calling thread takes the given signals as they come:
// with their default action, a wait on another process ends with the
// process. The mask as it was comes back at the end of the scope. Start no
// thread inside it (a new thread would keep the open mask).
class LetSignalsThrough {
 public:
  explicit LetSignalsThrough(std::initializer_list<int> signals);
  ~LetSignalsThrough();
  LetSignalsThrough(const LetSignalsThrough&) = delete;
  LetSignalsThrough& operator=(const LetSignalsThrough&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace murla::platform
