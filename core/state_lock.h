#pragma once
// Cross-process lock for the small JSON files under ~/.claude/tts that the
// service and the companion tool both rewrite (state.json, now-playing.json).
//
// The lock is the file "<data file>.lock", created exclusively with mode 0600
// and holding the holder's pid in decimal (no newline). A contender removes a
// lock file whose pid names no live process, or that is older than 30 s, and
// otherwise retries every 25 ms until its time-out. Peers (the companion tool)
// follow the same rules, so the file format and these rules are an interface.
//
// On top of that protocol, this side keeps the lock file open with an flock
// for as long as it holds it: a live holder of ours is then never judged
// abandoned (not even by age), and a release or an abandoned-lock removal
// unlinks only the very file it judged (same inode), never a fresh lock that
// someone else created in the meantime.

#include "core/check_recorder.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace murla {

// The one failure of the lock: the time-out passed. Carries the lock file's
// path; what() is "state-lock: lock timeout (<lock path>)". When the last
// attempt could not even create the lock file (out of descriptors, say),
// `createError` holds its errno and what() goes on with why, so a lock that
// nobody holds is never reported as merely busy.
class StateLockError : public std::runtime_error {
 public:
  explicit StateLockError(std::string lockPath, int createError = 0);
  const std::string& lockPath() const { return lockPath_; }
  int createError() const { return createError_; }

 private:
  std::string lockPath_;
  int createError_ = 0;
};

struct StateLock {
  static constexpr double staleAfter = 30;         // seconds (compared as 30,000 ms)
  static constexpr double retryInterval = 0.025;   // seconds between attempts
  static constexpr double defaultTimeout = 10;     // seconds

  // "<dataPath>.lock"
  static std::string lockPath(const std::string& dataPath);

  // A single try; true when the calling thread now owns the lock. A false
  // try may still have cleared away an abandoned lock file, so trying again
  // can succeed.
  static bool tryAcquire(const std::string& dataPath);
  // The same; `createError` gets the errno when the lock file could not be
  // created for another reason than being there, else 0.
  static bool tryAcquire(const std::string& dataPath, int& createError);

  // Returns once the lock is held; throws StateLockError when `timeout`
  // seconds have passed (steady clock); with none left (0 or below) it
  // tries once. A wait of more than 50 ms on the main thread is logged as a
  // warning with its length and the path.
  static void acquireBlocking(const std::string& dataPath, double timeout);

  // Gives up the lock the calling thread holds on `dataPath`: removes the
  // lock file only while it is still the file this thread created. Does
  // nothing when this process holds no lock there. Reports nothing.
  static void release(const std::string& dataPath);

  // Takes the lock, runs `body` and lets go however `body` ends, handing on
  // its result or exception. If the lock does not come within `timeout`,
  // throws StateLockError and `body` never runs. Calls do not nest: an inner
  // call on the same path only waits out its time-out.
  template <typename Body>
  static auto withLock(const std::string& dataPath, double timeout, Body&& body)
      -> std::invoke_result_t<Body&> {
    acquireBlocking(dataPath, timeout);
    struct Releaser {
      const std::string& path;
      ~Releaser() { release(path); }
    } releaser{dataPath};
    return std::invoke(body);
  }
  template <typename Body>
  static auto withLock(const std::string& dataPath, Body&& body) -> std::invoke_result_t<Body&> {
    return withLock(dataPath, defaultTimeout, std::forward<Body>(body));
  }

  // The holder id written in a lock file's text: trimmed, a signed 32-bit
  // decimal; 0 when empty or not a number.
  static int parseHolderId(const std::string& text);

  // The lock's own self-test ($TTS_STATE_LOCK_SELFTEST): prints
  // "[state-lock] FAIL: <name>" to stderr per failed check and the summary
  // "[state-lock] <p> passed, <f> failed" to stdout.
  static selftest::Counts runSelfTest();
};

}  // namespace murla
