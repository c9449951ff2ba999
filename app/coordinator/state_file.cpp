#include "app/coordinator/state_file.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/dispatch.h"

#include <sys/stat.h>

namespace murla::app {

StateFile::StateFile() : writes_(std::make_unique<platform::SerialQueue>("murla.state-writes")) {}

StateFile::~StateFile() = default;

std::optional<StateTick> StateFile::read() const {
  // Every tailer asks for its transcript path after each read, and the tick
  // comes every 1.5 s: the file is parsed again only when it was replaced or
  // changed (writers rename a new file into place). A file changed within
  // the last 100 ms is always read again: the clock behind file times is
  // coarse, so a second write in place could keep size and time.
  struct stat st {};
  holdsNoObject_ = false;
  if (::stat(ServiceState::path().c_str(), &st) != 0) {
    last_.reset();
    return std::nullopt;
  }
  const Signature signature{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  const double changedAt = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  const bool settled = clock::nowSeconds() - changedAt > 0.1;
  if (settled && last_ && lastSignature_ == signature) return last_;
  last_.reset();
  auto text = files::read(ServiceState::path());
  if (!text) return std::nullopt;
  auto obj = json::parseObject(*text);
  if (!obj) {
    holdsNoObject_ = true;
    return std::nullopt;
  }
  StateTick tick;
  tick.state = ServiceState::from(*obj);
  tick.obj = std::make_shared<const Json>(std::move(*obj));
  last_ = tick;
  lastSignature_ = signature;
  return tick;
}

SessionLists StateFile::sessions(const StateTick* tick) const {
  if (tick) return SessionRules::readSessions(*tick->obj);
  auto fresh = read();
  return fresh ? SessionRules::readSessions(*fresh->obj) : SessionLists{};
}

bool StateFile::write(const ServiceState::Mutation& mutation) const {
  return ServiceState::updateWaitingAtMost(kMainQueueLockWait, mutation);
}

void StateFile::writeLater(ServiceState::Mutation mutation) {
  writes_->async([mutation = std::move(mutation)] { ServiceState::update(mutation); });
}

void StateFile::onWriteQueue(std::function<void()> task) { writes_->async(std::move(task)); }

void StateFile::flush() {
  writes_->sync([] {});
}

}  // namespace murla::app
