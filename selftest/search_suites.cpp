// The built-in suites of the search components (scorer, cache document, cache
// store, summariser, searcher and session index) and their switch entry
// points: each component runs and reports its own checks; the exit status
// follows its failed count.
#include "core/check_recorder.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/files.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "search/scorer.h"
#include "search/searcher.h"
#include "search/session_index.h"
#include "search/session_meta.h"
#include "search/summarizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace murla::search {

namespace {

namespace fs = std::filesystem;
using selftest::Counts;
using selftest::Recorder;

// mkdtemp fills in the X characters in place, so the pattern itself becomes the path of the new
// folder. On failure the fixed name is returned without creating the folder; writeText can still
// create it, but runs would then share it.
std::string makeTempDir(const std::string& label) {
  std::string pattern = platform::tempDir() + "murla-" + label + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) return platform::tempDir() + "murla-" + label;
  return pattern;
}

// The fixture folder: $TTS_SEARCH_FIXTURES, else the repository's copy.
std::string fixtureDir() {
  if (const char* dir = std::getenv("TTS_SEARCH_FIXTURES")) return dir;
  const char* root = std::getenv("TTS_REPO_ROOT");
  std::error_code ec;
  // Without TTS_REPO_ROOT the working folder is taken as the repository root, so suites that read
  // fixtures must be started there or have one of the two variables set.
  const std::string base = root ? std::string(root) : fs::current_path(ec).string();
  return base + "/tasks/fixtures/search";
}

// Creates missing parent folders first, which lets suites write straight into project folders that
// do not exist yet. Errors are dropped here and surface as failed checks in the caller.
void writeText(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  (void)files::writeAtomically(path, bytes, {0644, files::Sync::None});
}

// The values given are all non-empty and non-zero, so a field lost on the way through JSON does
// not come back looking equal by default. The time is a whole number, which a double holds
// exactly, so records can be compared with ==.
SessionRecord sampleRecord() {
  return SessionRecord{"abc12345", "/tmp/abc.jsonl", "/Users/me/src/tts", "tts", 1700000000.0, 1024, 7,
                       "why is search slow", "fixed", "claude-code", "feat/search"};
}

std::string detail(const std::string& what) { return "got " + what; }

}  // namespace

// ------------------------------------------------------------------ scorer

selftest::Counts Scorer::runSelfTest() {
  // Most checks pin exact scores, so changing a weight in the scorer means working out these
  // numbers again, even when the ranking stays the same.
  Counts c;
  Recorder check = Recorder::passFail(c, "[scorer]");
  // A missing match becomes an empty list, so comparing positions fails the check instead of
  // dereferencing an empty optional.
  auto positions = [](const std::optional<FieldMatch>& m) { return m ? m->matchedIndices : std::vector<std::int64_t>{}; };

  // The letters land on t, t, s at 0 to 2 and, after skipping the hyphen at 3, on o at 4.
  const auto scattered = match("ttso", "tts-opener");
  check("scattered subsequence matches",
        scattered && positions(scattered) == std::vector<std::int64_t>{0, 1, 2, 4} && scattered->score == 24);
  check("non-subsequence does not match", !match("zzz", "tts-server"));
  // An empty term counts as a match with score 0 and no positions, which callers must tell apart
  // from no match at all.
  const auto empty = match("", "");
  check("empty term scores 0", empty && empty->score == 0 && empty->matchedIndices.empty());
  check("term longer than field does not match", !match("toolong", "abc"));
  const auto upper = match("KOKORO", "kokoro warmup");
  check("case-insensitive", upper && upper->score == 44);
  // In both fields "tts" is contiguous and starts a word, so the gap between 29 and 17 comes from
  // where it stands: index 0 against index 7.
  const auto prefix = match("tts", "tts-server");
  const auto later = match("tts", "claude-tts");
  check("prefix beats later occurrence", prefix && later && prefix->score == 29 && later->score == 17);
  // Neither field has the two letters side by side: they sit at 0 and 4 in "tts-opener" and at 2
  // and 4 in "hotdog". What separates 14 from 2 is that the first pair falls on word starts.
  const auto wordStart = match("to", "tts-opener");
  const auto inside = match("to", "hotdog");
  check("word start beats inside a word", wordStart && inside && wordStart->score == 14 && inside->score == 2);
  // In "k.o.k" each letter stands at the start or behind a dot, and the unbroken run in "kokoro"
  // must still score higher, 29 against 21.
  const auto contiguous = match("kok", "kokoro");
  const auto spread = match("kok", "k.o.k");
  check("contiguous beats scattered", contiguous && spread && contiguous->score == 29 && spread->score == 21);
  // The leftmost letters are taken: "kokoro" has o at 1, 3 and 5, and the match stops at 3.
  check("positions of oo in kokoro", positions(match("oo", "kokoro")) == std::vector<std::int64_t>{1, 3});
  selftest::writeStderrLine(selftest::summaryLine("[scorer]", c));
  return c;
}

