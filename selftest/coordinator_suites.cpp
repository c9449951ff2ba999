// Switch entry points for the coordinator: attaching and detaching sessions,
// the launch prewarm gate, the media-key handlers, the coordinator's two
// now-playing writers, and the working-folder probe. Each builds a
// coordinator that is never started: no socket, no timer, no window shown.
#include "app/composition/composition_root.h"
#include "app/composition/coordinator_assembly.h"
#include "app/coordinator/app_coordinator.h"
#include "app/coordinator/session_rules.h"
#include "captions/caption_window.h"
#include "core/check_recorder.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/service_state.h"
#include "core/state_lock.h"
#include "core/state_store.h"
#include "playback/audio_queue.h"
#include "playback/now_playing_snapshot.h"
#include "platform/mpris.h"
#include "platform/paths.h"
#include "narration/native_narration.h"
#include "selftest/history_suites_fixtures.h"
#include "selftest/playback_suites_fixtures.h"
#include "transcripts/reader_registry.h"
#include "transcripts/session_tailer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace murla::selftest {

namespace {

namespace fs = std::filesystem;
using app::AppCoordinator;
using ports::DiscoveredRow;
using app::SessionRules;

// Creates the parent folders first, since the transcripts go into project folders that do not
// exist yet. It returns nothing: a failed write shows up in the checks that need the file.
void writeText(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  files::writeAtomically(path, text);
}

// The state file as {"sessions": <rows>}, every other key dropped. Written
// under the lock, as the companion tool writes it: a change the coordinator
// has still waiting then lands either before this or on top of it, never
// over it from an older read.
void writeStateText(const std::string& text) {
  const std::string path = ServiceState::path();
  StateLock::withLock(path, StateLock::defaultTimeout, [&] { writeText(path, text); });
}
void writeState(const Json& rows) { writeStateText(Json{{"sessions", rows}}.dump()); }

// A state file that is missing, unreadable as an object or without a sessions array gives an empty
// array, so callers can ask for the size directly. Entries that are no objects are left out of the
// count.
Json readSessions() {
  auto obj = playback_fixtures::readObj(ServiceState::path());
  if (!obj) return Json::array();
  const Json* sessions = json::getArray(*obj, "sessions");
  if (!sessions) return Json::array();
  Json rows = Json::array();
  for (const auto& e : *sessions)
    if (e.is_object()) rows.push_back(e);
  return rows;
}

// The fallback "<nil>" equals none of the expected values, so a missing key fails its check and is
// readable in the failure detail.
std::string stringOr(const Json& row, const char* key, const std::string& fallback = "<nil>") {
  return json::getString(row, key).value_or(fallback);
}

// The modification time and the stored active flag are set separately, because the auto-attach
// cases below let the two contradict each other.
DiscoveredRow mkRow(const std::string& id, const std::string& source, double mtimeMs, bool storedActive) {
  DiscoveredRow row;
  row.id = id;
  row.source = source;
  row.mtimeMs = mtimeMs;
  row.active = storedActive;
  row.cwd = "/Users/test/proj";
  row.transcript = "/tmp/" + id + ".jsonl";
  return row;
}

}  // namespace

// ---------------------------------------------------------------------------
// [attach-local]

int runAttachLocalSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[attach-local]";
  auto check = Recorder::verdict(c, tag, Recorder::Detail::ParenOnFail);

  // A fresh folder with a unique name becomes HOME before the coordinator is composed, so the
  // transcript paths it builds and the state it writes belong to this run. The variable is not set
  // back and holds for the rest of the process.
  const std::string home = platform::tempDir() + "tts-attach-test-" + ids::uuid();
  std::error_code ec;
  fs::create_directories(home + "/.claude/tts", ec);
  fs::create_directories(home + "/.claude/projects", ec);
  ::setenv("HOME", home.c_str(), 1);
  const app::ServiceQueues queues;  // this run's own, ended with it
  app::CoordinatorParts parts = app::composeCoordinatorParts(queues);
  // The store is taken out before the parts are moved into the coordinator. Later steps change
  // captions through this same store.
  const std::shared_ptr<StateStore> state = parts.stateFile->store();
  auto coordinator = app::composeCoordinator(home + "/test.sock", std::move(parts));
  auto& co = *coordinator;
  // What the coordinator's writer holds is put in the file before it is read.
  auto sessionsNow = [&co] {
    co._testFlushStateWrites();
    return readSessions();
  };
  auto captionsNow = [&co] {
    co._testFlushStateWrites();
    return ServiceState::read().captions;
  };

  check("sanitizeCwd basic", SessionRules::sanitizeCwd("/Users/devuser/src/me/tts") == "-Users-devuser-src-me-tts");
  check("sanitizeCwd root", SessionRules::sanitizeCwd("/") == "-");
  // Each slash becomes a dash, the leading and trailing ones included. The trailing one is not
  // trimmed, so "/a/b/" and "/a/b" name different project folders.
  check("sanitizeCwd trailing slash", SessionRules::sanitizeCwd("/a/b/") == "-a-b-");

  const std::string projects = home + "/.claude/projects";
  const std::string firstId = "01abcdef-0123-4567-8901-23456789abcd";
  const std::string firstCwd = "/Users/test/proj1";
  const std::string firstTranscript =
      projects + "/" + SessionRules::sanitizeCwd(firstCwd) + "/" + firstId + ".jsonl";
  // The file has to exist before the attach, because an attach without a transcript file is
  // refused, as the table further down shows.
  writeText(firstTranscript, "hello");
  writeState(Json::array());
  // The transcript argument is empty, so the coordinator must work out the path from folder and
  // id: the project folder "-Users-test-proj1" and in it the id with ".jsonl".
  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  {
    const Json rows = sessionsNow();
    check("claude-code attach lands one row", rows.size() == 1, "got " + std::to_string(rows.size()));
    // With no row an empty object takes its place, so the field checks fail with "<nil>" and
    // rows[0] is not read from an empty array.
    const Json first = rows.empty() ? Json::object() : rows[0];
    check("claude-code row has expected id", stringOr(first, "id") == firstId, stringOr(first, "id"));
    check("claude-code row has reconstructed transcript", stringOr(first, "transcript") == firstTranscript,
          stringOr(first, "transcript"));
    check("claude-code row has source default", stringOr(first, "source") == "claude-code");
  }

  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  check("idempotent: second attach of same id is a no-op", sessionsNow().size() == 1);

  const std::string codexId = "019de5d1-76a9-7f60-910f-76f65da83a3c";
  const std::string codexTranscript = home + "/codex.jsonl";
  writeText(codexTranscript, "world");
  // The opposite case to the first attach: no working folder, but an explicit transcript path,
  // which must be stored unchanged.
  co.attachSessionLocal(codexId, "", codexTranscript, "codex", "", "");
  {
    const Json rows = sessionsNow();
    check("codex attach lands second row", rows.size() == 2);
    // The row is looked up by id, so the check does not depend on the order of the rows. The
    // pointer refers into the local array and is valid only within this block.
    const Json* codex = nullptr;
    for (const auto& r : rows)
      if (stringOr(r, "id") == codexId) codex = &r;
    check("codex row found", codex != nullptr);
    check("codex row has explicit transcript", codex && stringOr(*codex, "transcript") == codexTranscript);
    check("codex row has source=codex", codex && stringOr(*codex, "source") == "codex");
  }

  co.detachSessionLocal(codexId);
  // Empties the list before the refusals, so that any row seen in the loop below must come from an
  // attach that should have been turned down.
  writeState(Json::array());
  struct Refused {
    const char* name;
    std::string id, cwd, transcript, source;
  };
  // Each row breaks one rule while the other values stay acceptable where that matters. The two
  // unknown sources, for instance, come with a good id, folder and transcript, so only the source
  // can be the reason for refusal; "claude_code" differs from the accepted name by one character.
  const Refused refused[] = {
      {"empty id is a no-op", "", firstCwd, firstTranscript, "claude-code"},
      {"missing both transcript and cwd is a no-op", firstId, "", "", "codex"},
      {"missing transcript file is a no-op", firstId, "/no/such/dir", "", "claude-code"},
      {"cwd with .. is a no-op", firstId, "/Users/test/../etc", "", "claude-code"},
      {"relative cwd is a no-op", firstId, "relative/path", "", "claude-code"},
      {"unknown source ('claude_code') is a no-op", firstId, firstCwd, firstTranscript, "claude_code"},
      {"unknown source ('garbage') is a no-op", firstId, firstCwd, firstTranscript, "garbage"},
  };
  // The list is not reset between cases. A row that slipped through would therefore fail its own
  // case and those after it, so the first failure is the one to look at.
  for (const auto& r : refused) {
    co.attachSessionLocal(r.id, r.cwd, r.transcript, r.source, "", "");
    check(r.name, sessionsNow().empty());
  }

  {
    // The clock is read on both sides of the attach and the stamp must lie between the two
    // readings. The bounds are inclusive, since all three can fall in the same millisecond.
    const std::int64_t before = clock::nowMillis();
    co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
    const std::int64_t after = clock::nowMillis();
    const Json rows = sessionsNow();
    std::optional<long long> at;
    if (!rows.empty()) at = json::getInteger(rows[0], "attachedAt");
    check("attachedAt is stamped", at.has_value());
    // The range is checked only if there is a stamp; a missing one has already been recorded as a
    // failure just above.
    if (at)
      check("attachedAt is in expected range", before <= *at && *at <= after,
            "got " + std::to_string(*at) + ", window " + std::to_string(before) + ".." + std::to_string(after));
  }

  writeState(Json::array());
  // The shorter entry point takes only id and folder. It must apply the same folder rules as
  // attachSessionLocal, here the refusal of "..", and fill in the source and the time stamp by
  // itself.
  co.attachSession(firstId, "/Users/test/../etc");
  check("legacy attachSession honors cwd guards", sessionsNow().empty());
  co.attachSession(firstId, firstCwd);
  {
    const Json rows = sessionsNow();
    check("legacy attachSession happy path lands one row", rows.size() == 1);
    const Json first = rows.empty() ? Json::object() : rows[0];
    check("legacy attachSession defaults source to claude-code", stringOr(first, "source") == "claude-code");
    check("legacy attachSession stamps attachedAt", json::getInteger(first, "attachedAt").has_value());
  }

  co.detachSessionLocal(firstId);
  check("detachSessionLocal removes the row", sessionsNow().empty());
  // Detaching an id that is not in the list must leave the empty list as it is.
  co.detachSessionLocal("nonexistent-id");
  check("detachSessionLocal on unknown id is a no-op", sessionsNow().empty());

  // Attaching and detaching the same id ten times shows that a detach leaves nothing behind that
  // would make the next attach look like a repeated one and be ignored.
  for (int n = 1; n <= 10; ++n) {
    co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
    check("loop " + std::to_string(n) + ": attach lands", sessionsNow().size() == 1);
    co.detachSessionLocal(firstId);
    check("loop " + std::to_string(n) + ": detach clears", sessionsNow().empty());
  }

  // Captions are changed through the coordinator's own store instead of by rewriting the file, so
  // the session rows stay in place. captionsNow then flushes and reads the result from the file.
  auto setCaptions = [&state](bool on) { state->write(StateChange().captions(on)); };
  writeState(Json::array());
  setCaptions(false);
  co.setUserDismissedCaptionsAfterAttach(false);
  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  check("94d: new attach auto-flips captions on", captionsNow());
  // Captions go off again while the session stays attached. Attaching the same id once more is not
  // a new attach, so they have to remain off.
  setCaptions(false);
  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  check("94d: idempotent reattach does not auto-flip captions", !captionsNow());
  co.detachSessionLocal(firstId);
  // This must follow the detach above, because a detach clears the dismissed flag, as checked a
  // few lines below. Set any earlier, the flag would be gone before the attach it is meant to hold
  // back.
  co.setUserDismissedCaptionsAfterAttach(true);
  setCaptions(false);
  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  check("94d: dismissed-latch suppresses auto-open", !captionsNow());
  co.detachSessionLocal(firstId);
  check("94d: detach clears userDismissedCaptionsAfterAttach", !co.userDismissedCaptionsAfterAttach());
  // The detach has cleared the flag, so the same attach that was held back before must now turn
  // captions on.
  setCaptions(false);
  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  check("94d: post-detach attach auto-opens again", captionsNow());
  co.detachSessionLocal(firstId);

  {
    // The times are fixed milliseconds passed in as arguments, so the cases do not depend on the
    // clock. Fresh is 1,000 ms before now; stale lies 60,000 ms beyond the active window.
    const double now = 1'000'000'000;
    const double fresh = 999'999'000;
    const double stale = now - (SessionRules::autoAttachActiveWindowMs + 60'000);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
      const char* name;
      Pairs attached;
      std::vector<DiscoveredRow> rows;
      std::optional<std::string> expected;
    };
    // A row is picked only when nothing is attached and exactly one claude-code row is recent.
    // Recent is judged by the modification time: a stale row stored as active is passed over, and
    // a fresh row stored as inactive is chosen. Rows of another source are neither picked nor
    // counted as a second candidate when stale.
    const Case cases[] = {
        {"auto-attach: one fresh claude row \u2192 that row", {}, {mkRow("aaaa", "claude-code", fresh, true)}, "aaaa"},
        {"auto-attach: something already attached \u2192 nil",
         {{"zzz", "/x"}},
         {mkRow("aaaa", "claude-code", fresh, true)},
         std::nullopt},
        {"auto-attach: two active claude \u2192 nil (isolation guard)",
         {},
         {mkRow("aaaa", "claude-code", fresh, true), mkRow("bbbb", "claude-code", fresh, true)},
         std::nullopt},
        {"auto-attach: stale mtime with frozen active:true \u2192 nil",
         {},
         {mkRow("aaaa", "claude-code", stale, true)},
         std::nullopt},
        {"auto-attach: fresh mtime with frozen active:false \u2192 that row",
         {},
         {mkRow("aaaa", "claude-code", fresh, false)},
         "aaaa"},
        {"auto-attach: lone non-claude row \u2192 nil", {}, {mkRow("aaaa", "codex", fresh, true)}, std::nullopt},
        {"auto-attach: one claude + one stale non-claude \u2192 claude row",
         {},
         {mkRow("aaaa", "claude-code", fresh, true), mkRow("cccc", "codex", stale, true)},
         "aaaa"},
        {"auto-attach: two active claude + a non-claude \u2192 nil",
         {},
         {mkRow("aaaa", "claude-code", fresh, true), mkRow("bbbb", "claude-code", fresh, true),
          mkRow("cccc", "codex", fresh, true)},
         std::nullopt},
        {"auto-attach: empty discovered \u2192 nil", {}, {}, std::nullopt},
    };
    for (const auto& k : cases) {
      auto got = SessionRules::soleAutoAttachCandidate(k.attached, k.rows, now);
      // Reduces the chosen row to its id, or to no value, so that one comparison covers both the
      // picked and the refused cases.
      const std::optional<std::string> gotId = got ? std::optional<std::string>(got->id) : std::nullopt;
      check(k.name, gotId == k.expected);
    }
  }

  {
    using Ids = std::set<std::string>;
    struct Case {
      const char* name;
      Ids previous, current;
      bool expected;
    };
    // The rule compares the attached ids of two successive ticks: it latches as soon as one
    // earlier id is gone, even if others remain. Going from {aaaa, bbbb} to {bbbb} latches, while
    // a newly added id alone does not.
    const Case cases[] = {
        {"latch: id vanished across ticks \u2192 latch", {"aaaa"}, {}, true},
        {"latch: one of two vanished \u2192 latch", {"aaaa", "bbbb"}, {"bbbb"}, true},
        {"latch: nothing vanished \u2192 no latch", {"aaaa"}, {"aaaa"}, false},
        {"latch: only an addition \u2192 no latch", {}, {"aaaa"}, false},
        {"latch: both empty \u2192 no latch", {}, {}, false},
    };
    for (const auto& k : cases)
      check(k.name, SessionRules::shouldLatchStateLevelDetach(k.previous, k.current) == k.expected);
  }

  // The same rules on a live coordinator: a session is attached and detached, then offered again
  // as a candidate.
  writeState(Json::array());
  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  check("latch-e2e: attach lands one row", sessionsNow().size() == 1);
  co.detachSessionLocal(firstId);
  check("latch-e2e: detach removes the row", sessionsNow().empty());
  {
    // The session just detached is fresh, alone and of the right source, so the candidate rule by
    // itself would pick it again. Only the detach flag checked next can tell that the user has let
    // it go.
    auto got = SessionRules::soleAutoAttachCandidate({}, {mkRow(firstId, "claude-code", 999'999'000, true)},
                                                     1'000'000'000);
    check("latch-e2e: candidate alone would re-attach (guard is load-bearing)", got && got->id == firstId);
  }
  check("latch-e2e: detach latched userDetachedThisRun", co.sessions().userDetachedThisRun());

  // Checked before the tailer steps, since they attach real sessions and must not launch a daemon
  // from a test run.
  check("0.10: ctl spawn guard is up (no daemon can be spawned)", co.spawnDisabled());
  writeState(Json::array());
  // Reads the count anew on each call, so every failure detail shows the number at that moment and
  // not the one from the start.
  auto tailers = [&] { return std::to_string(co.activeNativeTailerCount()); };
  check("0.10: no native tailers before attach", co.activeNativeTailerCount() == 0, "got " + tailers());
  // The count has to go from 0 to 1, stay at 1 on the repeated attach and return to 0 on the
  // detach. A second tailer on the same transcript would read each message twice.
  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  check("0.10: new attach starts the native narration tailer", co.activeNativeTailerCount() == 1, "got " + tailers());
  co.attachSessionLocal(firstId, firstCwd, "", "claude-code", "", "");
  check("0.10: idempotent reattach does not start a second tailer", co.activeNativeTailerCount() == 1,
        "got " + tailers());
  co.detachSessionLocal(firstId);
  check("0.10: detach stops + drops the native tailer", co.activeNativeTailerCount() == 0, "got " + tailers());

  {
    const std::string pauseId = "022abcde-0123-4567-8901-23456789abcd";
    const std::string pauseCwd = "/Users/test/proj22";
    writeText(projects + "/" + SessionRules::sanitizeCwd(pauseCwd) + "/" + pauseId + ".jsonl", "hi");
    // Written as raw text because writeState puts only the sessions key in the file, and this case
    // needs a stored pause next to an empty list.
    writeStateText(R"({"sessions":[],"paused":true})");
    auto before = playback_fixtures::readObj(ServiceState::path());
    // Confirms that the pause really is in the file first; otherwise a setup that never stored it
    // could pass for a pause that was cleared.
    check("22: precondition \u2014 state starts paused", before && json::getBool(*before, "paused") == true);
    co.attachSessionLocal(pauseId, pauseCwd, "", "claude-code", "", "");
    co._testFlushStateWrites();
    auto after = playback_fixtures::readObj(ServiceState::path());
    std::optional<bool> paused;
    // The key must be present and false. If it were missing, the optional would stay empty, which
    // is not equal to false, and the detail would say "nil".
    if (after) paused = json::getBool(*after, "paused");
    check("22: new attach clears stale persisted pause", paused == false,
          std::string("paused=") + (paused ? (*paused ? "true" : "false") : "nil"));
    co.detachSessionLocal(pauseId);
  }

  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [prewarm-launch]

int runPrewarmLaunchSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[prewarm-launch]";
  auto check = Recorder::verdict(c, tag, Recorder::Detail::None);
  // The argument says whether spawning is disabled, so the expected answer is its opposite: true
  // means no prewarm.
  check("spawn-disabled (selftest) \u2192 do NOT prewarm", !AppCoordinator::shouldPrewarmAtLaunch(true));
  check("spawn-allowed (normal launch) \u2192 prewarm", AppCoordinator::shouldPrewarmAtLaunch(false));
  check("ctlSpawnDisabled is true inside a selftest", AppCoordinator::ctlSpawnDisabled());
  // Feeds the real guard of this process into the gate, so the two are tested together and not
  // only with fixed values.
  check("launch gate resolves to false in a selftest",
        !AppCoordinator::shouldPrewarmAtLaunch(AppCoordinator::ctlSpawnDisabled()));
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [remote-command-center]

int runRemoteCommandCenterSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[remote-command-center]";
  auto check = Recorder::verdict(c, tag, Recorder::Detail::ParenOnFail);
  using Command = AppCoordinator::SelftestRemoteCommand;
  using Status = platform::RemoteCommandStatus;
  // The selftest entry point returns a plain int, so the two statuses are converted once here and
  // compared as numbers.
  constexpr int success = static_cast<int>(Status::success);
  constexpr int failed = static_cast<int>(Status::commandFailed);

  const app::ServiceQueues queues;  // this run's own, ended with it
  auto coordinator = app::composeCoordinator(platform::tempDir() + "tts-rcc-selftest-" + ids::uuid() + ".sock",
                                            app::composeCoordinatorParts(queues));
  auto& co = *coordinator;
  check("init.isPaused.false", !co.isPaused());
  co.applyPauseState(true);
  check("applyPauseState.true.flips", co.isPaused());
  // Applying the same state twice must leave it unchanged: the call sets the pause, it does not
  // toggle it.
  co.applyPauseState(true);
  check("applyPauseState.true.idempotent", co.isPaused());
  co.applyPauseState(false);
  check("applyPauseState.false.flips", !co.isPaused());

  // The index is remembered first and compared after the skip, because a skip on an empty queue
  // must not count as a chunk played.
  const auto index = co.queue()->chunkIndexThisTurn();
  co.skipCurrent();
  check("skipCurrent.empty.is-noop", co.queue()->chunkIndexThisTurn() == index,
        "chunkIndexThisTurn moved on empty skip");

  // Installs the handlers without starting the coordinator. The command centre is shared by the
  // whole process, so the enabled flags are read from that one object.
  co._selftestInstallRemoteCommandHandlers();
  auto& center = platform::RemoteCommandCenter::shared();
  check("playCommand.enabled", center.isEnabled(platform::RemoteCommand::play));
  check("pauseCommand.enabled", center.isEnabled(platform::RemoteCommand::pause));
  check("togglePlayPauseCommand.enabled", center.isEnabled(platform::RemoteCommand::toggle));
  check("nextTrackCommand.enabled", center.isEnabled(platform::RemoteCommand::next));
  check("previousTrackCommand.enabled", center.isEnabled(platform::RemoteCommand::previous));
  check("install.latch.set", co._selftestRemoteHandlersInstalled());
  // A second install must leave the latch set; the checks after it use the handlers as they stand
  // after both calls.
  co._selftestInstallRemoteCommandHandlers();
  check("install.latch.idempotent", co._selftestRemoteHandlersInstalled());

  const auto& registered = co._selftestRegisteredHandlers();
  for (const char* name : {"play", "pause", "toggle", "next", "previous"})
    check(std::string("registered.has-") + name, registered.count(name) == 1);

  co.applyPauseState(false);
  // Calls a handler out of the registered table, the way a media key would reach it. A missing
  // name gives no value and its checks are skipped, but the loop above has already recorded that
  // name as a failure.
  auto fireRegistered = [&](const char* name) -> std::optional<int> {
    auto it = registered.find(name);
    if (it == registered.end()) return std::nullopt;
    return static_cast<int>(it->second());
  };
  // The order matters: starting unpaused, pause sets the state, play clears it and toggle sets it
  // again. Each step begins in the state that makes its own effect visible.
  if (auto s = fireRegistered("pause")) {
    check("registered.pause.success", *s == success);
    check("registered.pause.flipped", co.isPaused());
  }
  if (auto s = fireRegistered("play")) {
    check("registered.play.success", *s == success);
    check("registered.play.cleared", !co.isPaused());
  }
  if (auto s = fireRegistered("toggle")) {
    check("registered.toggle.success", *s == success);
    check("registered.toggle.flipped", co.isPaused());
  }
  // There is no message to move to, so next and previous must report failure instead of claiming
  // success.
  if (auto s = fireRegistered("next")) check("registered.next.empty.failed", *s == failed);
  if (auto s = fireRegistered("previous")) check("registered.previous.empty.failed", *s == failed);

  // The toggle above left playback paused. It is cleared here, or the pause command below would
  // change nothing and its check would prove nothing.
  co.applyPauseState(false);
  // The second round goes by the command value through the coordinator's selftest entry point,
  // where the first one went by name through the registered table. Both routes must give the same
  // outcomes.
  int s = co._selftestFireRemoteCommand(Command::pause);
  check("pause.handler.success", s == success);
  check("pause.handler.flipped-paused", co.isPaused());
  s = co._selftestFireRemoteCommand(Command::play);
  check("play.handler.success", s == success);
  check("play.handler.cleared-paused", !co.isPaused());
  s = co._selftestFireRemoteCommand(Command::toggle);
  check("toggle.handler.success", s == success);
  check("toggle.handler.flipped-paused", co.isPaused());
  check("next.empty.commandFailed", co._selftestFireRemoteCommand(Command::next) == failed);
  check("previous.empty.commandFailed", co._selftestFireRemoteCommand(Command::previous) == failed);
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [np-cursor]

int runNowPlayingCursorSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[np-cursor]";
  auto check = Recorder::passFail(c, tag);
  // The process id in the folder name keeps two runs at the same time out of each other's files.
  const std::string dir = platform::tempDir() + "tts-np-cursor-" + std::to_string(::getpid());
  std::error_code ec;
  fs::create_directories(dir, ec);
  using Cursor = NowPlayingSnapshotWriter::Cursor;
  using playback_fixtures::readObj;
  // A missing document or key gives -1, which none of the checks accepts, so it fails a check
  // without a separate test.
  auto integer = [](const std::optional<Json>& obj, const char* key, long long fallback = -1) {
    return obj ? json::getInteger(*obj, key).value_or(fallback) : fallback;
  };
  // Returns a copy of the nested object, or an empty object if it is missing. Lookups in the empty
  // one find nothing, so the comparisons fail without further guards.
  auto sub = [](const std::optional<Json>& obj, const char* key) -> Json {
    if (!obj) return Json::object();
    const Json* o = json::getObject(*obj, key);
    return o ? *o : Json::object();
  };

  const std::string path = dir + "/now-playing.json";
  NowPlayingSnapshotWriter w(NowPlayingSnapshotWriter::makeWriteQueue(), path);
  // Updates on the main queue are written on the writers' queue.
  w.updatePlayback("playing", "m1", 1.5, 4.0, 2, 5, false);
  // Waits for the write to be carried out. Without it the read on the next line could find no
  // file, or the one from an earlier update.
  w.flush();
  auto doc = readObj(path);
  check("file written after playback push", doc.has_value());
  check("schema field present", integer(doc, "schema") == NowPlayingSnapshotWriter::schemaVersion);
  check("playback state present", doc && json::getString(*doc, "state") == "playing");
  check("playback messageId present", doc && json::getString(*doc, "messageId") == "m1");
  check("playback elapsed present", doc && json::getNumber(*doc, "elapsed") == 1.5);
  check("playback duration present", doc && json::getNumber(*doc, "duration") == 4.0);
  // A playback update alone already produces the complete document: the cursor, live, snippet and
  // session fields are there with their defaults, so a reader need not handle half a file.
  check("cursor field present (default idle)", json::getString(sub(doc, "cursor"), "kind") == "idle");
  check("cursor chunkIndex present", json::getInteger(sub(doc, "cursor"), "chunkIndex") == 2);
  check("cursor totalChunks present", json::getInteger(sub(doc, "cursor"), "totalChunks") == 5);
  check("live slice present", doc && json::getObject(*doc, "live") != nullptr);
  check("synthesizing field present (default false)", doc && json::getBool(*doc, "synthesizing") == false);
  check("snippet field present", doc && json::getString(*doc, "snippet").has_value());
  check("sessionId field present", doc && json::getString(*doc, "sessionId").has_value());
  check("newLiveCount field present", integer(doc, "newLiveCount") == 0);
  const long long rev1 = integer(doc, "rev");
  check("rev present and >= 1", rev1 >= 1);
  check("lock path is <file>.lock", StateLock::lockPath(path) == path + ".lock");
  check("lock released after write", !fs::exists(path + ".lock", ec));

  // The two positions differ on purpose: the history cursor stands at 3 of 9, the live slice at 9
  // of 9. A mix-up between them would show in the messageIndex checks.
  w.updateCursor("sess-abc", Cursor::history(3, 9), 2, 9, 9);
  w.flush();
  doc = readObj(path);
  check("live messageIndex merged", json::getInteger(sub(doc, "live"), "messageIndex") == 9);
  check("live totalMessages merged", json::getInteger(sub(doc, "live"), "totalMessages") == 9);
  // A cursor update replaces only its own part. State and message id come from the playback update
  // before it and must still be there.
  check("playback slice survives cursor write",
        doc && json::getString(*doc, "state") == "playing" && json::getString(*doc, "messageId") == "m1");
  check("cursor sessionId merged", doc && json::getString(*doc, "sessionId") == "sess-abc");
  check("cursor kind history", json::getString(sub(doc, "cursor"), "kind") == "history");
  check("cursor messageIndex", json::getInteger(sub(doc, "cursor"), "messageIndex") == 3);
  check("cursor totalKnown", json::getInteger(sub(doc, "cursor"), "totalKnown") == 9);
  check("newLiveCount merged", integer(doc, "newLiveCount") == 2);
  const long long rev2 = integer(doc, "rev");
  // Only the growth of the revision is required, not a step of exactly one.
  check("rev monotonic after cursor write", rev2 > rev1);

  // The opposite direction: now playback is written, and the cursor and session id from the
  // previous update must survive.
  w.updatePlayback("paused", "m1", 2.0, 4.0, 0, 0, false);
  w.flush();
  doc = readObj(path);
  check("cursor slice survives playback write",
        json::getString(sub(doc, "cursor"), "kind") == "history" && doc &&
            json::getString(*doc, "sessionId") == "sess-abc");
  check("rev monotonic after second playback write", integer(doc, "rev") > rev2);

  // Non-zero times go in on purpose, so that the zeros in the file can only come from the idle
  // rule.
  w.updatePlayback("idle", "", 99.0, 99.0, 0, 0, false);
  w.flush();
  doc = readObj(path);
  check("idle zeroes elapsed", doc && json::getNumber(*doc, "elapsed") == 0.0);
  check("idle zeroes duration", doc && json::getNumber(*doc, "duration") == 0.0);

  // A separate writer with its own file and revision, so the updates above do not count here. The
  // revision moves only when something is written, which makes it the measure for skipped updates.
  NowPlayingSnapshotWriter d(NowPlayingSnapshotWriter::makeWriteQueue(), dir + "/dedup-now-playing.json");
  d.updatePlayback("playing", "m1", 0.1, 30.0, 0, 0, false);
  d.flush();
  const auto r0 = d.rev();
  check("dedup: first push writes (rev >= 1)", r0 >= 1);
  d.updatePlayback("playing", "m1", 0.42, 30.0, 0, 0, false);
  d.flush();
  check("dedup: sub-second tick is skipped (rev unchanged)", d.rev() == r0);
  // The position goes back from 0.42 to 0.3 but stays within the same whole second as the written
  // 0.1, so it is skipped as well. At 1.05 the second changes from 0 to 1 and the update is
  // written.
  d.updatePlayback("playing", "m1", 0.3, 30.0, 0, 0, false);
  d.flush();
  check("dedup: second sub-second tick still skipped", d.rev() == r0);
  d.updatePlayback("playing", "m1", 1.05, 30.0, 0, 0, false);
  d.flush();
  auto last = d.rev();
  check("dedup: crossing a whole second writes (rev bumps)", last > r0);
  // The elapsed time is the same 1.05 as in the last write, so the change of state alone must be
  // the reason for writing.
  d.updatePlayback("paused", "m1", 1.05, 30.0, 0, 0, false);
  d.flush();
  check("dedup: state transition writes even at same elapsed", d.rev() > last);
  // Taken again after the pause was written. Compared with the older value, the next check would
  // pass on that write and say nothing about the message id.
  last = d.rev();
  d.updatePlayback("paused", "m2", 1.05, 30.0, 0, 0, false);
  d.flush();
  check("dedup: messageId change writes", d.rev() > last);

  {
    const app::ServiceQueues queues;  // this run's own, ended with it
    auto coordinator =
        app::composeCoordinator("/tmp/tts-np-cursor-selftest.sock", app::composeCoordinatorParts(queues));
    const std::string qpath = dir + "/coord-now-playing.json";
    auto q = std::make_shared<NowPlayingSnapshotWriter>(NowPlayingSnapshotWriter::makeWriteQueue(), qpath);
    // The audio queue gets a writer with a file of its own, apart from the coordinator's. Playback
    // goes to the one and the cursor to the other, and the cursor update must not disturb what the
    // queue's writer has put in its file.
    coordinator->queue()->setSnapshotWriter(q);
    q->updatePlayback("playing", "live-1", 0.5, 2.0, 0, 0, false);
    coordinator->nowPlayingSnapshot()->updateCursor("follow-1", Cursor::live(), 0, 0, 0);
    q->flush();
    auto coordDoc = readObj(qpath);
    if (!coordDoc) {
      check("coord queue writer wrote file", false);
    } else {
      check("coord queue writer carries playback", json::getString(*coordDoc, "state") == "playing" &&
                                                       json::getString(*coordDoc, "messageId") == "live-1");
    }
    coordinator->applyHistoryState(MessageHistoryQueueState{Cursor::history(1, 4), 1});
    coordinator->nowPlayingSnapshot()->flush();
    check("applyHistoryState bumps coord writer rev", coordinator->nowPlayingSnapshot()->rev() >= 1);
  }

  fs::remove_all(dir, ec);
  writeStderrLine(summaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [attach-prev]

namespace {

// One Claude Code assistant record; the values go in as they are.
std::string line(const std::string& uuid, const std::string& text) {
  // The message id gets the prefix "m-" so that it differs from the record's uuid; the checks on
  // "u-1" and "u-2" thus show which of the two the readers report. Nothing is escaped, so a text
  // with a quote or a backslash would break the JSON.
  return R"({"type":"assistant","uuid":")" + uuid + R"(","timestamp":"2026-06-06T10:00:00.000Z","message":{"id":"m-)" +
         uuid + R"(","content":[{"type":"text","text":")" + text + R"("}]}})";
}

