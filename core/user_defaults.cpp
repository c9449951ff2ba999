#include "core/user_defaults.h"

#include "core/json.h"
#include "core/log.h"
#include "core/state_lock.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

namespace murla {

namespace {

// A lock held longer than this by another process is waited out no further:
// the write goes ahead (it still replaces the file whole, by rename).
constexpr double kLockTimeout = 1.0;

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return Stamp{true,
               st.st_dev,
               st.st_ino,
               st.st_size,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

const std::shared_ptr<const Log>& logger() {
  static const std::shared_ptr<const Log> log = Log::shared()->child({{"class", "UserDefaults"}});
  return log;
}

// Moves a malformed file to a fresh name beside it, never replacing anything.
Result<std::string> keepAside(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".malformed-" + stamp + "-" + std::to_string(::getpid());
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return Status::fromErrno(errno, "rename", path);
  }
  return Status::failure(EEXIST, "rename " + path + ": no free name to keep it aside");
}

}  // namespace

struct UserDefaults::Impl : std::enable_shared_from_this<Impl> {
  struct Edit {
    std::optional<Json> value;  // nothing: removed
    std::uint64_t seq = 0;
  };

  std::string path;
  mutable std::mutex mutex;
  mutable Json disk = Json::object();  // the file as last read
  mutable Stamp stamp;
  mutable bool loaded = false;
  mutable Stamp reportedMalformed;  // the malformed file already logged
  std::map<std::string, Edit, std::less<>> pending;
  std::uint64_t nextSeq = 1;
  bool flushScheduled = false;
  // Runs every write, one at a time: a later write never overtakes an
  // earlier one with older values.
  std::unique_ptr<platform::SerialQueue> writes = std::make_unique<platform::SerialQueue>("murla.defaults");

  // Re-reads the file when it is not the one read last. Caller holds mutex.
  void refreshLocked() const {
    if (path.empty()) return;
    const Stamp now = stampOf(path);
    if (loaded && now == stamp) return;
    loaded = true;
    stamp = now;
    disk = Json::object();
    if (!now.exists) return;
    auto bytes = files::readAll(path);
    if (!bytes) {
      logger()->warn("defaults file unreadable", {{"input", {{"path", path}, {"error", bytes.message()}}}});
      return;
    }
    json::Fault fault = json::Fault::notJson;
    if (auto object = json::parseObject(*bytes, &fault)) {
      disk = std::move(*object);
    } else if (!(reportedMalformed == now)) {
      reportedMalformed = now;
      logger()->warn("defaults file is not a JSON object; reading no values from it",
                     {{"input", {{"path", path}, {"cause", json::describe(fault)}}}});
    }
  }

  const Json* lookupLocked(std::string_view key) const {
    refreshLocked();
    if (auto it = pending.find(key); it != pending.end()) return it->second.value ? &*it->second.value : nullptr;
    auto it = disk.find(key);
    return it == disk.end() ? nullptr : &*it;
  }

  void edit(std::string_view key, std::optional<Json> value) {
    enum class Then { nothing, writeNow, schedule } then = Then::nothing;
    {
      std::lock_guard lock(mutex);
      const Json* current = lookupLocked(key);
      const bool same = value ? (current && current->type() == value->type() && *current == *value) : !current;
      if (same) return;
      pending[std::string(key)] = Edit{std::move(value), nextSeq++};
      if (path.empty()) {
        applyMemoryOnlyLocked();
      } else if (!platform::isMainThread()) {
        then = Then::writeNow;
      } else if (!flushScheduled) {
        flushScheduled = true;
        then = Then::schedule;
      }
    }
    if (then == Then::writeNow) {
      flush();
    } else if (then == Then::schedule) {
      std::weak_ptr<Impl> weak = weak_from_this();
      writes->asyncAfter(kWriteDelay, [weak] {
        if (auto self = weak.lock()) self->write();
      });
    }
  }

  // Writes on the queue and waits for it.
  Status flush() {
    Status status;
    writes->sync([&] { status = write(); });
    return status;
  }

  void applyMemoryOnlyLocked() {
    for (auto& [key, e] : pending) {
      if (e.value) {
        disk[key] = std::move(*e.value);
      } else {
        disk.erase(key);
      }
    }
    pending.clear();
  }

