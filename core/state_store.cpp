#include "core/state_store.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace murla {

StateChange& StateChange::set(const char* key, Value value) {
  values_.emplace_back(key, std::move(value));
  return *this;
}

StateChange& StateChange::voice(std::string id) { return set(state_keys::voice, std::move(id)); }
StateChange& StateChange::speed(double speed) { return set(state_keys::speed, speed); }
StateChange& StateChange::player(std::string player) { return set(state_keys::player, std::move(player)); }
StateChange& StateChange::volume(int percent) { return set(state_keys::volume, percent); }
StateChange& StateChange::muted(bool on) { return set(state_keys::muted, on); }
StateChange& StateChange::paused(bool on) { return set(state_keys::paused, on); }
StateChange& StateChange::captions(bool on) { return set(state_keys::captions, on); }
StateChange& StateChange::synthesizing(bool on) { return set(state_keys::synthesizing, on); }
StateChange& StateChange::lastSpeakError(std::string message) {
  return set(state_keys::lastSpeakError, std::move(message));
}
StateChange& StateChange::lastSpeakErrorAt(std::int64_t millis) { return set(state_keys::lastSpeakErrorAt, millis); }
StateChange& StateChange::duckOnDictation(bool on) { return set(state_keys::duckOnDictation, on); }
StateChange& StateChange::voiceCommandsEnabled(bool on) { return set(state_keys::voiceCommandsEnabled, on); }

void StateChange::applyTo(Json& obj) const {
  for (const auto& [key, value] : values_) std::visit([&obj, key = key](const auto& v) { obj[key] = v; }, value);
}

ServiceState StateStore::state() {
  auto now = reading();
  return now ? now->state : ServiceState();
}

bool StateStore::write(const StateChange& change, double lockTimeout) {
  return update([&change](Json& obj) { change.applyTo(obj); }, lockTimeout);
}

FileStateStore::FileStateStore(std::string path, bool sayRefusals)
    : path_(std::move(path)), sayRefusals_(sayRefusals) {}

bool FileStateStore::holdsNoObject() const {
  std::lock_guard lock(mutex_);
  return holdsNoObject_;
}

bool FileStateStore::update(const ServiceState::Mutation& mutation, double lockTimeout) {
  return ServiceState::updateAt(path_, mutation, lockTimeout);
}

StateStore::Outcome FileStateStore::apply(const ServiceState::Mutation& mutation, double lockTimeout,
                                          std::string& cause) {
  bool lockBusy = false;
  if (ServiceState::updateAt(path_, mutation, lockTimeout, &lockBusy, &cause)) return Outcome::written;
  return lockBusy ? Outcome::lockBusy : Outcome::notWritten;
}

void FileStateStore::makeFolder() {
  (void)files::makeParentFolders(path_);  // a failure shows as a lost write
}

bool FileStateStore::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::string FileStateStore::refusalCause() const {
  std::lock_guard lock(mutex_);
  return refused_ ? refusalCause_ : std::string();
}

void FileStateStore::take(const Seen& seen) {
  holdsNoObject_ = !seen.reading && !seen.tooDeep;
  refused_ = seen.tooDeep;
  refusalCause_ = seen.tooDeep ? json::describe(json::Fault::tooDeep) : std::string();
}

std::optional<StateReading> FileStateStore::reading() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    std::lock_guard lock(mutex_);
    seen_.reset();
    holdsNoObject_ = false;
    refused_ = false;
    return std::nullopt;
  }
  const Signature signature{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                            static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  // File times come from a coarse clock: a second write in place within a
  // tick could keep size and times, so a file changed lately is compared by
  // its bytes. The change time is the file system's own (a writer cannot set
  // it back).
  const double changedAt = std::max(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9,
                                    static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9);
  const bool settled = clock::nowSeconds() - changedAt > 0.1;
  {
    std::lock_guard lock(mutex_);
    if (settled && seen_ && seen_->signature == signature) {
      take(*seen_);
      return seen_->reading;
    }
  }

  // A pipe, a device or an oversized file is refused without waiting (and
  // said once); it reads as no file at all.
  auto bytes = ServiceState::readFileAt(path_, sayRefusals_);
  if (!bytes) {
    std::lock_guard lock(mutex_);
    if (ServiceState::isPassing(bytes.code())) {
      // Out of descriptors for a moment: the file is as it was last read,
      // and is read again next time (the signature is not taken).
      if (seen_) seen_->signature = Signature{};
      return seen_ ? seen_->reading : std::nullopt;
    }
    seen_.reset();
    holdsNoObject_ = false;
    refused_ = !ServiceState::isMissing(bytes.code());
    refusalCause_ = refused_ ? ServiceState::refusalCause(bytes.code()) : std::string();
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    if (seen_ && seen_->bytes == *bytes) {
      seen_->signature = signature;
      take(*seen_);
      return seen_->reading;
    }
  }

  // Parsed without the lock: another thread's reading waits only for the
  // comparison above.
  Seen fresh{signature, std::move(*bytes), std::nullopt};
  json::Fault fault = json::Fault::notJson;
  if (auto obj = json::parseObject(fresh.bytes, &fault)) {
    StateReading parsed;
    parsed.state = ServiceState::from(*obj);
    parsed.obj = std::make_shared<const Json>(std::move(*obj));
    fresh.reading = std::move(parsed);
  } else {
    fresh.tooDeep = fault == json::Fault::tooDeep;
    // Said once per content: the settings read here keep their defaults
    // until the file is mended or the next write sets it aside.
    Log::shared()
        ->child({{"class", "FileStateStore"}, {"method", "reading"}})
        ->warn("state file holds no JSON object; reading every setting as its default",
               {{"input", {{"path", path_}, {"bytes", fresh.bytes.size()}, {"cause", json::describe(fault)}}}});
  }
  std::lock_guard lock(mutex_);
  take(fresh);
  seen_ = std::move(fresh);
  return seen_->reading;
}

}  // namespace murla
