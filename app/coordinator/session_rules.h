#pragma once
// The coordinator's rules about sessions, kept free of its components so
// they can be checked on their own: the project-folder name of a working
// folder, the checks an attach request must pass before anything is written,
// the two session lists of the state file, the auto-attach candidate, the
// detach latch, the theme's source, the seed message of a new attach and the
// edits of the "sessions" array.

#include "core/json_fwd.h"
#include "ports/sessions.h"
#include "transcripts/agents.h"
#include "transcripts/resume_point.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace murla::app {

struct SessionLists {
  std::vector<ports::AttachedSession> attached;
  std::vector<ports::DiscoveredRow> discovered;
  std::set<std::string> attachedIds() const;
};

// What an attach asks for, as the menu, a link or the state file gives it.
using AttachRequest = transcripts::SessionAddress;

// A request that passed every check: the transcript to follow and its size.
struct AttachPlan {
  std::string transcript;
  std::string source;
  std::int64_t size = 0;
};

// Why a request was refused: the warning and its "input" fields.
struct AttachRefusal {
  std::string message;
  std::shared_ptr<const Json> input;  // the "input" object; null when the line has none
  bool transcriptGone = false;        // nothing stands at the transcript's path
};

// A "sessions" entry as a new run finds it: what an attach of it asks for,
// and where its narration stopped.
struct ListedSession {
  AttachRequest request;
  // The entry's "resume" point, else its bare "offset"; nothing: the entry
  // says neither.
  std::optional<transcripts::ResumePoint> resume;
  std::shared_ptr<const Json> entry;  // as read
};

struct SessionRules {
  // Fifteen minutes: a discovered session this fresh may be attached alone.
  static constexpr double autoAttachActiveWindowMs = 900'000.0;

  // The project folder of a working folder: one leading "/" dropped, every
  // other "/" turned into "-", and "-" in front ("/a/b" gives "-a-b").
  static std::string sanitizeCwd(std::string_view cwd);

  // A session id that may name a file: not empty, at most 200 bytes, no "/",
  // no control character, UTF-8 text, not "." or "..".
  static bool isSafeSessionId(std::string_view id);
  // Why a working folder may not be mapped, as the attach's refusal says
  // it; nothing when it may: empty, or absolute with no ".." anywhere, no
  // control character and UTF-8 text.
  static std::optional<std::string> cwdFault(std::string_view cwd);
  // Why a path cannot be kept in the state file, worded to follow its name
  // ("holds a control character ...", "is not UTF-8 text"); nothing when it
  // can.
  static std::optional<std::string> unkeptPathFault(std::string_view path);

  // $home/.claude/projects
  static std::string projectsRoot(const std::string& home);
  // The Claude Code transcript of a session: <projects>/<folder>/<id>.jsonl.
  static std::string derivedTranscript(const std::string& home, std::string_view cwd, std::string_view id);

  // Every check of an attach, the disk included; nothing is written.
  static std::variant<AttachPlan, AttachRefusal> checkAttach(const AttachRequest& request, const std::string& home);

  // The state file's two session lists; anything but an object gives none.
  static SessionLists readSessions(const Json& obj);

  // The one fresh Claude Code row when nothing is attached, else nothing.
  static std::optional<ports::DiscoveredRow> soleAutoAttachCandidate(
      const std::vector<std::pair<std::string, std::string>>& attached,
      const std::vector<ports::DiscoveredRow>& discovered,
      double nowMs);

  // Some id of `previous` is missing from `current`.
  static bool shouldLatchStateLevelDetach(const std::set<std::string>& previous, const std::set<std::string>& current);

  // The agent whose colours the captions wear: the first attached session's
  // source, else the first discovered one's, else the default agent.
  static std::string themeSource(const Json& obj);

  // The first entry of `id` with a non-empty "transcript".
  static std::optional<std::string> transcriptPathIn(const Json& obj, const std::string& id);

  // The "sessions" entry an attach writes.
  static Json sessionEntry(const AttachRequest& request, const AttachPlan& plan, std::int64_t attachedAtMs);

  // Edits of the raw state object. Each leaves anything it does not touch.
  // Appends the entry unless the id is listed; true when it appended.
  static bool appendSession(Json& obj, const AttachRequest& request, const AttachPlan& plan, std::int64_t attachedAtMs);
  static bool appendEntry(Json& obj, const Json& entry);
  // Removes every entry of the id; stores an empty array when "sessions" was
  // missing or malformed.
  static void removeSession(Json& obj, const std::string& id);
  // The same for every id of `ids`, in one pass over the list.
  static void removeSessions(Json& obj, const std::set<std::string>& ids);
  // Sets "offset" on every entry of the id, when "sessions" is an array of objects.
  static void setOffset(Json& obj, const std::string& id, std::int64_t offset);
  // The same for the entry's resume point (kResumeKey).
  static void setResume(Json& obj, const std::string& id, const Json& point);
  // Sets `key` to `value` on every entry of the id; with `owner` (an
  // object), only on one that holds each of its keys as it does (a key the
  // entry lacks counts as null).
  static void setMark(Json& obj, const std::string& id, const std::string& key, const Json& value,
                      const Json* owner = nullptr);
  // Where a later run carries the session's narration on from; beside
  // "offset", which keeps meaning how far the transcript was read.
  static constexpr const char* kResumeKey = "resume";

  // The listed sessions (entries with string "id" and "cwd", as the menu
  // lists them), in attach order; a missing "transcript" or "source" is
  // left empty, for the attach's checks to fill in or refuse.
  static std::vector<ListedSession> listedSessions(const Json& obj);
  // Where the entry's narration stopped, as ListedSession::resume.
  static std::optional<transcripts::ResumePoint> resumeOf(const Json& entry);
  // The first entry of the id.
  static std::optional<Json> entryOf(const Json& obj, const std::string& id);

  // The newest assistant message of a transcript, as narrated at attach:
  // nothing for a source that cannot page backwards, an empty transcript, or
  // a message whose spoken form is shorter than ten characters. With `upTo`,
  // the newest one the transcript held when a reader's cursor stood at its
  // end (see transcripts::SessionHistory). Reads as far back as the newest
  // assistant message: not for the main queue.
  struct Seed {
    std::string messageId;
    std::string text;
  };
  static std::optional<Seed> previousMessageToSeed(const std::string& transcript, const std::string& source,
                                                   const std::optional<transcripts::TailOffset>& upTo = std::nullopt);
  // One of the newest `within` assistant messages of a transcript, by id:
  // the seed an earlier run did not narrate to its end. Not for the main
  // queue either.
  static std::optional<Seed> recentMessage(const std::string& transcript, const std::string& source,
                                           const std::string& messageId, int within = 64);

  // The first eight characters of an id, for log lines.
  static std::string shortId(std::string_view id);
};

}  // namespace murla::app
