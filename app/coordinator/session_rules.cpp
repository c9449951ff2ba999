/*
 * Decides which sessions may be attached and edits the session arrays inside the state's JSON
 * object. An attach request goes through checkAttach; sessionEntry turns the resulting plan into
 * the entry that appendSession stores, setMark later updates that entry, and listedSessions with
 * resumeOf reads it back. Nothing is remembered between calls: the functions work on the Json they
 * are handed, and only checkAttach and the two seed functions turn to the transcript itself.
 * Readers take a missing or malformed array as an empty list, while appendEntry and removeSessions
 * put a fresh array in its place.
 */
#include "app/coordinator/session_rules.h"

#include "core/json.h"
#include "core/text.h"
#include "narration/text/text_cleaner.h"
#include "transcripts/agents.h"
#include "transcripts/harness_theme.h"
#include "transcripts/model.h"
#include "transcripts/session_history.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>

namespace murla::app {

namespace {

std::shared_ptr<const Json> input(Json fields) { return std::make_shared<const Json>(std::move(fields)); }

AttachRefusal refuse(std::string message, Json fields) {
  return AttachRefusal{std::move(message), input(std::move(fields))};
}

// A path as a log line can hold it: a line with bytes that are no UTF-8
// could not be written at all.
std::string shownPath(std::string_view path) { return text::replacingInvalidUtf8(path); }

// The array under `key` when it is an array whose members are all objects.
Json* objectArray(Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return nullptr;
  // One member that is no object disqualifies the whole list: [{...}, 3] gives null, as if the key
  // were missing. Callers may therefore use every entry as an object without asking again.
  for (const auto& entry : *it)
    if (!entry.is_object()) return nullptr;
  // Points into `obj` itself, so edits made through it change the document, and it must not be
  // used once that key is assigned anew.
  return &*it;
}

// The search only reads and its result is const again, so the cast lets no caller write to `obj`.
const Json* objectArray(const Json& obj, const char* key) { return objectArray(const_cast<Json&>(obj), key); }

}  // namespace

std::set<std::string> SessionLists::attachedIds() const {
  std::set<std::string> ids;
  for (const auto& s : attached) ids.insert(s.id);
  return ids;
}

std::string SessionRules::sanitizeCwd(std::string_view cwd) {
  // The "-" that `out` starts with stands for this slash. Only one is dropped: "//a" gives "--a",
  // while "/" and an empty path both give "-". The mapping cannot be undone, since "/a/b" and
  // "/a-b" share "-a-b".
  if (!cwd.empty() && cwd.front() == '/') cwd.remove_prefix(1);
  std::string out = "-";
  out.reserve(cwd.size() + 1);
  for (char c : cwd) out.push_back(c == '/' ? '-' : c);
  return out;
}

bool SessionRules::isSafeSessionId(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  if (id == "." || id == "..") return false;
  if (id.find('/') != std::string_view::npos) return false;
  return !unkeptPathFault(id);
}

std::optional<std::string> SessionRules::cwdFault(std::string_view cwd) {
  // An absent folder is no fault here, because a request may name its transcript directly;
  // checkAttach refuses the case where both are missing.
  if (cwd.empty()) return std::nullopt;
  // The dots are looked for anywhere, not only as a whole path part, so "/a/b..c" is refused as
  // well.
  if (cwd.front() != '/' || cwd.find("..") != std::string_view::npos)
    return "attach: invalid cwd, expected absolute path without '..'";
  if (auto fault = unkeptPathFault(cwd)) return "attach: invalid cwd, it " + *fault;
  return std::nullopt;
}

std::optional<std::string> SessionRules::unkeptPathFault(std::string_view path) {
  // The state file keeps paths as JSON text, and the menu and the log show
  // them on one line.
  if (text::hasAsciiControl(path)) return std::string("holds a control character (a line break, say)");
  if (!text::isValidUtf8(path)) return std::string("is not UTF-8 text");
  return std::nullopt;
}

std::string SessionRules::projectsRoot(const std::string& home) { return home + "/.claude/projects"; }

// Home "/home/u", cwd "/a/b" and id "x" give "/home/u/.claude/projects/-a-b/x.jsonl". The id is
// pasted in unchecked, so a caller must have put it through isSafeSessionId first.
std::string SessionRules::derivedTranscript(const std::string& home, std::string_view cwd, std::string_view id) {
  return projectsRoot(home) + "/" + sanitizeCwd(cwd) + "/" + std::string(id) + ".jsonl";
}

// The first check that fails decides the refusal, and the order matters: once the id has passed,
// later refusals can put it in their fields as it is, while a cwd, source or path not yet checked
// goes through shownPath. The disk is asked last.
std::variant<AttachPlan, AttachRefusal> SessionRules::checkAttach(const AttachRequest& r, const std::string& home) {
  if (r.id.empty()) return AttachRefusal{"attach: empty session id", nullptr};
  // The id becomes a file name under the projects folder: it must be one.
  if (!isSafeSessionId(r.id)) return refuse("attach: invalid session id", {{"id", shownPath(r.id)}});
  if (auto fault = cwdFault(r.cwd)) return refuse(*fault, {{"id", r.id}, {"cwd", shownPath(r.cwd)}});

  const std::string source = r.source.empty() ? std::string(transcripts::kDefaultAgentId) : r.source;
  const auto& themes = HarnessTheme::all();
  // A source counts as known when a theme carries its id. The ids are sorted so that the refusal
  // reads the same whatever order the themes come in.
  if (std::none_of(themes.begin(), themes.end(), [&](const HarnessTheme& t) { return t.id == source; })) {
    std::vector<std::string> known;
    for (const auto& t : themes) known.push_back(t.id);
    std::sort(known.begin(), known.end());
    return refuse("attach: unknown source", {{"id", r.id}, {"source", shownPath(source)}, {"known", known}});
  }

  std::string transcript = r.transcript;
  if (transcript.empty()) {
    // Only a Claude Code transcript has a place that follows from cwd and id; any other source
    // must bring its path along.
    if (source != transcripts::kClaudeCodeId || r.cwd.empty())
      return refuse("attach: no transcript and no cwd to derive one", {{"id", r.id}, {"source", source}});
    transcript = derivedTranscript(home, r.cwd, r.id);
  } else if (transcript.front() != '/') {
    // A relative path would depend on the service's own working folder.
    return refuse("attach: transcript path must be absolute", {{"id", r.id}, {"transcript", shownPath(transcript)}});
  }
  // A derived path is checked too, because `home` has not been looked at before. After this the
  // path can go into the fields unaltered.
  if (auto fault = unkeptPathFault(transcript))
    return refuse("attach: transcript path " + *fault, {{"id", r.id}, {"transcript", shownPath(transcript)}});

  struct stat st {};
  // stat follows links, so the kind tests below judge what a link leads to, not the link.
  if (::stat(transcript.c_str(), &st) != 0) {
    AttachRefusal gone = refuse("attach: transcript missing on disk", {{"id", r.id}, {"transcript", transcript}});
    gone.transcriptGone = errno == ENOENT || errno == ENOTDIR;
    return gone;
  }
  // The agent says what its transcript is; anything else (a pipe or a device
  // would block the reads, a link leading to the wrong kind) is refused.
  const auto* agent = transcripts::findAgent(source);
  if (agent && agent->transcriptKind == transcripts::TranscriptKind::Folder) {
    if (!S_ISDIR(st.st_mode))
      return refuse("attach: transcript is not a folder", {{"id", r.id}, {"transcript", transcript}});
    return AttachPlan{transcript, source, 0};  // a folder has no byte size to start from
  }
  if (!S_ISREG(st.st_mode))
    return refuse("attach: transcript is not a regular file", {{"id", r.id}, {"transcript", transcript}});
  // sessionEntry stores this size as "offset": a transcript of 5000 bytes at attach gives an entry
  // that resumeOf reads as a point after 5000.
  return AttachPlan{transcript, source, static_cast<std::int64_t>(st.st_size)};
}

SessionLists SessionRules::readSessions(const Json& obj) {
  SessionLists lists;
  if (const Json* sessions = objectArray(obj, "sessions")) {
    for (const auto& e : *sessions) {
      auto id = json::getString(e, "id");
      auto cwd = json::getString(e, "cwd");
      // An attached entry needs both strings or it is left out; a discovered row below needs only
      // its id, and an absent cwd becomes empty.
      if (!id || !cwd) continue;
      lists.attached.push_back({*id, *cwd, json::getString(e, "source").value_or(std::string(transcripts::kDefaultAgentId)),
                                json::getString(e, "branch").value_or(""), json::getString(e, "title").value_or("")});
    }
  }
  if (const Json* discovered = objectArray(obj, "discoveredSessions")) {
    for (const auto& e : *discovered) {
      // "sessionId" wins when a row holds both keys; "id" is only the fallback.
      auto id = json::getString(e, "sessionId");
      if (!id) id = json::getString(e, "id");
      if (!id) continue;
      ports::DiscoveredRow row;
      row.id = *id;
      row.cwd = json::getString(e, "cwd").value_or("");
      row.lastText = json::getString(e, "lastText").value_or("");
      row.source = json::getString(e, "source").value_or(std::string(transcripts::kDefaultAgentId));
      row.transcript = json::getString(e, "transcript").value_or("");
      // A row without a time gets 0, which soleAutoAttachCandidate finds stale for any `nowMs`
      // above 900,000.
      row.mtimeMs = json::getNumber(e, "mtimeMs").value_or(0);
      row.active = json::getBool(e, "active").value_or(false);
      row.title = json::getString(e, "title").value_or("");
      row.branch = json::getString(e, "branch").value_or("");
      lists.discovered.push_back(std::move(row));
    }
  }
  return lists;
}

std::optional<ports::DiscoveredRow> SessionRules::soleAutoAttachCandidate(
    const std::vector<std::pair<std::string, std::string>>& attached,
    const std::vector<ports::DiscoveredRow>& discovered, double nowMs) {
  if (!attached.empty()) return std::nullopt;
  std::optional<ports::DiscoveredRow> found;
  int count = 0;
  for (const auto& row : discovered) {
    if (row.source != transcripts::kClaudeCodeId) continue;
    // The edge belongs to the window: at nowMs 2,000,000 a row from 1,100,000 still counts and one
    // from 1,099,999 does not. A time ahead of nowMs gives a negative age and counts as fresh. The
    // row's `active` flag plays no part.
    if (nowMs - row.mtimeMs > autoAttachActiveWindowMs) continue;
    // Counting goes on after the first match, since a second fresh row makes the choice ambiguous
    // and voids it.
    if (++count == 1) found = row;
  }
  return count == 1 ? found : std::nullopt;
}

bool SessionRules::shouldLatchStateLevelDetach(const std::set<std::string>& previous,
                                               const std::set<std::string>& current) {
  // Only losses count: {a, b} to {b, c} is true because a is gone, {a} to {a, b} is false, and an
  // empty `previous` is always false.
  return std::any_of(previous.begin(), previous.end(), [&](const std::string& id) { return !current.count(id); });
}

std::string SessionRules::themeSource(const Json& obj) {
  for (const char* key : {"sessions", "discoveredSessions"}) {
    const Json* list = objectArray(obj, key);
    if (!list) continue;
    for (const auto& e : *list)
      if (auto source = json::getString(e, "source")) return *source;
  }
  return std::string(transcripts::kDefaultAgentId);
}

std::optional<std::string> SessionRules::transcriptPathIn(const Json& obj, const std::string& id) {
  const Json* sessions = objectArray(obj, "sessions");
  if (!sessions) return std::nullopt;
  for (const auto& e : *sessions) {
    // An entry without a string id yields an empty optional, which equals no id, so it is skipped.
    if (json::getString(e, "id") != id) continue;
    auto transcript = json::getString(e, "transcript");
    if (transcript && !transcript->empty()) return transcript;
  }
  return std::nullopt;
}

Json SessionRules::sessionEntry(const AttachRequest& request, const AttachPlan& plan, std::int64_t attachedAtMs) {
  // Transcript and source come from the plan, where checkAttach has filled in what the request
  // left empty.
  Json entry = {{"id", request.id},         {"cwd", request.cwd},       {"transcript", plan.transcript},
                {"source", plan.source},    {"offset", plan.size},      {"attachedAt", attachedAtMs}};
  if (!request.branch.empty()) entry["branch"] = request.branch;
  if (!request.title.empty()) entry["title"] = request.title;
  return entry;
}

bool SessionRules::appendSession(Json& obj, const AttachRequest& request, const AttachPlan& plan,
                                 std::int64_t attachedAtMs) {
  return appendEntry(obj, sessionEntry(request, plan, attachedAtMs));
}

// StateFile::addEntry may run this on its model as well as on the file's object, and ignores the
// result, so the duplicate check has to be made here on each run.
bool SessionRules::appendEntry(Json& obj, const Json& entry) {
  if (!obj.is_object()) obj = Json::object();
  // Works on a copy, so a refused duplicate leaves the stored array as it was. A malformed one is
  // replaced by an array holding just the new entry.
  Json sessions = Json::array();
  if (const Json* existing = objectArray(obj, "sessions")) sessions = *existing;
  // Both sides are optionals: an entry without a string id counts as listed once another without
  // one is there.
  const auto id = json::getString(entry, "id");
  for (const auto& e : sessions)
    if (json::getString(e, "id") == id) return false;
  sessions.push_back(entry);
  obj["sessions"] = std::move(sessions);
  return true;
}

void SessionRules::removeSession(Json& obj, const std::string& id) { removeSessions(obj, {id}); }

void SessionRules::removeSessions(Json& obj, const std::set<std::string>& ids) {
  if (!obj.is_object()) obj = Json::object();
  Json kept = Json::array();
  if (Json* existing = objectArray(obj, "sessions"))
    for (auto& e : *existing) {
      const auto id = json::getString(e, "id");
      // Entries without a string id stay, since no member of `ids` can name them.
      if (!id || !ids.count(*id)) kept.push_back(std::move(e));
    }
  // Must follow the loop: `existing` points into the array replaced here, and the kept entries
  // have been moved out of it.
  obj["sessions"] = std::move(kept);
}

void SessionRules::setOffset(Json& obj, const std::string& id, std::int64_t offset) {
  setMark(obj, id, "offset", offset);
}

void SessionRules::setResume(Json& obj, const std::string& id, const Json& point) {
  setMark(obj, id, kResumeKey, point);
}

void SessionRules::setMark(Json& obj, const std::string& id, const std::string& key, const Json& value,
                           const Json* owner) {
  Json* sessions = objectArray(obj, "sessions");
  // No list or entry is created for a mark, so one that arrives after its session was removed
  // changes nothing.
  if (!sessions) return;
  for (auto& e : *sessions) {
    if (json::getString(e, "id") != id) continue;
    bool same = true;
    // Ties a mark to the entry it was made for: owner {"attachedAt": 5} passes over an entry of
    // the same id whose value is 9. A null owner, which StateFile's takeUp passes for a mark that
    // names none, narrows nothing.
    if (owner && owner->is_object())
      for (const auto& [k, v] : owner->items()) same = same && e.value(k, Json()) == v;
    if (same) e[key] = value;
  }
}

std::optional<transcripts::ResumePoint> SessionRules::resumeOf(const Json& entry) {
  // A "resume" object that does not parse is no dead end: the bare offset below is tried next.
  // There 0 is valid, and a negative number counts as no offset.
  if (const Json* point = json::getObject(entry, kResumeKey))
    if (auto parsed = transcripts::ResumePoint::fromJson(*point)) return parsed;
  if (auto offset = json::getInteger(entry, "offset"); offset && *offset >= 0)
    return transcripts::ResumePoint::after(*offset);
  return std::nullopt;
}

std::optional<Json> SessionRules::entryOf(const Json& obj, const std::string& id) {
  const Json* sessions = objectArray(obj, "sessions");
  if (!sessions) return std::nullopt;
  for (const auto& e : *sessions)
    if (json::getString(e, "id") == id) return e;
  return std::nullopt;
}

std::vector<ListedSession> SessionRules::listedSessions(const Json& obj) {
  std::vector<ListedSession> listed;
  const Json* sessions = objectArray(obj, "sessions");
  if (!sessions) return listed;
  for (const auto& e : *sessions) {
    auto id = json::getString(e, "id");
    auto cwd = json::getString(e, "cwd");
    if (!id || !cwd) continue;
    ListedSession s;
    // Filled by position, so the order here must follow the fields of transcripts::SessionAddress.
    s.request = {*id, *cwd, json::getString(e, "transcript").value_or(""), json::getString(e, "source").value_or(""),
                 json::getString(e, "branch").value_or(""), json::getString(e, "title").value_or("")};
    s.resume = resumeOf(e);
    // Keeps the entry whole, with keys the struct has no field for, such as "attachedAt".
    s.entry = std::make_shared<const Json>(e);
    listed.push_back(std::move(s));
  }
  return listed;
}

std::optional<SessionRules::Seed> SessionRules::previousMessageToSeed(
    const std::string& transcript, const std::string& source, const std::optional<transcripts::TailOffset>& upTo) {
  auto historySource = transcripts::historySourceFromId(source);
  if (!historySource) return std::nullopt;
  transcripts::SessionHistory history(transcript, *historySource, 65'536, upTo);
  if (!history.canPageHistory()) return std::nullopt;
  auto page = history.loadOlder(1);
  if (page.empty()) return std::nullopt;
  const auto& message = page.back();
  // The length is taken from the cleaned text in graphemes, not bytes, so markup or multi-byte
  // letters do not help a short message over the limit; exactly ten passes. The seed still carries
  // the text uncleaned.
  if (text::graphemeCount(TextCleaner::cleanForSpeech(message.text)) < 10) return std::nullopt;
  return Seed{message.messageId, message.text};
}

std::optional<SessionRules::Seed> SessionRules::recentMessage(const std::string& transcript,
                                                              const std::string& source,
                                                              const std::string& messageId, int within) {
  auto historySource = transcripts::historySourceFromId(source);
  // An empty id is turned away so that it cannot match a message that has none. Unlike
  // previousMessageToSeed, no length is asked for here.
  if (!historySource || messageId.empty()) return std::nullopt;
  transcripts::SessionHistory history(transcript, *historySource, 65'536);
  if (!history.canPageHistory()) return std::nullopt;
  for (const auto& message : history.loadOlder(within))
    if (message.messageId == messageId) return Seed{message.messageId, message.text};
  return std::nullopt;
}

// An id shorter than eight comes back whole, and an empty one stays empty.
std::string SessionRules::shortId(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace murla::app