// ------------------------------------------------------------------ cache document

selftest::Counts IndexFile::runSelfTest() {
  Counts c;
  Recorder check = Recorder::passFail(c, "[indexFile]");
  IndexFile file;
  file.v = 2;
  file.sessions = {sampleRecord()};
  const auto bytes = file.encode();
  // A failed encode is turned into a failed result, so the checks below all report failure and
  // none reads a missing document.
  const auto decoded = bytes ? decode(*bytes) : Result<IndexFile>(Status::failure(EINVAL, "encode"));
  check("v matches", decoded && decoded->v == 2);
  check("count matches", decoded && decoded->sessions.size() == 1);
  // The size is tested before the first element is read, since a decoded document may hold no
  // sessions.
  check("record round-trips", decoded && decoded->sessions.size() == 1 && decoded->sessions[0] == sampleRecord());
  selftest::writeStderrLine(selftest::summaryLine("[indexFile]", c));
  return c;
}

// ------------------------------------------------------------------ cache store

selftest::Counts SessionIndexStore::runSelfTest() {
  Counts c;
  Recorder check = Recorder::passFail(c, "[index-store]");
  const std::string dir = makeTempDir("index-store");
  SessionIndexStore store(dir);

  // Has to run before the first save, while the folder holds no cache. The later steps overwrite
  // the same cache path one after another, so their order matters too.
  check("empty load returns nil", !store.load());
  IndexFile file;
  file.sessions = {sampleRecord()};
  const Status saved = store.save(file);
  check("save does not throw", saved.ok(), saved.message());
  const auto loaded = store.load();
  check("load returns saved", loaded && loaded->sessions == file.sessions);
  // A file with ".tmp" in its path would mean that save left its intermediate file behind instead
  // of renaming or removing it.
  bool tmpLeft = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().string().find(".tmp") != std::string::npos) tmpLeft = true;
  }
  check("no .tmp lingering after save", !tmpLeft);

  writeText(store.cachePath(), "{not json");
  check("corrupt cache loads as nil", !store.load());

  // The document is well formed and its record is the one that loaded above, so the version number
  // alone has to cause the rejection.
  IndexFile stale;
  stale.v = 9999;
  stale.sessions = {sampleRecord()};
  writeText(store.cachePath(), stale.encode().value_or(""));
  check("stale-version cache loads as nil", !store.load());

  // The envelope is put together by hand with the current version, so the load gets past the
  // version test and the missing key is the only thing left to refuse. One incomplete record
  // discards the whole cache.
  Json noBranch = sampleRecord().toJson();
  noBranch.erase("gitBranch");
  writeText(store.cachePath(), R"({"sessions":[)" + noBranch.dump() + R"(],"v":)" +
                                   std::to_string(IndexFile::currentVersion) + "}");
  check("record without gitBranch loads as nil", !store.load());

  fs::remove_all(dir, ec);
  selftest::writeStderrLine(selftest::summaryLine("[index-store]", c));
  return c;
}