// Each call makes a new file under a unique name; the caller removes it when its block ends.
std::string tempTranscript(const std::string& prefix, const std::string& content) {
  const std::string path = platform::tempDir() + prefix + ids::uuid() + ".jsonl";
  files::writeAtomically(path, content);
  return path;
}

}  // namespace

int runAttachNarratePrevSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[attach-prev]";
  auto check = Recorder::attachPrev(c);
  std::error_code ec;
  const std::string P = "This is the previous assistant message, long enough to clear the pump's 10-character gate.";

  {
    // The transcript is empty, so the only message that can reach the queue is the one handed to
    // prime.
    const std::string path = tempTranscript("ttsAttachPrevPrime-", "");
    int synthCalls = 0;
    std::vector<AudioChunk> enqueued;
    NativeNarration::SessionParts parts;
    parts.readPool = transcripts::SessionTailer::makeReadPool();
    parts.sessionId = "prev-sess";
    parts.reader = transcripts::LiveTailReaderRegistry::reader("claude-code");
    parts.startOffset = transcripts::TailOffset::byte(0);
    parts.pathProvider = [path] { return path; };
    // Takes the place of the voice: it counts the call and reports the whole text as one piece
    // with a made-up file path. No audio is written, and the count shows whether a repeated prime
    // got as far as synthesis.
    parts.synth = [&synthCalls](const std::string& text, const std::string&, const std::string& messageId,
                                const NarrationPump::PieceCallback& onPiece) {
      ++synthCalls;
      onPiece(text, platform::tempDir() + "attach-prev-" + messageId + "-" + ids::uuid().substr(0, 6) + ".wav");
    };
    parts.recordLive = [](const AudioChunk&) {};
    parts.enqueue = [&enqueued](const AudioChunk& chunk) { enqueued.push_back(chunk); };
    parts.offsetPersist = [](const std::string&, const transcripts::TailOffset&) {};
    parts.settings = [] { return NarrationPump::Switches{false, false}; };
    // Keeps the callbacks off the main queue, which nothing runs here, so the checks can read the
    // results as soon as prime returns.
    parts.dispatchToMain = false;
    auto session = NativeNarration::makeSession(std::move(parts));
    session->prime("u-prev", P);
    check("prime synthesizes + enqueues the seeded message", enqueued.size() == 1,
          "got " + std::to_string(enqueued.size()));
    check("prime enqueues with the seeded id", !enqueued.empty() && enqueued[0].messageId == "u-prev");
    check("prime carries the message text to the chunk", !enqueued.empty() && enqueued[0].text == P);
    // The same id a second time must be stopped before synthesis: one chunk and one synthesis call
    // remain in total.
    session->prime("u-prev", P);
    check("re-prime of same id is deduped (no second enqueue)", enqueued.size() == 1);
    check("re-prime does not re-synthesize", synthCalls == 1);
    session->stop();
    fs::remove(path, ec);
  }

  {
    // Records are in file order, so the newest is the last line. Both texts are long enough to be
    // narrated, which leaves the order as the only ground for choosing u-2.
    const std::string second = "Second reply, the newest one, also plenty long for the gate.";
    const std::string path = tempTranscript(
        "ttsAttachPrevSeed-", line("u-1", "First reply, the older one, plenty long for the gate.") + "\n" +
                                  line("u-2", second) + "\n");
    auto seed = SessionRules::previousMessageToSeed(path, "claude-code");
    check("seed selects the NEWEST assistant message", seed && seed->messageId == "u-2",
          seed ? "got " + seed->messageId : "got nil");
    check("seed carries the newest message text", seed && seed->text == second);

    std::vector<std::string> delivered;
    // Reads the same file forwards from byte 0 through the live reader, to compare its ids with
    // the one that the backward search picked.
    auto tailer = transcripts::SessionTailer::make(
        transcripts::SessionTailer::makeReadPool(), transcripts::LiveTailReaderRegistry::reader("claude-code"),
        "parity-sess", transcripts::TailOffset::byte(0),
        [path] { return path; },
        [&delivered](const std::string&, const transcripts::HistoryMessage& m) { delivered.push_back(m.messageId); });
    tailer->start();
    // One explicit tick takes in the whole file, so both messages are there without waiting for a
    // timer.
    tailer->tickNow();
    tailer->stop();
    std::string list;
    for (const auto& id : delivered) list += (list.empty() ? "" : ", ") + id;
    check("live tail delivered both messages", delivered == std::vector<std::string>{"u-1", "u-2"}, "got " + list);
    // Empty strings stand in for missing results so that nothing absent is dereferenced; the
    // checks above have already failed in that case.
    const std::string seedId = seed ? seed->messageId : "";
    const std::string lastId = delivered.empty() ? "" : delivered.back();
    // The two readers must name the newest message alike. The seeded message is recognised by its
    // id when the live tail meets it again, and a different id would have it read out twice.
    check("seed id == live reader's id for the newest line (dedupe parity)", seedId == lastId);
    // The file is the one that gave a seed above; only the source has changed, so the missing
    // backward reader is what makes the result empty.
    check("no-backward-reader source seeds nothing", !SessionRules::previousMessageToSeed(path, "opencode"));
    fs::remove(path, ec);
  }

  {
    const std::string path = tempTranscript("ttsAttachPrevEmpty-", "");
    check("empty session seeds nothing", !SessionRules::previousMessageToSeed(path, "claude-code"));
    fs::remove(path, ec);
  }
  {
    // The text "hi" has 2 characters, below the 10 that narration asks for, so the message is
    // found but not seeded.
    const std::string path = tempTranscript("ttsAttachPrevShort-", line("u-short", "hi") + "\n");
    check("sub-10-char newest message is not seeded", !SessionRules::previousMessageToSeed(path, "claude-code"));
    fs::remove(path, ec);
  }

  writeStderrLine(summaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// [remote-scrub]

int runRemoteScrubSelfTest(const std::string&) {
  Counts c;
  const std::string tag = "[remote-scrub]";
  auto check = Recorder::verdict(c, tag, Recorder::Detail::ParenOnFail);
  const app::ServiceQueues queues;  // this run's own, ended with it
  auto coordinator =
      app::composeCoordinator("/tmp/tts-remote-scrub-selftest.sock", app::composeCoordinatorParts(queues));
  auto history = coordinator->messageHistoryQueue();
  const std::string folder = history_fixtures::freshDir("rs-live-", true);
  // Recorded from oldest to newest. Scrub positions count the other way: 0 is live, and 4 is the
  // oldest that can be reached with these five messages.
  for (const char* id : {"m1", "m2", "m3", "m4", "m5"})
    history->recordLive(history_fixtures::makeLiveChunk(id, folder, "c of ", "s1"));
  // Answers with fixed values in place of examining the chunk's audio file, so the result does not
  // depend on real audio.
  history->audioProbe = [] { return AudioProbe{2.0, 1, 1}; };

  // Puts the state's own total into the expected cursor, so only the kind and the index decide. A
  // live or idle cursor does not match.
  auto cursorIs = [&](std::int64_t index) { return history->state().cursor == HistoryCursor::history(index, history->state().cursor.totalKnown); };
  auto detail = [&] {
    const auto& cursor = history->state().cursor;
    return "cursor=" + std::to_string(cursor.isHistory() ? cursor.messageIndex : 0);
  };
  // Each scrub starts where the one before ended: to 3, then two places towards live, then to live
  // itself, then from live straight to the oldest. The position must be reached in one call,
  // however many messages lie between.
  coordinator->handleScrub(3);
  check("scrub-to-3 lands on 3 (not stalled by >1.5s elapsed)", cursorIs(3), detail());
  coordinator->handleScrub(1);
  check("scrub-forward-to-1 lands on 1", cursorIs(1), detail());
  coordinator->handleScrub(0);
  check("scrub-to-live lands on .live", history->state().cursor.kind == HistoryCursor::Kind::live);
  coordinator->handleScrub(4);
  check("scrub-to-oldest reaches index 4", cursorIs(4), detail());

  std::error_code ec;
  fs::remove_all(folder, ec);
  writeStderrLine(allPassedSummaryLine(tag, c));
  return exitStatus(c);
}

// ---------------------------------------------------------------------------
// The working-folder probe: one mapped line out per line in.

int runSanitizeCwdProbe(const std::string&) {
  std::string line;
  // The line feed is already removed by getline, and a last line without one is still handled.
  while (std::getline(std::cin, line)) {
    // A line ends with its line feed, or with a carriage return and one.
    if (line.ends_with('\r')) line.pop_back();
    // The line feed is added before writing, so each input line, an empty one included, gives
    // exactly one output line and the two streams can be matched by position.
    const std::string out = SessionRules::sanitizeCwd(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  // Pushes out what is still buffered before the result is returned.
  std::fflush(stdout);
  return 0;
}

}  // namespace murla::selftest
