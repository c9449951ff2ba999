#pragma once
// The desktops' own search, over D-Bus, in place of a system index that the
// application fills: one object on the session bus answers GNOME Shell's
// search-provider interface (org.gnome.Shell.SearchProvider2) and KRunner's
// D-Bus runner interface (org.kde.krunner1). The shells ask while the user
// types; every answer comes from the backend, which holds no D-Bus types.
// Main queue only: the calls arrive on the main queue.

#include <memory>
#include <string>
#include <vector>

namespace murla::platform {

class DesktopSearchBackend {
 public:
  struct Result {
    std::string identifier;   // what the shell hands back on activation
    std::string title;
    std::string description;
  };
  virtual ~DesktopSearchBackend() = default;
  // Identifiers of the results for the typed terms, best first.
  virtual std::vector<std::string> search(const std::vector<std::string>& terms) = 0;
  // Title and description of each identifier still known, in the given order.
  virtual std::vector<Result> describe(const std::vector<std::string>& identifiers) = 0;
  // The user picked a result.
  virtual void activate(const std::string& identifier) = 0;
};

class DesktopSearchBus {
 public:
  static constexpr const char* kServiceName = "org.murla.Murla.SearchProvider";
  static constexpr const char* kObjectPath = "/org/murla/Murla/SearchProvider";

  // Registers the object and takes the name on the session bus. Nothing, with
  // the reason in `error`, when there is no session bus or the name is taken.
  static std::unique_ptr<DesktopSearchBus> publish(std::shared_ptr<DesktopSearchBackend> backend,
                                                   std::string* error = nullptr);
  ~DesktopSearchBus();
  DesktopSearchBus(const DesktopSearchBus&) = delete;
  DesktopSearchBus& operator=(const DesktopSearchBus&) = delete;

 private:
  struct Impl;
  explicit DesktopSearchBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murla::platform