// ------------------------------------------------------------------ summariser

selftest::Counts Summarizer::runSelfTest() {
  Counts c;
  Recorder check = Recorder::passFail(c, "[summarizer]");
  double took = 0;
  // Captures by reference, so it prints the counts and time as they stand when called. Leaving
  // early, before the big file is timed, reports 0.000.
  auto finish = [&] {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", took);
    selftest::writeStderrLine(selftest::summaryLine("[summarizer]", c) + " (took " + seconds + "s on big file)");
    return c;
  };

  const std::string fixture = fixtureDir() + "/proj-tts/abc12345-1111-1111-1111-111111111111.jsonl";
  const auto record = summarize(fixture);
  check("summarize returns non-nil for fixture", record.has_value(), fixture);
  // Everything below dereferences the record, so a missing fixture ends the suite here with one
  // failed check.
  if (!record) return finish();
  // Zeroed so that a failing stat leaves the size at 0, which cannot equal the positive record
  // size demanded below.
  struct stat st {};
  ::stat(fixture.c_str(), &st);
  check("id matches filename", record->id == "abc12345-1111-1111-1111-111111111111", detail(record->id));
  check("cwd from jsonl head", record->cwd == "/Users/test/src/tts", detail(record->cwd));
  check("project is basename", record->project == "tts", detail(record->project));
  check("firstUserPrompt populated", record->firstUserPrompt.find("kokoro warmup") != std::string::npos,
        detail(record->firstUserPrompt));
  check("lastSnippet populated", !record->lastSnippet.empty());
  check("msgCount > 0", record->msgCount > 0);
  check("size matches stat", record->size > 0 && record->size == static_cast<std::int64_t>(st.st_size));

  // A 4,550,125-byte transcript: one user line, then 50,000 assistant lines.
  const std::string dir = makeTempDir("summarizer");
  const std::string big = dir + "/summarizer-bounded.jsonl";
  const std::string user =
      R"({"type":"user","cwd":"/Users/test/src/big","gitBranch":"feat/bounded","message":{"role":"user","content":"big head prompt"}})"
      "\n";
  const std::string assistant =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"x"}]}})"
      "\n";
  std::string bytes = user;
  // Reserves the final size once; otherwise the 50,000 appends would reallocate and copy the
  // growing text repeatedly.
  bytes.reserve(user.size() + assistant.size() * 50000);
  for (int i = 0; i < 50000; ++i) bytes += assistant;
  writeText(big, bytes);
  // The clock starts after the file is written, so only the summarising is measured.
  const auto start = std::chrono::steady_clock::now();
  const auto bounded = summarize(big);
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The length test ties the timing to a known input: 125 bytes for the user line plus 50,000
  // times 91 gives 4,550,125. Editing either line changes this sum and possibly the message count
  // expected below.
  check("bounded summarise under 200ms on 5MB file", bounded && took < 0.2 && bytes.size() == 4550125);
  check("bounded result has cwd", bounded && bounded->cwd == "/Users/test/src/big");
  check("gitBranch parsed from head", bounded && bounded->gitBranch == "feat/bounded");
  check("bounded prompt, snippet and project",
        bounded && bounded->firstUserPrompt == "big head prompt" && bounded->lastSnippet == "x" && bounded->project == "big");
  // The file really holds 50,001 messages. The expected 49,989 is an estimate, scaled up from the
  // markers in the head, so it depends on how much of the file the summariser reads and on how it
  // rounds.
  check("bounded msgCount scales the head's markers", bounded && bounded->msgCount == 49989,
        bounded ? detail(std::to_string(bounded->msgCount)) : "");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return finish();
}

// ------------------------------------------------------------------ searcher

