// Switch entry points for the status menu, its session rows and chips, the
// diagnostics runner and the search panel's keyboard focus.
#include "core/check_recorder.h"
#include "core/clock.h"
#include "core/service_state.h"
#include "core/text.h"
#include "menubar/menu_bar_controller.h"
#include "menubar/model/session_rows.h"
#include "menubar/search_panel.h"
#include "platform/dispatch.h"
#include "transcripts/harness_theme.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

namespace murla::selftest {

namespace {

using menubar::MenuBarController;

// Plain, case-sensitive substring search. An empty part counts as found.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
std::string str(const QString& s) { return s.toStdString(); }

// The separator goes in front of each item but the first, so no trailing comma needs removing, and
// an empty list prints as "[]".
std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

// One recorded onAttach call. The fields stand in the order of the callback's parameters because
// the recorder fills them by position, and they share one type so that a single helper can compare
// whichever field it is given.
struct AttachCall {
  std::string id, cwd, transcript, source, branch, title;
};

}  // namespace

// ---------------------------------------------------------------------------
// [menubar]: the status menu built off screen, fed fixed session lists.

int runMenubarSelfTest(const std::string&) {
  // Checks record their verdicts here and do not stop the run, so later steps must cope with the
  // results of a failed earlier one. finish() turns the tally into the return value.
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::ParenOnFail);
  // Read once, so that the ages of the fixture rows and the relativeTime table are measured from
  // the same instant.
  const double now = static_cast<double>(clock::nowMillis());

  // This session has a branch and the next has none, so the pair covers both forms of a stop row.
  // The fourth field is the branch and the fifth the title.
  const ports::AttachedSession a{"11111111-1111-1111-1111-111111111111", "/Users/devuser/src/me/foo", "claude-code",
                                 "welcome-tour", ""};
  const ports::AttachedSession b{"22222222-2222-2222-2222-222222222222", "/Users/devuser/src/me/bar", "claude-code", "", ""};
  // Builds a discovered row from an age instead of a timestamp: the stored time is now - ageMs, so
  // an age of 180000 becomes a moment three minutes ago. The source is the same for every row
  // built here.
  auto discovered = [now](std::string id, std::string cwd, std::string lastText, std::string transcript,
                          double ageMs, bool active, std::string title, std::string branch) {
    return ports::DiscoveredRow{std::move(id), std::move(cwd), std::move(lastText), "claude-code",
                                std::move(transcript), now - ageMs, active, std::move(title), std::move(branch)};
  };
  // Has both a snippet and a title, so the checks can tell which one the menu prefers. It is
  // active and 180000 ms (3 minutes) old.
  const auto d = discovered("33333333-3333-3333-3333-333333333333", "/Users/devuser/src/me/baz", "live snippet",
                            "/tmp/baz.jsonl", 180000, true, "Fix the spectrum backdrop", "feat/spectrum");
  // The opposite case to the row above: inactive, 7200000 ms (2 hours) old, with no title and no
  // branch, so its snippet has to serve as the label.
  const auto r = discovered("44444444-4444-4444-4444-444444444444", "/Users/devuser/src/me/qux", "recent snippet",
                            "/tmp/qux.jsonl", 7200000, false, "", "");
  // This row and the next share the folder "tts" but differ in id, branch and snippet. The shared
  // folder is what makes their attach rows collide.
  const auto c1 = discovered("55555555-5555-5555-5555-555555555555", "/Users/devuser/src/me/tts",
                             "working on captions", "/tmp/c1.jsonl", 60000, true, "", "main");
  const auto c2 = discovered("66666666-6666-6666-6666-666666666666", "/Users/devuser/src/me/tts", "working on menus",
                             "/tmp/c2.jsonl", 120000, true, "", "feat/menus");

