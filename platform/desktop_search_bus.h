#pragma once
// The desktops' own search, over D-Bus, in place of a system index that the
// application fills: one object on the session bus answers GNOME Shell's
// search-provider interface (org.gnome.Shell.SearchProvider2) and KRunner's
// D-Bus runner interface (org.kde.krunner1). The shells ask while the user
// types; every answer comes from the backend, which holds no D-Bus types.
// Main queue only: the calls arrive on the main queue. An answer may come
// later (the bus holds the caller's reply until it does), so the backend
// never keeps the main queue waiting for one.

#include <functional>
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
  using IdsReply = std::function<void(std::vector<std::string>)>;
  using ResultsReply = std::function<void(std::vector<Result>)>;
  virtual ~DesktopSearchBackend() = default;
  // Hands `reply` the identifiers of the results for the typed terms, best
  // first, on the main queue: at once or later, once each.
  virtual void search(const std::vector<std::string>& terms, IdsReply reply) = 0;
  // Hands `reply` the title and description of each identifier still
  // known, in the given order, as search() does.
  virtual void describe(const std::vector<std::string>& identifiers, ResultsReply reply) = 0;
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
