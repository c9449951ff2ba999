#pragma once
// The user's small typed settings (hot keys, caption size and frame, the
// settings window's frame and pane, first-run flags) as the windows reach
// them: through this contract, so a test can hand a window a store of its
// own. flush() is what a test waits on before it looks at the disk, never a
// sleep.

#include "core/status.h"

#include <optional>
#include <string>
#include <string_view>

namespace murla {
class UserDefaults;
}

namespace murla::ports {

class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;
  // Nothing when the key is missing or holds a value of another kind.
  virtual std::optional<double> number(std::string_view key) const = 0;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual std::optional<bool> boolean(std::string_view key) const = 0;
  virtual bool contains(std::string_view key) const = 0;
  // Visible to readers at once; on disk by the next flush() at the latest.
  virtual void setNumber(std::string_view key, double value) = 0;
  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void setBoolean(std::string_view key, bool value) = 0;
  virtual void remove(std::string_view key) = 0;
  // Returns once every change made before the call is on disk, or says why
  // it is not (the changes then stay pending for the next attempt).
  virtual Status flush() = 0;
};

// The user-defaults file (core/user_defaults.h) behind the contract. The
// program's one store is made by the composition root and handed to every
// part that reads or writes a default, so they all see one another's changes.
class UserDefaultsStore final : public DefaultsStore {
 public:
  explicit UserDefaultsStore(UserDefaults& defaults) : defaults_(defaults) {}

  std::optional<double> number(std::string_view key) const override;
  std::optional<std::string> string(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;
  bool contains(std::string_view key) const override;
  void setNumber(std::string_view key, double value) override;
  void setString(std::string_view key, std::string_view value) override;
  void setBoolean(std::string_view key, bool value) override;
  void remove(std::string_view key) override;
  Status flush() override;

 private:
  UserDefaults& defaults_;
};

}  // namespace murla::ports
