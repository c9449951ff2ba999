#include "app/coordinator/state_file.h"

#include "platform/dispatch.h"

#include <utility>

namespace murla::app {

StateFile::StateFile(std::shared_ptr<StateStore> store)
    : store_(std::move(store)),
      writes_(std::make_unique<platform::SerialQueue>("murla.state-writes")) {
  MURLA_ASSERT_MAIN_THREAD();
}

StateFile::~StateFile() = default;

SessionLists StateFile::sessions(const StateTick* tick) const {
  MURLA_ASSERT_MAIN_THREAD();
  if (tick) return SessionRules::readSessions(*tick->obj);
  auto fresh = read();
  return fresh ? SessionRules::readSessions(*fresh->obj) : SessionLists{};
}

bool StateFile::write(const ServiceState::Mutation& mutation) const {
  MURLA_ASSERT_MAIN_THREAD();
  return store_->update(mutation, kMainQueueLockWait);
}

bool StateFile::write(const StateChange& change) const {
  MURLA_ASSERT_MAIN_THREAD();
  return store_->write(change, kMainQueueLockWait);
}

bool StateFile::tryWrite(const ServiceState::Mutation& mutation) const {
  MURLA_ASSERT_MAIN_THREAD();
  return store_->update(mutation, 0);
}

void StateFile::writeSoon(const StateChange& change) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!store_->update([&change](Json& obj) { change.applyTo(obj); }, 0)) writeLater(change);
}

void StateFile::writeLater(ServiceState::Mutation mutation) {
  writes_->async([store = store_, mutation = std::move(mutation)] { store->update(mutation); });
}

void StateFile::writeLater(StateChange change) {
  writes_->async([store = store_, change = std::move(change)] { store->write(change); });
}

bool StateFile::writeNow(const ServiceState::Mutation& mutation) const { return store_->update(mutation); }

void StateFile::onWriteQueue(std::function<void()> task) { writes_->async(std::move(task)); }

void StateFile::flush() {
  MURLA_ASSERT_MAIN_THREAD();
  writes_->sync([] {});
}

}  // namespace murla::app
