/*
 * Turns session summaries into the cache document and back, and keeps that document on disk.
 * Saving goes from records through toJson and encode to an atomic file replacement; loading runs
 * the same path in reverse through decode and fromJson, then checks the version. Parsing is strict
 * and all or nothing: one bad record rejects the whole document, and load then answers with no
 * cache. Saves share one process-wide lock, while loads take none.
 */
#include "search/session_meta.h"

#include "core/json.h"
#include "core/unix_socket.h"
#include "platform/paths.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace murla::search {

namespace {

// Paired by position with the pointer array in fromJson, so the order matters here. A new field
// has to be added to this list, to that array and to toJson together.
constexpr const char* kRecordKeys[] = {"id",       "path",     "cwd",        "project",
                                       "mtime",    "size",     "msgCount",   "firstUserPrompt",
                                       "lastSnippet", "source", "gitBranch"};

// Absent and wrongly typed keys get the same message, such as: key "mtime" missing or not a
// number.
Status missingKey(const char* key, const char* expected) {
  return Status::failure(EINVAL, std::string("key \"") + key + "\" missing or not " + expected);
}

// One lock for every store in the process: saves of one cache file must not
// interleave, and the process owns its cache.
std::mutex& saveMutex() {
  static std::mutex m;
  return m;
}


}  // namespace

