#pragma once
// Key monitors of a test's own for the hot-key controller and what is built
// on it: they record what was asked of them, refuse as told, and let the
// test press and release the last installed key.

#include "keys/key_monitors.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace murla::keys {

// Monitors that record what was asked of them and let the test press keys.
class FakeMonitors final : public KeyMonitors {
 public:
  struct Installed {
    std::string what;
    Action down;
    Action up;
    bool stopped = false;
  };
  class Monitor final : public KeyMonitor {
   public:
    explicit Monitor(std::shared_ptr<Installed> i) : i_(std::move(i)) {}
    void stop() override { i_->stopped = true; }

   private:
    std::shared_ptr<Installed> i_;
  };

  std::unique_ptr<KeyMonitor> fnKey(Action, Action, std::string* whyNot) override {
    *whyNot = std::string(kFnUnavailable);  // as on Linux
    return nullptr;
  }
  std::unique_ptr<KeyMonitor> functionKey(FunctionKey key, Action down, Action up, std::string* whyNot) override {
    if (refuseFunctionKeys) {
      *whyNot = "no X11 display";
      return nullptr;
    }
    return add(std::string(row(key).label), std::move(down), std::move(up));
  }
  std::unique_ptr<KeyMonitor> chord(std::uint32_t keyCode, std::uint32_t, Action press, std::string* whyNot) override {
    if (taken.count(keyCode)) {
      *whyNot = "already in use";
      return nullptr;
    }
    return add("chord " + std::to_string(keyCode), std::move(press), {});
  }
  bool keysHeardInEveryWindow() override { return heardEverywhere; }

  std::unique_ptr<KeyMonitor> add(std::string what, Action down, Action up) {
    auto i = std::make_shared<Installed>(Installed{std::move(what), std::move(down), std::move(up)});
    installed.push_back(i);
    return std::make_unique<Monitor>(i);
  }
  Installed& live() { return *installed.back(); }
  void down() { live().down(); }
  void up() {
    if (live().up) live().up();
  }

  bool heardEverywhere = true;
  bool refuseFunctionKeys = false;
  std::map<std::uint32_t, bool> taken;
  std::vector<std::shared_ptr<Installed>> installed;
};

}  // namespace murla::keys