  // Writes what is pending. On the queue only.
  Status write() {
    std::map<std::string, Edit, std::less<>> edits;
    {
      std::lock_guard lock(mutex);
      flushScheduled = false;
      if (pending.empty()) return {};
      edits = pending;
    }
    std::uint64_t lastSeq = 0;
    for (const auto& [key, e] : edits) lastSeq = std::max(lastSeq, e.seq);

    Json written;
    Status status = makeFolder();
    auto body = [&] { status = writeMerged(edits, written); };
    if (status) {
      try {
        StateLock::withLock(path, kLockTimeout, body);
      } catch (const StateLockError& e) {
        logger()->warn("defaults lock busy; writing without it", {{"input", {{"path", path}}}});
        body();
      }
    }

    std::lock_guard lock(mutex);
    if (!status) {
      logger()->warn("defaults write failed; changes kept for the next attempt",
                     {{"input", {{"path", path}, {"error", status.message()}}}});
      return status;
    }
    for (auto it = pending.begin(); it != pending.end();) {
      it = it->second.seq <= lastSeq ? pending.erase(it) : std::next(it);
    }
    disk = std::move(written);
    stamp = stampOf(path);
    loaded = true;
    return {};
  }

  // The lock file lives beside the data file, so its folder comes first:
  // without it no lock can be created and the wait would run into its whole
  // time-out (a second, at the exit of a first run) only to write unlocked.
  Status makeFolder() const {
    return files::makeParentFolders(path);
  }

  // Reads the file as it is now, applies `edits` and replaces it.
  Status writeMerged(const std::map<std::string, Edit, std::less<>>& edits, Json& out) const {
    Json base = Json::object();
    auto bytes = files::readAll(path);
    if (bytes) {
      json::Fault fault = json::Fault::notJson;
      if (auto object = json::parseObject(*bytes, &fault)) {
        base = std::move(*object);
      } else {
        auto aside = keepAside(path);
        if (!aside) return aside.status();
        logger()->warn("defaults file was not a JSON object; kept it aside",
                       {{"input", {{"path", path}, {"keptAs", *aside}, {"cause", json::describe(fault)}}}});
      }
    } else if (bytes.code() != ENOENT) {
      // Unknown content must not be replaced by a file that lacks it.
      return bytes.status();
    }
    for (const auto& [key, e] : edits) {
      if (e.value) {
        base[key] = *e.value;
      } else {
        base.erase(key);
      }
    }
    auto text = json::pretty(base);
    if (!text) return Status::failure(EINVAL, "defaults: values cannot be written as JSON");
    if (auto s = files::writeAtomically(path, *text + "\n", {0600, files::Sync::File}); !s) return s;
    out = std::move(base);
    return {};
  }
};

std::optional<std::string> UserDefaults::standardPath() {
  auto dir = platform::configDir();
  if (!dir) return std::nullopt;
  return *dir + "/defaults.json";
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults* store = [] {
    auto* s = new UserDefaults(standardPath().value_or(std::string()));
    std::weak_ptr<Impl> weak = s->impl_;
    platform::registerExitFlush([weak] {
      auto impl = weak.lock();
      if (!impl || impl->path.empty()) return;
      // Bounded: a stuck disk or lock holder must not keep the process alive.
      impl->writes->submit([weak] {
        if (auto self = weak.lock()) self->write();
      }).wait_for(kExitFlushLimit);
    });
    return s;
  }();
  return *store;
}

UserDefaults::UserDefaults(std::string path) : impl_(std::make_shared<Impl>()) { impl_->path = std::move(path); }

UserDefaults::~UserDefaults() { flush(); }

const std::string& UserDefaults::path() const { return impl_->path; }

std::optional<double> UserDefaults::number(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookupLocked(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookupLocked(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookupLocked(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool UserDefaults::contains(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lookupLocked(key) != nullptr;
}

void UserDefaults::setNumber(std::string_view key, double value) {
  if (!std::isfinite(value)) {
    logger()->warn("refused a number that is not finite", {{"input", {{"key", std::string(key)}}}});
    return;
  }
  impl_->edit(key, Json(value));
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
  // JSON holds UTF-8 only; a stray byte would make every later write fail.
  impl_->edit(key, Json(text::replacingInvalidUtf8(value)));
}

void UserDefaults::setBoolean(std::string_view key, bool value) { impl_->edit(key, Json(value)); }

void UserDefaults::remove(std::string_view key) { impl_->edit(key, std::nullopt); }

Status UserDefaults::flush() {
  if (impl_->path.empty()) return {};
  return impl_->flush();
}

bool UserDefaults::hasPendingChanges() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->pending.empty();
}

}  // namespace murla
