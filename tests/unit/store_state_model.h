#pragma once
// The state model a window or a pipeline under test sets keys through,
// written straight into a store on the caller's thread: the test reads
// each change back at once, in the order it was made. The service's own
// model (app::StateFile) is tested on its own.

#include "core/state_store.h"
#include "ports/state_model.h"

#include <memory>
#include <utility>

namespace murla::test_support {

class StoreStateModel final : public ports::StateModel {
 public:
  explicit StoreStateModel(std::shared_ptr<StateStore> store) : store_(std::move(store)) {}
  ServiceState state() const override { return store_->state(); }
  void set(const StateChange& keys) override {
    store_->makeFolder();
    store_->write(keys);
  }
  const std::shared_ptr<StateStore>& store() const { return store_; }

 private:
  std::shared_ptr<StateStore> store_;
};

}  // namespace murla::test_support
