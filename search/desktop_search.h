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
#include "platform/dispatch.h"
#include "search/session_index.h"
#include "search/session_meta.h"
#include "transcripts/agents.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::search {

// A session found for a link: what an attach needs of it.
using FoundSession = transcripts::SessionAddress;
FoundSession foundSessionOf(const SessionMeta& session);

// What opening a session asks of the application coordinator. Main thread.
class SessionAttacher {
 public:
  virtual ~SessionAttacher() = default;
  // Asks for the session to be narrated, through its agent's transcript;
  // the coordinator validates it and refuses what does not hold.
  virtual void attachFound(const FoundSession& session) = 0;
  // No session of that id is in the index or the agents' folders.
  virtual void sessionNotFound(const std::string& id) = 0;
};

struct SessionURL {
  std::string sessionId;
  std::optional<std::string> messageId;
};

// One session as the desktop's search lists it.
struct DesktopSearchItem {
  std::string identifier;  // "tts://session/<id>"
  std::string domain;      // "sessions"
  // "<project>  ·  <short id>" (transcripts::shortSessionId); a session
  // whose folder is not known shows the start of its first prompt in place
  // of the project.
  std::string title;
  std::string description; // the newest assistant text
  std::vector<std::string> keywords;  // project, cwd, id, short id
  double modified = 0;     // seconds since 1970
};

class DesktopSearchIndexer : public platform::DesktopSearchBackend {
 public:
  // `scoring` helps a search through a large index (Searcher::search).
  DesktopSearchIndexer(std::weak_ptr<SessionIndex> index, std::weak_ptr<SessionAttacher> coordinator,
                       std::shared_ptr<platform::WorkerQueue> scoring = nullptr);

  static DesktopSearchItem makeSessionItem(const SessionMeta& session);
  static std::string sessionURL(std::string_view sessionId);
  // tts://session/<id>[/message/<messageId>]; nothing for anything else.
  static std::optional<SessionURL> parseURL(std::string_view url);

  // True for a session address. The session is looked up (the index, else
  // the agents' folders) off the main queue; the attach, or the word that
  // it was not found, follows on the main queue.
  bool openFromURLString(const std::string& url);
  // The same lookup and attach for a session id; when it is found nowhere,
  // `notFound` runs on the main queue instead of the coordinator's
  // sessionNotFound.
  void openSession(const std::string& sessionId, std::function<void()> notFound = {});

  // The shells' questions, answered from the lookup queue: reading the
  // index waits on its queue, which the main queue never does.
  void search(const std::vector<std::string>& terms, IdsReply reply) override;
  void describe(const std::vector<std::string>& identifiers, ResultsReply reply) override;
  void activate(const std::string& identifier) override;

 private:
  std::weak_ptr<SessionIndex> index_;
  std::weak_ptr<SessionAttacher> coordinator_;
  std::shared_ptr<platform::SerialQueue> lookups_;
  std::shared_ptr<platform::WorkerQueue> scoring_;
};

}  // namespace murla::search
