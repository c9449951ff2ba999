#pragma once
// One indexed Claude Code session: the view the index hands out
// (SessionMeta), the cached summary of its transcript (SessionRecord), the
// cache document (IndexFile) and the store that keeps that document on disk
// between runs (SessionIndexStore). The cache can always be thrown away: a
// missing, unreadable, corrupt or old-version file reads as "no cache" and the
// index rebuilds from the transcripts.

#include "core/check_recorder.h"
#include "core/files.h"
#include "core/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murla::search {

struct SessionMeta {
  std::string sessionId;
  std::string cwd;
  std::string projectDir;  // the folder holding the transcript
  std::string jsonlPath;
  double mtime = 0;  // seconds since 1970, with fraction
  std::int64_t bytes = 0;
  std::string lastAssistantSnippet;
  std::int64_t messageCount = 0;
  std::string firstUserPrompt;
  std::string source;
  std::string gitBranch;

  // Identity is the session id alone.
  friend bool operator==(const SessionMeta& a, const SessionMeta& b) { return a.sessionId == b.sessionId; }
};

struct SessionMetaHash {
  std::size_t operator()(const SessionMeta& m) const noexcept { return std::hash<std::string>()(m.sessionId); }
};

struct SessionRecord {
  std::string id;
  std::string path;
  std::string cwd;
  std::string project;
  double mtime = 0;
  std::int64_t size = 0;
  std::int64_t msgCount = 0;
  std::string firstUserPrompt;
  std::string lastSnippet;
  std::string source;
  std::string gitBranch;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;

  SessionMeta toMeta() const&;
  // The same, taking this record's strings rather than copying them.
  SessionMeta toMeta() &&;

  Json toJson() const;
  // Every one of the eleven keys is required with its JSON type; other keys
  // are ignored. The reason on failure names the key.
  static Result<SessionRecord> fromJson(const Json& value);
};

// The path without its last component ("/tmp/abc.jsonl" -> "/tmp").
std::string deletingLastPathComponent(const std::string& path);
// The last component, a trailing "/" ignored; "/" gives "/", "" gives "".
std::string lastPathComponent(const std::string& path);

struct IndexFile {
  // 3: a Codex session's first prompt and count read past its over-long
  // first record; Gemini and Cline sessions name their folder.
  // 4: the first prompt is the user's own words: without Claude Code's notice
  // ahead of a local command (/clear) or the files Codex's desktop app
  // mentions ahead of the request.
  static constexpr std::int64_t currentVersion = 4;

  std::int64_t v = currentVersion;
  std::vector<SessionRecord> sessions;

  // Compact, keys sorted at every level, "/" written as "\/".
  std::optional<std::string> encode() const;
  static Result<IndexFile> decode(std::string_view bytes);

  // The JSON round-trip checks, tagged "[indexFile]".
  static selftest::Counts runSelfTest();
};

class SessionIndexStore {
 public:
  // `cacheDir` unset: the user's cache folder + "/Murla" ($XDG_CACHE_HOME,
  // else ~/.cache). A given folder is used as it is.
  explicit SessionIndexStore(std::optional<std::string> cacheDir = std::nullopt);

  const std::string& cacheDir() const { return cacheDir_; }
  const std::string& cachePath() const { return cachePath_; }

  // Creates the folder (private to this user: it holds first prompts and
  // last replies) and its parents; failures are left to the save.
  void ensureDir() const;
  // The cached document, or nothing: silently when there is no file, with one
  // line on standard error when it is corrupt or of another version.
  std::optional<IndexFile> load() const;
  // Replaces the cache file (0600) through a temporary file and a rename.
  // Saves from several threads are serialised.
  Status save(const IndexFile& file) const;

  // The cache file checks, tagged "[index-store]".
  static selftest::Counts runSelfTest();

 private:
  std::string cacheDir_;
  std::string cachePath_;
};

}  // namespace murla::search
