#pragma once
// Sessions in the desktop's own search. The shells (GNOME Shell, KRunner) ask
// over D-Bus while the user types (platform/desktop_search_bus.h); this
// answers from the session index and the searcher: one result per session,
// identified by its tts://session/<id> address, titled and described as a
// system search item, and picking it attaches the session through the
// coordinator.
//
// Nothing is pushed to a system index, so there is nothing to re-index after
// a change and no older index to purge: each question reads the index as it
// is.

#include "platform/desktop_search_bus.h"
#include "search/session_index.h"
#include "search/session_meta.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::search {

// What activating a session asks of the application coordinator.
class SessionAttacher {
 public:
  virtual ~SessionAttacher() = default;
  // Asks for the session `id` (in folder `cwd`) to be narrated; the
  // coordinator validates both and refuses what does not hold. Main thread.
  virtual void attachSession(const std::string& id, const std::string& cwd) = 0;
};

struct SessionURL {
  std::string sessionId;
  std::optional<std::string> messageId;
};

// One session as the desktop's search lists it.
struct DesktopSearchItem {
  std::string identifier;  // "tts://session/<id>"
  std::string domain;      // "sessions"
  std::string title;       // "<project>  ·  <first 8 characters of the id>"
  std::string description; // the newest assistant text
  std::vector<std::string> keywords;  // project, cwd, id, first 8 characters of the id
  double modified = 0;     // seconds since 1970
};

class DesktopSearchIndexer : public platform::DesktopSearchBackend {
 public:
  DesktopSearchIndexer(std::weak_ptr<SessionIndex> index, std::weak_ptr<SessionAttacher> coordinator);

  static DesktopSearchItem makeSessionItem(const SessionMeta& session);
  static std::string sessionURL(std::string_view sessionId);
  // tts://session/<id>[/message/<messageId>]; nothing for anything else.
  static std::optional<SessionURL> parseURL(std::string_view url);

  // True for a session address; the attach then runs on a later turn of the
  // main queue, with the folder the index knows (empty when it knows none).
  bool openFromURLString(const std::string& url);

  // The shells' questions.
  std::vector<std::string> search(const std::vector<std::string>& terms) override;
  std::vector<Result> describe(const std::vector<std::string>& identifiers) override;
  void activate(const std::string& identifier) override;

 private:
  std::weak_ptr<SessionIndex> index_;
  std::weak_ptr<SessionAttacher> coordinator_;
};

}  // namespace murla::search