  // One controller serves the whole suite, so each step starts from the menu as the previous step
  // left it. The order of the blocks below matters.
  MenuBarController menu;
  std::vector<std::string> detached;
  std::vector<AttachCall> attached;
  // Both callbacks write into local vectors by reference, so a fired row can be checked by what it
  // reported rather than by any real detach or attach.
  menu.actions().onDetach = [&](const std::string& id) { detached.push_back(id); };
  menu.actions().onAttach = [&](const std::string& id, const std::string& cwd, const std::string& transcript,
                                const std::string& source, const std::string& branch, const std::string& title) {
    attached.push_back({id, cwd, transcript, source, branch, title});
  };
  // The state is read, not built, so its flags are not known here. Checks that depend on a flag
  // set it on a copy first: paused below, then muted and captions.
  const ServiceState base = ServiceState::read();
  // Packs positional arguments into a MenuReflection. The lists are taken by value and moved on,
  // so the fixtures can be passed again in later calls. The last field stays false throughout the
  // suite.
  auto reflect = [&](ServiceState state, bool playing, std::optional<std::string> snippet,
                     std::vector<ports::AttachedSession> sessions, std::vector<ports::DiscoveredRow> disc,
                     std::vector<ports::DiscoveredRow> recent) {
    menu.reflect(ports::MenuReflection{state, playing, std::move(snippet), std::move(sessions), std::move(disc),
                                       std::move(recent), false});
  };
  ServiceState unpaused = base;
  unpaused.paused = false;

  // Two reflections in a row: the second replaces the first, and the checks that follow see the
  // idle, unpaused state.
  reflect(base, false, std::nullopt, {a, b}, {d}, {r});
  reflect(unpaused, false, std::nullopt, {a, b}, {d}, {r});
  // Idle here means that nothing is playing and there is no snippet.
  check("idle disables play/pause", !menu.playPauseItem()->isEnabled());
  check("idle play/pause reads 'Play'", menu.playPauseItem()->text() == "Play", "got " + str(menu.playPauseItem()->text()));
  check("mute uses NSMenuItem.state, fixed title", menu.muteItem()->text() == "Mute", "got " + str(menu.muteItem()->text()));
  check("captions uses NSMenuItem.state, fixed title", menu.captionsItem()->text() == "Captions",
        "got " + str(menu.captionsItem()->text()));
  {
    // Once one item has a shortcut, the flag stays false for the rest of the loop, so the five
    // items share a single verdict.
    bool none = true;
    for (QAction* item : {menu.playPauseItem(), menu.skipItem(), menu.stopItem(), menu.muteItem(), menu.captionsItem()})
      none = none && item->shortcut().isEmpty();
    check("transport items carry no key equivalent", none);
  }

  // Copied from the unpaused state, so the 'Pause' title has to come from playing with paused off.
  // Mute and captions are switched on together to test both check marks in one reflection.
  ServiceState loud = unpaused;
  loud.muted = true;
  loud.captions = true;
  reflect(loud, true, std::string("hi"), {a, b}, {d}, {r});
  check("playing enables play/pause + reads 'Pause'",
        menu.playPauseItem()->isEnabled() && menu.playPauseItem()->text() == "Pause",
        "got " + str(menu.playPauseItem()->text()));
  check("muted reflects as .on state", menu.muteItem()->isChecked());
  check("captions-on reflects as .on state", menu.captionsItem()->isChecked());
  // The speed comes from the state that was read, so the expected text is computed with
  // formatSpeed. The two checks after this one pin the format itself with literal values.
  check("speed value readout formats", str(menu.speedValueLabel().text) == MenuBarController::formatSpeed(loud.speed),
        "got " + str(menu.speedValueLabel().text));
  // A whole multiplier loses its decimal part (2.0 gives "2x"), while 1.5 keeps it and gives
  // "1.5x".
  check("formatSpeed drops .0 on whole multipliers", MenuBarController::formatSpeed(2.0) == "2x",
        "got " + MenuBarController::formatSpeed(2.0));
  check("formatSpeed keeps one decimal", MenuBarController::formatSpeed(1.5) == "1.5x",
        "got " + MenuBarController::formatSpeed(1.5));

