#include "core/state_lock.h"

#include "core/check_recorder.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace murla {

namespace {

// The locks this process holds: the lock file stays open (with an flock on
// it) until release, so that our own contenders can tell a live holder from
// an abandoned file and a release can check that the file at the path is
// still the one it created.
struct Held {
  std::thread::id thread;
  files::Fd fd;
};

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::vector<Held>>& registry() {
  static std::map<std::string, std::vector<Held>> r;
  return r;
}

double nowUnixMillis() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holderIsDead(int id) {
  if (id < 1) return false;  // unknown holders are freed by age only
  if (::kill(id, 0) == 0) return false;
  return errno != EPERM;  // EPERM: alive under another user
}

bool isStale(int holder, const struct stat& st) {
  double mtimeMs = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 +
                   static_cast<double>(st.st_mtim.tv_nsec) / 1'000'000.0;
  double ageMs = nowUnixMillis() - mtimeMs;
  return holderIsDead(holder) || ageMs > StateLock::staleAfter * 1000.0;
}

// A lock file we could not open (another user's 0600 file), or something
// that is no lock file at all (a pipe, a link): the holder is unknown, so
// only age frees it, as the protocol says.
void judgeByAgeOnly(const std::string& lp) {
  struct stat st {};
  if (::lstat(lp.c_str(), &st) != 0) return;
  if (isStale(0, st)) ::unlink(lp.c_str());
}

// The lock file exists: remove it when it is abandoned. Never removes a file
// that a live holder of this program has flocked, and unlinks only the file
// that was judged (checked by inode while it is held open).
void removeIfAbandoned(const std::string& lp) {
  // Only a regular file is opened: opening a pipe would wait for a writer
  // for good, and opening a device can have effects of its own.
  struct stat seen {};
  if (::lstat(lp.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
    judgeByAgeOnly(lp);
    return;
  }
  // Without waiting all the same, should the path change in between.
  auto opened = files::open(lp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.code() == EACCES || opened.code() == ELOOP) judgeByAgeOnly(lp);
    return;  // ENOENT: it has just gone; the next attempt may take it
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    judgeByAgeOnly(lp);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
    return;  // a live holder of ours has it
  }
  // A pid never needs more; an unreadable file names no holder.
  auto content = files::readRange(fd, 0, 4096, lp);
  int holder = content ? StateLock::parseHolderId(*content) : 0;
  if (isStale(holder, st)) {
    struct stat now {};
    if (::stat(lp.c_str(), &now) == 0 && sameFile(now, st)) ::unlink(lp.c_str());
  }
}

// Waiting sleeps the calling thread; on the main thread that freezes the
// interface, so a wait long enough to notice is reported, taken or not.
void reportMainThreadWait(const std::string& dataPath, std::chrono::steady_clock::duration waited) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
  if (ms <= platform::kSlowMainWait || !platform::isMainThread()) return;
  Log::shared()
      ->child({{"class", "StateLock"}, {"method", "acquireBlocking"}})
      ->warn("state lock wait on the main thread",
             {{"input", {{"path", dataPath}, {"waitedMs", static_cast<std::int64_t>(ms.count())}}}});
}

}  // namespace

StateLockError::StateLockError(std::string lockPath, int createError)
    : std::runtime_error("state-lock: lock timeout (" + lockPath + ")" +
                         (createError ? std::string(": cannot create the lock file: ") + std::strerror(createError)
                                      : std::string())),
      lockPath_(std::move(lockPath)),
      createError_(createError) {}

std::string StateLock::lockPath(const std::string& dataPath) { return dataPath + ".lock"; }

int StateLock::parseHolderId(const std::string& raw) {
  std::string t = text::trimWhitespaceAndNewlines(raw);
  if (t.empty()) return 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-' || *b == '+') return 0;
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(b, e, value);
  if (ec != std::errc() || ptr != e) return 0;
  return value;
}

bool StateLock::tryAcquire(const std::string& dataPath) {
  int createError = 0;
  return tryAcquire(dataPath, createError);
}

bool StateLock::tryAcquire(const std::string& dataPath, int& createError) {
  const std::string lp = lockPath(dataPath);
  auto created = files::open(lp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  createError = created || created.code() == EEXIST ? 0 : created.code();
  if (created) {
    files::Fd fd = std::move(created).value();
    // A failed write is ignored: an empty lock file still holds the lock
    // (freed by age).
    files::writeAll(fd.get(), std::to_string(::getpid()));
    // A contender may be judging this file for a moment. Never wait on it for
    // long: without the flock the lock is still ours (the file is), it only
    // loses the protection against removal by age.
    for (int i = 0; i < 200; ++i) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> g(registryMutex());
    registry()[dataPath].push_back(Held{std::this_thread::get_id(), std::move(fd)});
    return true;
  }
  if (created.code() != EEXIST) return false;
  removeIfAbandoned(lp);
  return false;
}

void StateLock::acquireBlocking(const std::string& dataPath, double timeout) {
  // The deadline is on the steady clock: a wall-clock step (NTP, a resume)
  // must neither cut a wait short nor stretch it. Only the age of a lock file
  // is wall time, since its modification time is.
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout > 0 ? timeout : 0));
  int createError = 0;
  if (tryAcquire(dataPath, createError)) return;
  for (;;) {
    if (clock::now() >= deadline) {
      reportMainThreadWait(dataPath, clock::now() - start);
      throw StateLockError(lockPath(dataPath), createError);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(retryInterval));
    if (tryAcquire(dataPath, createError)) {
      reportMainThreadWait(dataPath, clock::now() - start);
      return;
    }
  }
}

void StateLock::release(const std::string& dataPath) {
  files::Fd fd;
  {
    std::lock_guard<std::mutex> g(registryMutex());
    auto it = registry().find(dataPath);
    if (it == registry().end()) return;
    auto& holders = it->second;
    auto mine = holders.end();
    for (auto h = holders.begin(); h != holders.end(); ++h) {
      if (h->thread == std::this_thread::get_id()) mine = h;
    }
    // Released from another thread than the one that took it: fine as long
    // as only one thread of ours holds this path.
    if (mine == holders.end() && holders.size() == 1) mine = holders.begin();
    if (mine == holders.end()) return;
    fd = std::move(mine->fd);
    holders.erase(mine);
    if (holders.empty()) registry().erase(it);
  }
  const std::string lp = lockPath(dataPath);
  struct stat ours {}, there {};
  // Our descriptor keeps the inode alive, so an equal inode is our file: a
  // lock that a peer took over after 30 s and re-created is left alone.
  if (::fstat(fd.get(), &ours) == 0 && ::stat(lp.c_str(), &there) == 0 && sameFile(ours, there)) {
    ::unlink(lp.c_str());
  }
  // Closing `fd` as it goes out of scope drops the flock after the unlink.
}

}  // namespace murla
