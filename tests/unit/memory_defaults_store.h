#pragma once
// Defaults stores for parts under test: one held in memory (nothing reaches
// a file, and each test sees only what it, or the parts it handed the store
// to, wrote), and the standard file of the test's scratch home, for tests
// that look at the file or stand in for the program.

#include "core/user_defaults.h"
#include "ports/defaults_store.h"

#include <memory>

namespace murla::test_support {

inline std::shared_ptr<ports::DefaultsStore> memoryDefaults() {
  struct Held {
    UserDefaults values{""};  // an empty path keeps the values in memory
    ports::UserDefaultsStore store{values};
  };
  auto held = std::make_shared<Held>();
  return std::shared_ptr<ports::DefaultsStore>(held, &held->store);
}

inline std::shared_ptr<ports::DefaultsStore> standardDefaults() {
  return std::make_shared<ports::UserDefaultsStore>(UserDefaults::standard());
}

}  // namespace murla::test_support