  // Back to the idle state with two sessions. The parent titles must change on reflect alone,
  // before either submenu has been filled.
  reflect(base, false, std::nullopt, {a, b}, {d}, {r});
  check("parent label has count", menu.sessionsParent()->text() == "Narrating: 2",
        "got " + str(menu.sessionsParent()->text()));
  check("attach parent stays plain when candidates exist", menu.attachParent()->text() == "Attach session\u2026",
        "got " + str(menu.attachParent()->text()));
  {
    // The sessions submenu is filled lazily. Two sessions have been reflected by now, yet its
    // first item must still be the placeholder. The empty test comes first because front() needs
    // at least one item.
    const auto items = menu.sessionsMenu()->actions();
    const std::string first = items.isEmpty() ? "<nil>" : str(items.front()->text());
    check("sessionsMenu not pre-populated by reflect", first == "Nothing being narrated", "first item title=" + first);
  }

  // Builds the rows from the lists of the latest reflection, so it has to come after reflect.
  menu.populateSessionsMenu();
  {
    const auto items = menu.sessionsMenu()->actions();
    // Expected order: the two stop rows at 0 and 1, the separator at 2 and the stop-all row at 3,
    // four items in total.
    check("sessionsMenu has 2 stop rows + 1 separator + 1 stop-all", items.size() == 4,
          "count=" + std::to_string(items.size()));
    // A wrong count has been recorded but has not ended the run, so each index is guarded. A
    // missing row becomes an empty string.
    const std::string row1 = items.size() > 0 ? str(items[0]->text()) : "";
    const std::string row2 = items.size() > 1 ? str(items[1]->text()) : "";
    check("first stop row shows the cwd basename", has(row1, "foo"), "got " + row1);
    check("first stop row shows its branch", has(row1, "\u2387 welcome-tour"), "got " + row1);
    // Finding "11111111" alone would also accept the full id. Requiring that "11111111-1111" is
    // absent proves that the title stops after eight characters.
    check("first stop row shows the 8-char short id", has(row1, "11111111") && !has(row1, "11111111-1111"),
          "got " + row1);
    check("second stop row shows folder + short id", has(row2, "bar") && has(row2, "22222222"), "got " + row2);
    check("branchless stop row has no branch glyph", !has(row2, "\u2387"), "got " + row2);
    const std::string tip = items.size() > 0 ? str(items[0]->toolTip()) : "";
    // The full id and the full path belong in the tooltip, since the title has room for just the
    // short id and the folder name.
    check("stop row tooltip carries Detach + full id + cwd",
          has(tip, "Detach 11111111-1111-1111-1111-111111111111") && has(tip, "/Users/devuser/src/me/foo"),
          "got " + tip);
    check("stop rows keep the stop.circle image", items.size() > 0 && !items[0]->icon().isNull());
    check("stop-all row appears when >1 session",
          items.size() > 3 && items[3]->text() == "Stop narrating all sessions",
          items.size() > 3 ? "got " + str(items[3]->text()) : "missing");
  }
  // Takes shared ownership of the first stop row, so the action can outlive its place in the menu.
  // It belongs to session a, the first in the reflected list.
  std::shared_ptr<QAction> held = menu.sessionRows().empty() ? nullptr : menu.sessionRows().front();
  // Fires the held row and reports whether exactly one detach for session a came out. The list is
  // cleared first so that earlier clicks cannot count. With no row or no target nothing fires, and
  // the comparison with the one-item list fails.
  auto fireHeld = [&] {
    detached.clear();
    if (auto* target = held ? MenuBarController::targetOf(held.get()) : nullptr) target->fire();
    return detached == std::vector<std::string>{a.id};
  };
  check("click on Stop dispatches onDetach", fireHeld(), "got " + joined(detached));
  // A reflection can arrive between building a row and clicking it. It must not disturb rows
  // already built, so the same held action is fired again.
  reflect(base, false, std::nullopt, {a, b}, {d}, {r});
  check("click survives a second reflect (lazy populate)", fireHeld(), "got " + joined(detached));
  {
    // The submenu emptied and rebuilt: only the held row keeps its target.
    QPointer<QObject> target(held ? MenuBarController::targetOf(held.get()) : nullptr);
    // Emptying and refilling the submenu replaces its rows while the old one is still held here.
    // The QPointer above turns null by itself if the target is destroyed, so a lost target shows
    // up as a failed check instead of a dangling pointer.
    menu.sessionsMenu()->clear();
    menu.populateSessionsMenu();
    check("representedObject keeps target alive after item leaves menu", !target.isNull(),
          "stolen target deallocated");
    // Looks the target up again through the held action, so both the link from action to target
    // and the dispatch must have survived the rebuild.
    check("stale-but-strongly-retained target still fires onDetach", fireHeld(), "got " + joined(detached));
  }
  detached.clear();