selftest::Counts Searcher::runSelfTest() {
  Counts c;
  Recorder check = Recorder::passFail(c, "[searcher]");
  // Read once and passed to each search, so scores that depend on age can be compared between
  // calls. A is an hour old and B eight days.
  const double now = clock::nowSeconds();
  SessionMeta a{"abc12345-aaaa-bbbb-cccc-deadbeef0001", "/Users/me/src/tts", "/p", "/p/a.jsonl", now - 3600, 10,
                "Pushed v1.0.13", 4, "Why is search slow", "claude-code", ""};
  SessionMeta b{"def67890-aaaa-bbbb-cccc-deadbeef0002", "/Users/me/src/relay", "/p", "/p/b.jsonl", now - 8 * 86400, 10,
                "Routing changes shipped", 4, "release notes for relay", "claude-code", ""};
  const std::vector<SessionMeta> snapshot = {a, b};
  const std::set<std::string> none;

  // Keeps the session hits in their ranked order, which the checks on the first row rely on.
  // Project hits share the same result list and are dropped here.
  auto sessionRows = [](const std::vector<SearchHit>& hits) {
    std::vector<SessionHit> rows;
    for (const auto& h : hits) {
      if (auto* s = std::get_if<SessionHit>(&h)) rows.push_back(*s);
    }
    return rows;
  };
  auto projectRows = [](const std::vector<SearchHit>& hits) {
    std::size_t n = 0;
    for (const auto& h : hits) n += std::holds_alternative<ProjectHit>(h) ? 1 : 0;
    return n;
  };

  check("empty query returns both sessions", sessionRows(search(snapshot, "", none, now)).size() == 2);
  const auto tts = sessionRows(search(snapshot, "tts", none, now));
  check("tts returns a session row", !tts.empty());
  check("first session row is A", !tts.empty() && tts[0].session.sessionId == a.sessionId);
  // No text of A or B holds t, t, s and o in that order, so a scattered match has nothing to find;
  // A's folder path ends right after "tts".
  check("ttso returns no session row", sessionRows(search(snapshot, "ttso", none, now)).empty());
  const auto release = sessionRows(search(snapshot, "release", none, now));
  check("release returns B first", !release.empty() && release[0].session.sessionId == b.sessionId);
  // Same snapshot, query and time as the plain "tts" search, so the attached id is the only
  // possible source of the higher score.
  const auto attached = sessionRows(search(snapshot, "tts", {a.sessionId}, now));
  check("attached bonus raises A", !tts.empty() && !attached.empty() && attached[0].score > tts[0].score);
  check("tts returns a project row", projectRows(search(snapshot, "tts", none, now)) == 1);
  // Counts hits of both kinds, not just session rows, so the filter must leave a single row in
  // total.
  check("project:relay returns exactly one row", search(snapshot, "project:relay", none, now).size() == 1);
  // The two words come from different texts of A, its folder and its first prompt, so terms need
  // not share a field. B contains neither.
  const auto both = sessionRows(search(snapshot, "tts search", none, now));
  check("tts search returns only A", both.size() == 1 && both[0].session.sessionId == a.sessionId);
  selftest::writeStderrLine(selftest::summaryLine("[searcher]", c));
  return c;
}

// ------------------------------------------------------------------ session index