// Trailing slashes go first, so "/tmp/a/" gives "/tmp". A bare name such as "abc" gives "", while
// "/abc" and "/" both give "/".
std::string deletingLastPathComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string lastPathComponent(const std::string& path) {
  if (path.empty()) return "";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A path of slashes alone has shrunk to "/" by now; without this check the substr below would
  // return "".
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

SessionMeta SessionRecord::toMeta() const& {
  // Filled by position, so the order must follow SessionMeta's fields. The folder is derived from
  // the transcript's path; the record's project is not carried over.
  return SessionMeta{id,    cwd,         deletingLastPathComponent(path), path,   mtime,    size,
                     lastSnippet, msgCount, firstUserPrompt,                source, gitBranch};
}

SessionMeta SessionRecord::toMeta() && {
  // Derived while path still holds its text, since path is moved from below.
  std::string folder = deletingLastPathComponent(path);
  return SessionMeta{std::move(id),          std::move(cwd), std::move(folder),         std::move(path),
                     mtime,                  size,           std::move(lastSnippet),    msgCount,
                     std::move(firstUserPrompt), std::move(source), std::move(gitBranch)};
}

Json SessionRecord::toJson() const {
  return Json{{"id", id},
              {"path", path},
              {"cwd", cwd},
              {"project", project},
              {"mtime", mtime},
              {"size", size},
              {"msgCount", msgCount},
              {"firstUserPrompt", firstUserPrompt},
              {"lastSnippet", lastSnippet},
              {"source", source},
              {"gitBranch", gitBranch}};
}

Result<SessionRecord> SessionRecord::fromJson(const Json& value) {
  if (!value.is_object()) return Status::failure(EINVAL, "a session record is not an object");
  SessionRecord r;
  // The three null slots, 4 to 6, stand for mtime, size and msgCount, which are not strings and
  // are read after the loop.
  std::string* strings[] = {&r.id, &r.path, &r.cwd, &r.project, nullptr, nullptr, nullptr,
                            &r.firstUserPrompt, &r.lastSnippet, &r.source, &r.gitBranch};
  for (std::size_t i = 0; i < std::size(kRecordKeys); ++i) {
    if (!strings[i]) continue;
    auto s = json::getString(value, kRecordKeys[i]);
    if (!s) return missingKey(kRecordKeys[i], "a string");
    *strings[i] = std::move(*s);
  }
  const auto mtime = json::getNumber(value, "mtime");
  if (!mtime) return missingKey("mtime", "a number");
  r.mtime = *mtime;
  // Unlike mtime, which may carry a fraction, size and msgCount must be integers.
  const auto size = json::getInteger(value, "size");
  if (!size) return missingKey("size", "an integer");
  r.size = *size;
  const auto count = json::getInteger(value, "msgCount");
  if (!count) return missingKey("msgCount", "an integer");
  r.msgCount = *count;
  return r;
}

std::optional<std::string> IndexFile::encode() const {
  Json doc = Json::object();
  doc["v"] = v;
  Json list = Json::array();
  for (const auto& r : sessions) list.push_back(r.toJson());
  doc["sessions"] = std::move(list);
  auto text = json::compact(doc);
  if (!text) return std::nullopt;
  // In compact JSON a "/" can only stand inside a string.
  std::string out;
  // A sixteenth extra leaves room for the added backslashes: 1600 bytes reserve 1700. With more
  // slashes than that the string simply grows.
  out.reserve(text->size() + text->size() / 16);
  for (char c : *text) {
    // "/tmp/a" becomes "\/tmp\/a". JSON reads "\/" as a plain "/", so decode needs no step to undo
    // it.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Reads the version but does not judge it; load does. As records are parsed first, an older cache
// lacking a key is reported as corrupt rather than as a version change.
Result<IndexFile> IndexFile::decode(std::string_view bytes) {
  json::Fault fault = json::Fault::notJson;
  const auto doc = json::parse(bytes, &fault);
  if (!doc) return Status::failure(EINVAL, json::describe(fault));
  if (!doc->is_object()) return Status::failure(EINVAL, "the document is not an object");
  const auto v = json::getInteger(*doc, "v");
  if (!v) return missingKey("v", "an integer");
  const Json* list = json::getArray(*doc, "sessions");
  if (!list) return missingKey("sessions", "an array");
  IndexFile file;
  file.v = *v;
  file.sessions.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto record = SessionRecord::fromJson((*list)[i]);
    if (!record) {
      // The position counts from 0, so the first record's error starts with "session 0: ".
      return Status::failure(EINVAL, "session " + std::to_string(i) + ": " + record.message());
    }
    file.sessions.push_back(std::move(record).value());
  }
  return file;
}

SessionIndexStore::SessionIndexStore(std::optional<std::string> cacheDir) {
  if (cacheDir) {
    cacheDir_ = *cacheDir;
  } else {
    cacheDir_ = platform::cachesDir().value_or(platform::homeDir() + "/.cache/Murla");
  }
  cachePath_ = cacheDir_ + "/sessions.json";
}

// The cache holds first prompts and last replies: the folder is this user's
// alone, as is the file.
void SessionIndexStore::ensureDir() const {
  ensurePrivateFolder(cacheDir_);  // and the folders above it, private too when made here
}

std::optional<IndexFile> SessionIndexStore::load() const {
  auto bytes = files::readRegular(cachePath_);
  if (!bytes) return std::nullopt;
  auto file = IndexFile::decode(*bytes);
  if (!file) {
    selftest::writeStderrLine("[index-store] corrupt cache, rebuilding: " + file.message());
    return std::nullopt;
  }
  // Any difference counts, a newer version included. When the meaning of a summary changes,
  // currentVersion must be raised, or unchanged transcripts may keep their old cached summaries.
  if (file->v != IndexFile::currentVersion) {
    selftest::writeStderrLine("[index-store] schema bump: discarding v" + std::to_string(file->v) + " cache");
    return std::nullopt;
  }
  return std::move(file).value();
}

Status SessionIndexStore::save(const IndexFile& file) const {
  ensureDir();
  // Encoded before the lock is taken, so other saves do not wait for it. If encoding fails, the
  // cache file already there stays untouched.
  const auto bytes = file.encode();
  if (!bytes) return Status::failure(EINVAL, "encode " + cachePath_ + ": a value cannot be written as JSON");
  std::lock_guard lock(saveMutex());
  // The cache is rebuilt whenever it is lost, so it is not synced to disk.
  return files::writeAtomically(cachePath_, *bytes, {0600, files::Sync::None});
}

}  // namespace murla::search