  // The attach submenu.
  auto rowFor = [&](const std::string& fragment) -> QAction* {
    // Rows are found by tooltip because it holds the full session id, while a title has at most
    // the short one. The first match wins, and no match gives a null pointer.
    for (QAction* item : menu.attachMenu()->actions())
      if (has(str(item->toolTip()), fragment)) return item;
    return nullptr;
  };
  // A row that was not found gives an empty title, so the checks that look for text in it fail
  // instead of dereferencing null.
  auto rowTitle = [&](const std::string& fragment) {
    QAction* item = rowFor(fragment);
    return item ? str(item->text()) : std::string();
  };
  // With no attached sessions nothing is filtered out, so both the discovered and the recent row
  // must reach the submenu.
  reflect(base, false, std::nullopt, {}, {d}, {r});
  menu.populateAttachMenu();
  {
    const auto items = menu.attachMenu()->actions();
    std::vector<std::string> titles;
    for (QAction* item : items) titles.push_back(str(item->text()));
    // One row comes from the discovered list and one from the recent list. A header or separator
    // would raise the count above two, and the checks below name which kind it was.
    check("attach submenu is one merged list (2 rows, no headers)", items.size() == 2,
          "count=" + std::to_string(items.size()) + " titles=" + joined(titles));
    check("attach submenu has NO LIVE header",
          std::none_of(titles.begin(), titles.end(), [](const std::string& t) { return has(t, "LIVE"); }),
          "titles=" + joined(titles));
    check("attach submenu has NO RECENT header",
          std::none_of(titles.begin(), titles.end(), [](const std::string& t) { return has(t, "RECENT"); }),
          "titles=" + joined(titles));
    check("attach submenu has no separators",
          std::none_of(items.begin(), items.end(), [](QAction* i) { return i->isSeparator(); }));
    const std::string firstTip = items.isEmpty() ? "" : str(items.front()->toolTip());
    // The active row is 3 minutes old and the recent one 2 hours, so newest-first puts the active
    // row on top.
    check("rows are sorted newest-first", has(firstTip, d.id), "first tooltip=" + firstTip);
  }
  const std::string dTitle = rowTitle(d.id);
  const std::string rTitle = rowTitle(r.id);
  // The dot follows the row's active flag, which is true for the first fixture and false for the
  // second.
  check("active row carries the green dot", has(dTitle, "\u25cf"), "title=" + dTitle);
  check("non-active row has no dot", !has(rTitle, "\u25cf"), "title=" + rTitle);
  // The stored time is now - 180000 ms, and 180000 / 60000 is 3, hence "3m". The recent row has
  // 7200000 / 3600000, hence "2h".
  check("active row shows ~3m relative time", has(dTitle, "3m"), "title=" + dTitle);
  check("recent row shows ~2h relative time", has(rTitle, "2h"), "title=" + rTitle);
  check("attach row prefers title over snippet", has(dTitle, "Fix the spectrum backdrop") && !has(dTitle, "live snippet"),
        "title=" + dTitle);
  check("attach row renders the branch segment", has(dTitle, "\u2387 feat/spectrum"), "title=" + dTitle);
  check("snippet is still the fallback when no title", has(rTitle, "recent snippet"), "title=" + rTitle);
  check("branchless attach row has no branch glyph", !has(rTitle, "\u2387"), "title=" + rTitle);
  // The folders baz and qux differ, so the titles can be told apart without an id. The colliding
  // case follows further down.
  check("unique rows carry no short-id suffix", !has(dTitle, "(33333333)") && !has(rTitle, "(44444444)"),
        "active=" + dTitle + " recent=" + rTitle);
  {
    QAction* row = rowFor(d.id);
    const std::string tip = row ? str(row->toolTip()) : "";
    check("tooltip carries branch + prompt detail", has(tip, "branch: feat/spectrum"), "got " + tip);
  }