selftest::Counts SessionIndex::runSelfTest() {
  // The steps build on each other: each one changes the copied tree and reconciles again, so the
  // expected number of sessions goes from 3 to 2 after the deletion, stays at 2, and drops to 0
  // for the missing root. Inserting or moving a step shifts the later counts.
  Counts c;
  Recorder check = Recorder::passFail(c, "[session-index]");
  std::error_code ec;
  const std::string work = makeTempDir("session-index");
  const std::string root = work + "/projects";
  // The target does not exist yet, so the project folders land directly under root. Working on a
  // copy lets the steps below touch, delete and add transcripts without changing the fixtures.
  fs::copy(fixtureDir(), root, fs::copy_options::recursive, ec);
  check("fixture copied", !ec, ec.message());

  // Returns whether the reconcile finished within 3 seconds, running the main loop meanwhile so
  // that work queued there can proceed. The flag is shared with the callback, so a callback that
  // arrives after the timeout still writes to live memory.
  auto reconcileAndWait = [](const std::shared_ptr<SessionIndex>& index, const std::string& projects) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    index->reconcile(projects, [done] { done->store(true); });
    return platform::runMainLoopFor(3.0, [&] { return done->load(); });
  };
  auto hasPath = [](const std::vector<SessionMeta>& s, const std::string& path) {
    return std::any_of(s.begin(), s.end(), [&](const SessionMeta& m) { return m.jsonlPath == path; });
  };

  SessionIndexStore store(work + "/cache");
  // Readers see the cache once it is loaded, off the main queue.
  const auto loaded = [](SessionIndex& i) { return platform::runMainLoopFor(3.0, [&] { return !i.loadingCache(); }); };
  auto index = make(store);
  index->bootstrap();
  check("missing cache bootstraps empty", loaded(*index) && index->snapshot().empty());

  std::vector<std::vector<SessionMeta>> told;
  // Keeps a copy of each notified list, so later checks can look at both the number of
  // notifications and the content of the last one.
  index->addObserver([&](const std::vector<SessionMeta>& sessions) { told.push_back(sessions); });
  check("reconcile completes within 3s", reconcileAndWait(index, root));
  check("snapshot holds 3 sessions", index->snapshot().size() == 3, detail(std::to_string(index->snapshot().size())));
  check("cache file exists", ::access(store.cachePath().c_str(), F_OK) == 0);
  {
    // This index is given no root to reconcile, so its three sessions can only come from the cache
    // file that the first index wrote.
    auto second = make(store);
    second->bootstrap();
    check("second index bootstraps the same count", loaded(*second) && second->snapshot().size() == 3);
  }
  // The notification may arrive after the completion callback, so the loop is given more time
  // before the list is inspected.
  platform::runMainLoopFor(2.0, [&] { return !told.empty(); });
  // Comparing the ends of the list checks that it runs from newest to oldest.
  check("notification carries the snapshot", !told.empty() && told.back().size() == 3 &&
                                                 told.back().front().mtime >= told.back().back().mtime);

  // The index reports canonical paths. If the temporary folder is reached through a symbolic link,
  // a path built from the plain root would match nothing, and the checks that a path is absent
  // would pass without testing anything.
  const std::string canonicalRoot = canonicalize(root);
  const std::string touched = canonicalRoot + "/proj-tts/def67890-2222-2222-2222-222222222222.jsonl";
  const double future = clock::nowSeconds() + 60;
  // UTIME_OMIT leaves the access time alone; only the modification time moves. The cast drops the
  // fraction, so a target of 1000.7 is stored as 1000, which is why the check below allows a
  // difference of under one second.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(future), 0}};
  ::utimensat(AT_FDCWD, touched.c_str(), times, 0);
  reconcileAndWait(index, root);
  const auto bumped = index->lookup("def67890-2222-2222-2222-222222222222");
  check("changed mtime is re-read", bumped && std::abs(bumped->mtime - future) < 1.0);

  // Taken before the reconcile, so the check further down sees growth only if another notification
  // arrives, even though no file has changed.
  const std::size_t toldBefore = told.size();
  reconcileAndWait(index, root);
  const auto progress = index->reconcileProgress();
  check("unchanged reconcile summarises nothing", progress.total == 0 && !progress.inFlight);
  platform::runMainLoopFor(2.0, [&] { return told.size() > toldBefore; });
  check("unchanged reconcile still notifies", told.size() > toldBefore);

  const std::string removed = canonicalRoot + "/proj-relay/0123abcd-3333-3333-3333-333333333333.jsonl";
  fs::remove(removed, ec);
  reconcileAndWait(index, root);
  check("deleted transcript leaves the index", !hasPath(index->snapshot(), removed));

  // One transcript lies directly in the root and the other a folder too deep. With two fixtures
  // left after the deletion, a count of 2 rules out both, and the path check names the stray one.
  writeText(root + "/stray.jsonl", R"({"type":"user","cwd":"/tmp/stray"})" "\n");
  writeText(root + "/proj-tts/deeper/nested.jsonl", R"({"type":"user","cwd":"/tmp/nested"})" "\n");
  reconcileAndWait(index, root);
  const auto walked = index->snapshot();
  check("only one folder level is indexed", walked.size() == 2 && !hasPath(walked, canonicalRoot + "/stray.jsonl"));

  // Three files now sit at the indexed level, but two of them carry the same id in their name, so
  // the index must hold two entries.
  const std::string duplicate = canonicalRoot + "/proj-other/abc12345-1111-1111-1111-111111111111.jsonl";
  fs::create_directories(canonicalRoot + "/proj-other", ec);
  fs::copy_file(canonicalRoot + "/proj-tts/abc12345-1111-1111-1111-111111111111.jsonl", duplicate, ec);
  reconcileAndWait(index, root);
  check("a shared session id gives one entry", index->snapshot().size() == 2);

  // A root that does not exist is treated as an empty one: the remaining sessions go, and
  // observers are told with an empty list.
  reconcileAndWait(index, work + "/missing");
  platform::runMainLoopFor(2.0, [&] { return !told.empty() && told.back().empty(); });
  check("missing root empties the index", index->snapshot().empty() && !told.empty() && told.back().empty());

  const char* home = std::getenv("HOME");
  // Copied before setenv, because changing the variable may invalidate the pointer that getenv
  // returned.
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", "", 1);
  check("empty HOME gives /.claude/projects", defaultProjectsRoot() == "/.claude/projects", detail(defaultProjectsRoot()));
  if (home) ::setenv("HOME", savedHome.c_str(), 1);

  // Watching: a transcript written into a watched tree shows up.
  const std::string live = work + "/live";
  fs::create_directories(live + "/proj-empty", ec);
  // Has a cache folder of its own, so sessions stored by the earlier steps cannot show up here.
  auto watched = make(SessionIndexStore(work + "/live-cache"));
  watched->bootstrap();
  watched->startWatching(live);
  // Watching starts asynchronously, so the transcript is written only after this wait; an earlier
  // write might be found by the initial scan rather than by the watch.
  check("watch starts", platform::runMainLoopFor(3.0, [&] { return watched->isWatching(); }));
  // The project folder is new as well, so the watch has to notice a folder created after it
  // started. The leading "zzz" also shows that an id need not be hexadecimal.
  const std::string fresh = canonicalize(live) + "/proj-new/zzz9999-aaaa-bbbb-cccc-deadbeef9999.jsonl";
  writeText(fresh, R"({"type":"user","cwd":"/tmp/new","message":{"role":"user","content":"hi"}})" "\n");
  check("new transcript appears within 3s", platform::runMainLoopFor(3.0, [&] {
          // Slows the polling down, since each round takes a snapshot and searches it.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return hasPath(watched->snapshot(), fresh);
        }));
  // Stopped before the tree is removed below, so the deletions do not reach a running watch.
  watched->stopWatching();
  check("stopWatching returns", !watched->isWatching());

  fs::remove_all(work, ec);
  selftest::writeStderrLine(selftest::summaryLine("[session-index]", c));
  return c;
}

}  // namespace murla::search

namespace murla::selftest {

// The string argument is ignored in all six wrappers. The summariser and session index suites find
// their fixtures through the environment or the working folder, and the others need none.
int runScorerSelfTest(const std::string&) { return exitStatus(search::Scorer::runSelfTest()); }
int runIndexFileSelfTest(const std::string&) { return exitStatus(search::IndexFile::runSelfTest()); }
int runSummarizerSelfTest(const std::string&) { return exitStatus(search::Summarizer::runSelfTest()); }
int runIndexStoreSelfTest(const std::string&) { return exitStatus(search::SessionIndexStore::runSelfTest()); }
int runNewIndexSelfTest(const std::string&) { return exitStatus(search::SessionIndex::runSelfTest()); }
int runSearcherSelfTest(const std::string&) { return exitStatus(search::Searcher::runSelfTest()); }

}  // namespace murla::selftest
