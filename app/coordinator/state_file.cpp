#include "app/coordinator/state_file.h"

#include "platform/dispatch.h"

#include <utility>

namespace murla::app {

StateFile::StateFile(std::shared_ptr<StateReader> reader)
    : reader_(reader ? std::move(reader) : std::make_shared<FileStateReader>()),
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
  return ServiceState::updateWaitingAtMost(kMainQueueLockWait, mutation);
}

void StateFile::writeLater(ServiceState::Mutation mutation) {
  writes_->async([mutation = std::move(mutation)] { ServiceState::update(mutation); });
}

void StateFile::onWriteQueue(std::function<void()> task) { writes_->async(std::move(task)); }

void StateFile::flush() {
  MURLA_ASSERT_MAIN_THREAD();
  writes_->sync([] {});
}

}  // namespace murla::app