  // The reference time is passed in as an argument below, so these results do not depend on how
  // long the suite has been running.
  const double t = now;
  // Each entry is a check name, a timestamp and the expected text. 300000 ms is 5 minutes,
  // 10800000 ms is 3 hours and 172800000 ms is 2 days. A timestamp of 0 stands for unknown and
  // must give an empty text, not an age counted from the epoch.
  const std::pair<const char*, std::pair<double, const char*>> ages[] = {
      {"relativeTime: under a minute reads now", {t - 10000, "now"}},
      {"relativeTime: minutes", {t - 300000, "5m"}},
      {"relativeTime: hours", {t - 10800000, "3h"}},
      {"relativeTime: days", {t - 172800000, "2d"}},
      {"relativeTime: unknown mtime is empty", {0, ""}},
  };
  for (const auto& [name, c0] : ages) {
    const std::string got = menubar::relativeTime(c0.first, t);
    check(name, got == c0.second, "got " + got);
  }

  {
    QAction* row = rowFor(d.id);
    check("row exists for discovered id", row != nullptr);
    // Fires the row's target directly, as was done for the stop rows. Clearing first leaves just
    // the calls made by this click.
    attached.clear();
    if (auto* target = row ? MenuBarController::targetOf(row) : nullptr) target->fire();
    // Takes a pointer to a member of AttachCall, so one helper serves all the checks below. The id
    // and the field must match in the same recorded call.
    auto matches = [&](auto field, const std::string& want) {
      return std::any_of(attached.begin(), attached.end(),
                         [&](const AttachCall& call) { return call.id == d.id && call.*field == want; });
    };
    std::string calls;
    for (const auto& call : attached) calls += "(" + call.id + ", " + call.cwd + ")";
    check("click on row dispatches onAttach with id+cwd", matches(&AttachCall::cwd, d.cwd), "got " + calls);
    check("onAttach carries transcript through", matches(&AttachCall::transcript, "/tmp/baz.jsonl"));
    check("onAttach carries source through", matches(&AttachCall::source, "claude-code"));
    check("onAttach carries branch through", matches(&AttachCall::branch, "feat/spectrum"));
    check("onAttach carries title through", matches(&AttachCall::title, "Fix the spectrum backdrop"));
  }

  // Two sessions in the folder "tts" plus one elsewhere. The suffix must appear on the two that
  // collide and not on the third, which shows that it is decided per row and not for the whole
  // list.
  reflect(base, false, std::nullopt, {}, {c1, c2}, {r});
  menu.populateAttachMenu();
  {
    const std::string one = rowTitle(c1.id);
    const std::string two = rowTitle(c2.id);
    const std::string rec = rowTitle(r.id);
    // The suffix is the first eight characters of the id in parentheses, here "(55555555)".
    check("colliding row A carries the short-id suffix", has(one, "(55555555)"), "title=" + one);
    check("colliding row B carries the short-id suffix", has(two, "(66666666)"), "title=" + two);
    check("non-colliding row in the same list stays suffix-free", !has(rec, "(44444444)"), "title=" + rec);
    // A default branch name gets no special treatment: "main" is shown like any other branch.
    check("branch renders even when it is main", has(one, "\u2387 main"), "title=" + one);
  }

  // The same id is reported as attached and as discovered. The attached entry must win, so that a
  // session already being narrated is not offered again.
  reflect(base, false, std::nullopt, {ports::AttachedSession{d.id, d.cwd, "claude-code", "", ""}}, {d}, {});
  menu.populateAttachMenu();
  check("attached id is filtered out of the attach submenu", rowFor(d.id) == nullptr,
        "found row that should have been deduped");

  // All three lists are empty, so both parent titles must switch to their "(none)" form.
  reflect(base, false, std::nullopt, {}, {}, {});
  check("parent label says (none) when no sessions", menu.sessionsParent()->text() == "Narrating: (none)",
        "got " + str(menu.sessionsParent()->text()));
  // This title has two spaces before "(none)", unlike the sessions title with one. The comparison
  // is exact, so the spacing counts.
  check("attach parent says (none) when nothing to attach",
        menu.attachParent()->text() == "Attach session\u2026  (none)", "got " + str(menu.attachParent()->text()));
  // reflect leaves the submenus alone, so both are refilled by hand. Without this the rows of the
  // previous step would still be there instead of the placeholders.
  menu.populateSessionsMenu();
  menu.populateAttachMenu();
  auto firstTitle = [](QMenu* m) { return m->actions().isEmpty() ? std::string() : str(m->actions().front()->text()); };
  check("empty sessionsMenu shows the placeholder", firstTitle(menu.sessionsMenu()) == "Nothing being narrated");
  check("empty attachMenu shows the placeholder", firstTitle(menu.attachMenu()) == "No sessions detected");
  // The suite calls the populate methods itself. These two checks ask whether the controller also
  // refills each submenu when it opens, which the lazy filling depends on.
  check("sessionsMenu has a delegate", MenuBarController::refillsOnOpen(menu.sessionsMenu()));
  check("attachMenu has a delegate", MenuBarController::refillsOnOpen(menu.attachMenu()));

  return finish("[menubar]", c);
}

// ---------------------------------------------------------------------------
// [export-diag-pipe]: the runner drains both pipes while the child writes.

int runExportDiagPipeSelfTest(const std::string&) {
  Counts c;
  // Every line carries its detail, a passing one too ("ok (got 0)").
  auto check = Recorder::verdict(c, "[export-diag-pipe]", Recorder::Detail::ParenAlways);
  // The fallback when none of the fixed paths has a usable node: env searches PATH for it.
  std::string program = "/usr/bin/env";
  for (const char* node : {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"}) {
    struct stat st {};
    // The regular-file test is needed because a directory can also pass X_OK. stat follows
    // symbolic links, so a linked node is accepted. The first match ends the search.
    if (::stat(node, &st) == 0 && S_ISREG(st.st_mode) && ::access(node, X_OK) == 0) {
      program = node;
      break;
    }
  }
  // The child writes 262144 bytes of 0x41 ('A') to stdout, and only when that write has completed
  // 32768 bytes of 0x42 ('B') to stderr, then exits. The first block exceeds the usual pipe
  // capacity, so a parent that waited for the exit before reading would leave the child stuck.
  const std::string script =
      "const a=Buffer.alloc(262144,0x41),b=Buffer.alloc(32768,0x42);"
      "process.stdout.write(a,()=>process.stderr.write(b,()=>process.exit(0)));";
  std::vector<std::string> args = {"-e", script};
  // env takes the program to run as its first argument, so the command becomes env node -e script.
  // If node is not on PATH, env itself still starts and exits with 127, which shows up in the exit
  // status check and not as a launch failure.
  if (program == "/usr/bin/env") args.insert(args.begin(), "node");

  platform::CaptureOptions options;
  options.timeout = 10.0;
  // A steady clock, so an adjustment of the system time during the run cannot distort the measured
  // duration.
  const auto started = std::chrono::steady_clock::now();
  const platform::CapturedRun run = MenuBarController::runCapturingOutput(program, args, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Without a child there is no output to judge, so this returns before any check and reports the
  // launch error instead.
  if (!run.launched()) {
    writeStderrLine("[export-diag-pipe selftest] spawn failed: " + run.launchError);
    return 1;
  }
  // A status says something about the script only if the child exited by itself, so death by
  // signal is ruled out first.
  check("exit status 0", !run.signalled && run.status == 0, "got " + std::to_string(run.status));
  // The exact size shows that the pipe was read to its end. A capture cut off at one full pipe
  // buffer would fall short.
  check("stdout byte count", run.output.size() == 262144, "expected 262144, got " + std::to_string(run.output.size()));
  check("stderr byte count", run.errors.size() == 32768, "expected 32768, got " + std::to_string(run.errors.size()));
  // These two say something only when they fail: "ok (found non-'A' bytes)"
  // would say the opposite of what was found.
  const bool allA = std::all_of(run.output.begin(), run.output.end(), [](char ch) { return ch == 'A'; });
  // all_of is also true for empty output. The byte counts above are what catch that case.
  check("stdout content all 'A'", allA, allA ? "" : "found non-'A' bytes");
  const bool allB = std::all_of(run.errors.begin(), run.errors.end(), [](char ch) { return ch == 'B'; });
  check("stderr content all 'B'", allB, allB ? "" : "found non-'B' bytes");
  char took[64];
  std::snprintf(took, sizeof took, "took %.2fs", seconds);
  check("returned within 10s", seconds < 10.0, took);
  // The summary is written here rather than through finish(). On success it reports 262144 + 32768
  // = 294912 bytes.
  if (c.failed == 0) {
    char line[96];
    std::snprintf(line, sizeof line, "[export-diag-pipe selftest] OK (%zu bytes captured in %.2fs)",
                  run.output.size() + run.errors.size(), seconds);
    writeStderrLine(line);
    return 0;
  }
  writeStderrLine("[export-diag-pipe selftest] " + std::to_string(c.failed) + " FAILURE(S)");
  return 1;
}

// ---------------------------------------------------------------------------
// [harness-registry] and [harness-badge]: the menu's chips come from the
// agent themes.

int runHarnessRegistrySelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::Spaced);
  const auto& all = HarnessTheme::all();
  // The expected set is kept here by hand, apart from the themes. A harness that becomes or stops
  // being experimental needs this list changed too.
  const std::set<std::string> experimental = {"cline", "opencode"};
  for (const HarnessTheme& theme : all) {
    const std::string label = theme.chipLabel();
    // Counts graphemes, not bytes, because the limit concerns what the user sees: a character of
    // several bytes still counts as one.
    const std::size_t n = text::graphemeCount(label);
    check(theme.id + " chipLabel non-empty", !label.empty());
    check(theme.id + " chipLabel <= 3 chars", n <= 3, "got " + label + " (" + std::to_string(n) + " chars)");
  }
  for (const HarnessTheme& theme : all) {
    check(theme.id + " displayName non-empty", !theme.displayName().empty());
    // An id repeated as the display name would put a bare slug in front of the user, so the two
    // must differ.
    check(theme.id + " displayName != id", theme.displayName() != theme.id, "got " + theme.displayName());
  }
  for (const HarnessTheme& theme : all) {
    // Compares both ways: a theme in the set must report itself experimental, and one outside it
    // must not.
    check(theme.id + " isExperimental matches registry", theme.isExperimental() == (experimental.count(theme.id) > 0),
          std::string("isExperimental=") + (theme.isExperimental() ? "true" : "false"));
  }
  const HarnessTheme& gemini = HarnessTheme::current("gemini");
  check("gemini harness displayName is 'Gemini CLI'", gemini.displayName() == "Gemini CLI",
        "got " + gemini.displayName());
  check("gemini harness label is not the bare slug", gemini.displayName() != "gemini");
  for (const HarnessTheme& t : all) {
    // The menu's chip is looked up by id and compared with the theme found by the same id, so both
    // lookups take part. The chip is optional, and the tests on it below come before each access.
    const auto chip = menubar::harnessChip(t.id);
    const HarnessTheme& theme = HarnessTheme::current(t.id);
    check(t.id + " menu chip label matches theme.chipLabel", chip && chip->label == theme.chipLabel(),
          "menu=" + (chip ? chip->label : std::string("nil")) + " theme=" + theme.chipLabel());
    check(t.id + " menu chip color matches theme.chipNSColor", chip && chip->colour == theme.chipColor());
  }
  return finish("[harness-registry]", c);
}

int runHarnessBadgeSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::failOnly(c, "", Recorder::Detail::Spaced);
  // Written out instead of taken from the theme registry, so a harness that disappears from the
  // registry fails here rather than going unchecked.
  const std::vector<std::string> sources = {"claude-code", "aider", "cline", "codex", "gemini", "opencode"};
  const std::string unknown = "totally-made-up-harness";
  for (const auto& s : sources) {
    const auto chip = menubar::harnessChip(s);
    check(s + " has chip", chip.has_value(), "no chip registered");
    // Without a chip there is no label to read. The missing chip has already been recorded as one
    // failure, so the loop moves on.
    if (!chip) continue;
    const std::size_t n = text::graphemeCount(chip->label);
    check(s + " label non-empty", !chip->label.empty());
    check(s + " label <= 4 chars", n <= 4, "label " + chip->label + " is " + std::to_string(n) + " chars");
  }
  check("unknown source returns nil chip", !menubar::harnessChip(unknown).has_value());
  {
    const std::string badge = menubar::harnessBadge(unknown, "fallback row");
    // An unknown source has no chip, but its row still needs a prefix. "fallback row" is 12 UTF-16
    // units long, so the badge must have at least 13. Which prefix it gets is left open.
    const std::size_t length = text::utf16Length(badge);
    check("unknown source still renders a badge", length > text::utf16Length("fallback row"),
          "badge length " + std::to_string(length) + " should include a chip prefix");
  }
  const std::string body = "/some/folder \u00b7 last text";
  for (const auto& s : sources) {
    const std::string badge = menubar::harnessBadge(s, body);
    const auto chip = menubar::harnessChip(s);
    const std::string label = chip ? chip->label : std::string();
    // The label is expected in square brackets. An absent chip becomes an empty label, which
    // avoids reading an empty optional.
    check(s + " badge contains chip label", has(badge, "[" + label + "]"), "badge=" + badge);
    check(s + " badge contains body", has(badge, body), "badge=" + badge);
  }
  return finish("[harness-badge]", c);
}

// ---------------------------------------------------------------------------
// [search-panel-key]: the panel takes the keyboard when shown and gives it
// back when hidden (the Linux form of a panel that can become key), and is a
// tool window (never the main window).

int runSearchPanelKeySelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::passFail(c, "[search-panel-key]");
  // A second window is needed to hold the focus first. Without it there would be nothing for the
  // panel to give the focus back to.
  QWidget before;
  before.setWindowTitle(QStringLiteral("before"));
  before.resize(200, 100);
  before.show();
  before.activateWindow();
  // Activation is settled by the window system through events, so the loop has to run before the
  // result can be seen. The wait is limited to two seconds in case activation does not come.
  platform::runMainLoopFor(2.0, [&] { return QApplication::activeWindow() == &before; });

  menubar::SearchPanelController panel;
  panel.open();
  const bool took = platform::runMainLoopFor(2.0, [&] { return QApplication::activeWindow() == panel.window(); });
  check("panel takes keyboard focus when shown", took);
  // An active window does not imply a focused field, so this is checked separately: typing should
  // go to the search field straight away.
  check("search field holds the focus", QApplication::focusWidget() == panel.field());
  panel.hide();
  const bool gaveBack = platform::runMainLoopFor(2.0, [&] { return QApplication::activeWindow() == &before; });
  // Both halves are needed: the first window is active again, and the panel is really hidden
  // rather than merely behind it.
  check("panel gives keyboard focus back when hidden", gaveBack && !panel.isVisible());

  // A tool window: never the application's main window, never in the task
  // bar.
  check("panel is a tool window, never a main one", panel.window()->windowType() == Qt::Tool);

  return finish("[search-panel-key]", c);
}

}  // namespace murla::selftest
