// The status menu and the search panel as widgets, on Qt's offscreen
// platform: every row reaches its callback, a reflection that changes
// nothing changes no row, hostile rows stay one line, the slider steps; the
// panel's debounce, stale answers, keys, copy shortcut, empty states, long
// queries, progress strip and focus mark.
#include "menubar/about_box.h"
#include "menubar/icons.h"
#include "menubar/menu_bar_controller.h"
#include "menubar/search_panel.h"
#include "platform/dispatch.h"
#include "search/searcher.h"
#include "tests/focus_walk.h"
#include "tests/pixel_probe.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QKeySequence>
#include <QSystemTrayIcon>
#include <QImage>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QScreen>
#include <QGuiApplication>
#include <QScrollBar>
#include <QStyleOptionMenuItem>
#include <QTest>

#include <dlfcn.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

using namespace murla;
using namespace murla::menubar;

namespace {

// Every action of `menu` and of its submenus.
void collect(QMenu* menu, std::vector<QAction*>& out) {
  for (QAction* a : menu->actions()) {
    out.push_back(a);
    if (a->menu()) collect(a->menu(), out);
  }
}

ports::MenuReflection reflection(int sessions) {
  ports::MenuReflection r;
  for (int i = 0; i < sessions; ++i) {
    r.sessions.push_back({"id-" + std::to_string(i), "/p/s" + std::to_string(i), "codex", "b", ""});
    ports::DiscoveredRow row;
    row.id = "d-" + std::to_string(i);
    row.cwd = "/p/d" + std::to_string(i);
    row.mtimeMs = 1000.0 * (i + 1);
    r.recent.push_back(row);
  }
  return r;
}

// The options the style draws a row of `menu` with (QMenu keeps the step
// that fills them protected).
class MenuRowOptions : public QMenu {
 public:
  static QStyleOptionMenuItem of(QMenu* menu, QAction* action) {
    QStyleOptionMenuItem option;
    static_cast<MenuRowOptions*>(menu)->initStyleOption(&option, action);
    return option;
  }
};

// Every PNG picture Qt decodes (the tray's glyphs were drawn into PNGs by the
// build) starts with this call, counted here by thread.
thread_local int pngReadsHere = 0;
std::atomic<int> pngReads{0};

}  // namespace

extern "C" void* png_create_read_struct(const char* version, void* error, void* errorFn, void* warnFn) {
  static const auto real =
      reinterpret_cast<void* (*)(const char*, void*, void*, void*)>(::dlsym(RTLD_NEXT, "png_create_read_struct"));
  ++pngReadsHere;
  pngReads.fetch_add(1);
  return real(version, error, errorFn, warnFn);
}

// The tray's marks come with a reply's first sound, a busy moment of the main
// thread: their glyphs are read on another thread ahead, and then showing any
// of the marks decodes no picture on the main thread.
TEST(MenuBarUi, TheTrayMarksGlyphsAreReadAheadOffTheMainThread) {
  std::thread ahead([] { prepareTrayIcon(); });
  ahead.join();
  EXPECT_GT(pngReads.load(), 0) << "nothing was read ahead";
  const int mainReadsBefore = pngReadsHere;
  for (auto narration : {NarrationMark::none, NarrationMark::muted, NarrationMark::synthesizing, NarrationMark::playing}) {
    for (auto dictation : {DictationMark::none, DictationMark::recording, DictationMark::transcribing}) {
      const QIcon icon = trayIcon(narration, dictation);
      EXPECT_FALSE(icon.pixmap(22, 22).isNull());
      EXPECT_FALSE(icon.pixmap(44, 44).isNull());
    }
  }
  EXPECT_EQ(pngReadsHere - mainReadsBefore, 0) << "the main thread decoded the tray's glyphs";
}

TEST(MenuBarUi, TheGlyphsArePaintedFromTheirPictures) {
  // Opaque pixels of an icon at `size`.
  const auto inked = [](const QIcon& icon, int size) {
    const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 128;
    return n;
  };
  const QIcon plain = trayIcon(NarrationMark::none, DictationMark::none);
  const QIcon playing = trayIcon(NarrationMark::playing, DictationMark::none);
  EXPECT_GT(inked(plain, 22), 20);
  EXPECT_NE(playing.pixmap(22, 22).toImage(), plain.pixmap(22, 22).toImage()) << "the mark is drawn on top";
  EXPECT_GT(inked(glyphIcon(QStringLiteral("play")), 16), 10);
  EXPECT_TRUE(glyphIcon(QStringLiteral("no-such-glyph")).isNull());
}

// A left click on the tray icon opens the menu, as on most Linux panels;
// the right button's menu is the panel's own business.
TEST(MenuBarUi, ALeftClickOnTheIconOpensTheMenu) {
  MenuBarController menu;
  menu.trayActivated(QSystemTrayIcon::Context);
  EXPECT_FALSE(menu.menu()->isVisible());
  menu.trayActivated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(menu.menu()->isVisible());
  menu.trayActivated(QSystemTrayIcon::Trigger);  // open already: left as it is
  EXPECT_TRUE(menu.menu()->isVisible());
  menu.menu()->hide();
}

// The search row's shortcut names the logo key as Linux desktops do.
TEST(MenuBarUi, TheSearchShortcutReadsSuperShiftF) {
  MenuBarController menu;
  QAction* search = menu.row(RowId::search);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->shortcut().toString(QKeySequence::NativeText), "Super+Shift+F");
}

TEST(MenuBarUi, EveryRowReachesItsCallback) {
  MenuBarController menu;
  std::vector<std::string> calls;
  auto note = [&](const char* name) { return [&calls, name] { calls.push_back(name); }; };
  ports::MenuActions& a = menu.actions();
  a.onPlayPause = note("playPause");
  a.onSkip = note("skip");
  a.onStop = note("stop");
  a.onToggleMute = note("mute");
  a.onToggleCaptions = note("captions");
  a.onShowWindow = note("showWindow");
  a.onQuit = note("quit");
  a.onToggleStartAtLogin = note("startAtLogin");
  a.onSearch = note("search");
  a.onDictationDownloadModel = note("downloadModel");
  a.onDictationFinishSetup = note("finishSetup");
  a.onDictationTestMic = note("testMic");
  a.onDictationOpenHotkey = note("dictationHotkey");
  a.onDictationFixConflict = note("fixConflict");
  a.onDictationToggleDuck = note("duck");
  a.onDictationToggleVoiceCommands = note("voiceCommands");
  a.onSpeakOpenHotkey = note("speakHotkey");
  a.onConnectClaudeCode = note("connect");
  a.onShowWelcome = note("welcome");
  a.onUseInTerminal = note("useInTerminal");
  a.onPairIPhone = note("pair");
  a.onCheckForUpdates = note("updates");
  a.onOpenSettings = note("settings");
  a.onAbout = note("about");
  const std::map<RowId, std::string> expected = {
      {RowId::playPause, "playPause"}, {RowId::skip, "skip"}, {RowId::stop, "stop"}, {RowId::mute, "mute"},
      {RowId::captions, "captions"}, {RowId::showCaptions, "showWindow"}, {RowId::search, "search"},
      {RowId::startAtLogin, "startAtLogin"}, {RowId::welcome, "welcome"}, {RowId::connectClaudeCode, "connect"},
      {RowId::useInTerminal, "useInTerminal"}, {RowId::pairIPhone, "pair"}, {RowId::checkForUpdates, "updates"},
      {RowId::settings, "settings"}, {RowId::about, "about"}, {RowId::quit, "quit"},
      {RowId::dictationDownloadModel, "downloadModel"}, {RowId::dictationFinishSetup, "finishSetup"},
      {RowId::dictationSetHotkey, "dictationHotkey"}, {RowId::dictationFixConflict, "fixConflict"},
      {RowId::dictationTestMic, "testMic"}, {RowId::dictationDuck, "duck"},
      {RowId::dictationVoiceCommands, "voiceCommands"}, {RowId::speakHotkey, "speakHotkey"}};
  for (const auto& [id, name] : expected) {
    calls.clear();
    QAction* row = menu.row(id);
    ASSERT_NE(row, nullptr) << name;
    row->trigger();
    EXPECT_EQ(calls, std::vector<std::string>{name});
  }
  // Rows that only show something run nothing.
  for (RowId id : {RowId::header, RowId::dictationStatus, RowId::dictationHotkey, RowId::dictationModel}) {
    calls.clear();
    menu.row(id)->trigger();
    EXPECT_TRUE(calls.empty());
  }
}

TEST(MenuBarUi, RowsWithoutCallbacksDoNothingButTheReadoutsStillMove) {
  MenuBarController menu;
  std::vector<QAction*> all;
  collect(menu.menu(), all);
  for (QAction* a : all)
    if (!a->menu() && !a->isSeparator()) a->trigger();
  EXPECT_EQ(menu.volumeValueLabel().text, "100%") << "the last volume step";
  QMenu* volume = menu.submenu(RowId::volume);
  volume->actions().at(4)->trigger();
  EXPECT_EQ(menu.volumeValueLabel().text, "40%");
}

TEST(MenuBarUi, SliderStepsCallTheirActionAndTickOneStep) {
  MenuBarController menu;
  std::vector<int> volumes;
  std::vector<double> speeds;
  menu.actions().onVolume = [&](int v) { volumes.push_back(v); };
  menu.actions().onSpeed = [&](double s) { speeds.push_back(s); };
  auto ticked = [](QMenu* m) {
    std::vector<QString> out;
    for (QAction* a : m->actions())
      if (a->isChecked()) out.push_back(a->text());
    return out;
  };
  QMenu* volume = menu.submenu(RowId::volume);
  volume->actions().at(4)->trigger();
  EXPECT_EQ(volumes, std::vector<int>{40});
  EXPECT_EQ(menu.row(RowId::volume)->text(), "Volume: 40%");
  EXPECT_EQ(ticked(volume), std::vector<QString>{"40%"});
  volume->actions().at(4)->trigger();  // the ticked step again stays ticked
  EXPECT_EQ(ticked(volume), std::vector<QString>{"40%"});

  QMenu* speed = menu.submenu(RowId::speed);
  for (QAction* a : speed->actions())
    if (a->text() == "2x") a->trigger();
  EXPECT_EQ(speeds, std::vector<double>{2.0});
  EXPECT_EQ(menu.speedValueLabel().text, "2x");
  EXPECT_EQ(ticked(speed), std::vector<QString>{"2x"});

  ports::MenuReflection r;
  r.state.speed = 1.55;
  menu.reflect(r);
  EXPECT_EQ(menu.speedValueLabel().text, "1.6x") << "shown as it is";
  EXPECT_TRUE(ticked(speed).empty()) << "a value between the steps ticks none";
}

// A choice of one among many is drawn with radio marks, in each submenu of
// them, rebuilt or not.
TEST(MenuBarUi, OneOfManyChoicesShowRadioMarks) {
  MenuBarController menu;
  ports::MenuReflection r;
  r.state.player = "mpv";  // a player of one's own rebuilds its list
  menu.reflect(r);
  for (RowId id : {RowId::volume, RowId::speed, RowId::player, RowId::dictationOverlay}) {
    QMenu* sub = menu.submenu(id);
    ASSERT_NE(sub, nullptr);
    ASSERT_GT(sub->actions().size(), 1);
    for (QAction* a : sub->actions())
      EXPECT_EQ(MenuRowOptions::of(sub, a).checkType, QStyleOptionMenuItem::Exclusive)
          << sub->title().toStdString() << ": " << a->text().toStdString();
  }
}

// A tick that finds nothing new sends nothing to the desktop: no row of the
// menu changes, so none is exported again.
TEST(MenuBarUi, AReflectionThatChangesNothingChangesNoRow) {
  MenuBarController menu;
  ports::MenuReflection r = reflection(3);
  r.isPlaying = true;
  r.currentSnippet = "hello";
  menu.reflect(r);
  ports::DictationStatus d;
  menu.reflectDictation(d);
  menu.setPlaying(true, false);
  std::vector<QAction*> all;
  collect(menu.menu(), all);
  int changes = 0;
  for (QAction* a : all) QObject::connect(a, &QAction::changed, [&] { ++changes; });
  for (int tick = 0; tick < 3; ++tick) {
    menu.reflect(r);
    menu.reflectDictation(d);
    menu.setSynthesizing(false);
    menu.setPlaying(true, false);
  }
  EXPECT_EQ(changes, 0);
  r.isPlaying = false;
  menu.reflect(r);
  EXPECT_GT(changes, 0) << "a real change does reach the rows";
}

// Narration starting while the menu is open near the screen's right edge:
// the header grows, and is cut with "…" so that the menu, its shortcuts and
// submenu arrows stay on the screen; opened again with room, it is whole.
TEST(MenuBarUi, AnOpenMenuStaysOnTheScreenWhenARowGrows) {
  MenuBarController menu;
  ports::MenuReflection r = reflection(1);
  menu.reflect(r);
  QMenu* m = menu.menu();
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  m->popup(QPoint(area.right() - m->sizeHint().width() - 4, area.top() + 10));
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return m->isVisible(); }));
  const int openRight = m->geometry().right();
  ASSERT_LE(openRight, area.right());

  r.isPlaying = true;
  r.currentSnippet = "codemie-code.plugin.ts: reads every reply and hands it over to the speech queue at once";
  menu.reflect(r);
  const QString full = QString::fromStdString(rowState(RowId::header, MenuInputs{r, {}}).title);
  const QString shown = menu.row(RowId::header)->text();
  EXPECT_LE(m->geometry().right(), area.right()) << "the open menu widened past the screen's edge";
  EXPECT_LE(m->x() + m->sizeHint().width() - 1, area.right());
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(full.startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_GT(shown.size(), QStringLiteral("Narrating").size()) << "cut no more than needed";
  // A row that changes later is fitted the same way; a quiet tick changes nothing.
  int changes = 0;
  QObject::connect(menu.row(RowId::header), &QAction::changed, [&] { ++changes; });
  menu.reflect(r);
  EXPECT_EQ(changes, 0);

  m->hide();
  m->popup(QPoint(area.left() + 10, area.top() + 10));
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return m->isVisible(); }));
  EXPECT_EQ(menu.row(RowId::header)->text(), full) << "whole again where there is room";
  EXPECT_LE(m->geometry().right(), area.right());
  m->hide();
}

// Rows that change while the menu is closed leave it unmeasured (measuring
// lays out every row and loads the fonts, in a start that may never open
// the menu) and whole; the menu is measured and fitted as it opens.
TEST(MenuBarUi, AClosedMenuIsFittedOnlyAsItOpens) {
  MenuBarController menu;
  QMenu* m = menu.menu();
  ports::MenuReflection r = reflection(2);
  menu.reflect(r);
  r.isPlaying = true;
  r.currentSnippet = "codemie-code.plugin.ts: reads every reply and hands it over to the speech queue at once";
  menu.reflect(r);
  ports::DictationStatus d;
  d.state = ports::DictationState::recording();
  menu.reflectDictation(d);
  menu.setPlaying(true, false);
  for (QMenu* closed : {m, menu.submenu(RowId::dictation)})
    EXPECT_FALSE(closed->testAttribute(Qt::WA_WState_Polished)) << "a closed menu was measured";
  const QString full = QString::fromStdString(rowState(RowId::header, MenuInputs{r, d}).title);
  EXPECT_EQ(menu.row(RowId::header)->text(), full) << "a closed menu's row is cut";

  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  m->popup(QPoint(area.left() + 10, area.top() + 10));
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return m->isVisible(); }));
  EXPECT_TRUE(m->testAttribute(Qt::WA_WState_Polished));
  EXPECT_EQ(menu.row(RowId::header)->text(), full) << "whole where there is room";
  EXPECT_LE(m->geometry().right(), area.right());
  m->hide();
}

TEST(MenuBarUi, HostileRowsStayOneBoundedLine) {
  MenuBarController menu;
  ports::MenuReflection r;
  const std::string huge(10000, 'x');
  const std::string weird = "a\nb\tc\u202Erev\u200F&&amp;<b>bold</b>";
  for (const std::string& text : {huge, weird}) {
    r.sessions.push_back({"s-" + text.substr(0, 3), "/p/" + text, "made-up-agent", text, ""});
    ports::DiscoveredRow row;
    row.id = "d-" + text.substr(0, 5);
    row.cwd = "/q/" + text;
    row.title = text;
    row.lastText = text;
    row.branch = text;
    row.mtimeMs = 5;
    r.discovered.push_back(row);
  }
  menu.reflect(r);
  menu.populateSessionsMenu();
  menu.populateAttachMenu();
  for (QMenu* m : {menu.sessionsMenu(), menu.attachMenu()}) {
    for (QAction* a : m->actions()) {
      if (a->isSeparator()) continue;
      EXPECT_FALSE(a->text().contains('\n'));
      EXPECT_FALSE(a->text().contains(QChar(0x202E)));
      EXPECT_LT(a->text().size(), 300);
      EXPECT_LT(a->toolTip().size(), 6000);
    }
  }
}

// ---------------------------------------------------------------- the panel

namespace {

search::SessionMeta session(std::string id, std::string cwd, std::string prompt, std::string snippet, double mtime) {
  search::SessionMeta m;
  m.sessionId = std::move(id);
  m.cwd = std::move(cwd);
  m.firstUserPrompt = std::move(prompt);
  m.lastAssistantSnippet = std::move(snippet);
  m.mtime = mtime;
  m.jsonlPath = "/x/" + m.sessionId + ".jsonl";
  return m;
}

struct FakeHost : ports::SearchPanelHost {
  std::shared_ptr<const search::SearchCorpus> corpus;
  ports::IndexProgress progress;
  std::set<std::string> attached;
  std::vector<std::pair<std::string, std::string>> attachCalls;

  explicit FakeHost(std::vector<search::SessionMeta> sessions)
      : corpus(std::make_shared<const search::SearchCorpus>(sessions)) {}
  std::function<std::shared_ptr<const search::SearchCorpus>()> corpusSource() const override {
    auto c = corpus;
    return [c] { return c; };
  }
  ports::IndexProgress indexProgress() const override { return progress; }
  std::set<std::string> currentAttachedIds() const override { return attached; }
  void attachSession(const std::string& id, const std::string& cwd) override { attachCalls.push_back({id, cwd}); }
};

constexpr double kNow = 1'800'000'000;

std::shared_ptr<FakeHost> sampleHost() {
  return std::make_shared<FakeHost>(std::vector<search::SessionMeta>{
      session("aaaa1111-0000", "/src/tts", "kokoro warmup", "", kNow - 100),
      session("bbbb2222-0000", "/src/tts", "fix the menu", "", kNow - 200),
      session("cccc3333-0000", "/src/other", "", "hello world", kNow - 300),
  });
}

// Searches held until the test runs them, in any order.
struct HeldSearches {
  std::deque<platform::Task> tasks;
  SearchPanelController::Options options() {
    SearchPanelController::Options o;
    o.searchQueue = [this](platform::Task t) { tasks.push_back(std::move(t)); };
    o.now = [] { return kNow; };
    return o;
  }
};

SearchPanelController::Options inlineSearches() {
  SearchPanelController::Options o;
  o.searchQueue = [](platform::Task t) { t(); };
  o.now = [] { return kNow; };
  return o;
}

QString rowText(const SearchPanelController& panel, int row) { return panel.list()->item(row)->text(); }

bool answered(const std::function<bool()>& until) { return platform::runMainLoopFor(10, until); }

}  // namespace

TEST(SearchPanelUi, ItsWindowIsMadeOnlyWhenFirstOpened) {
  const auto windows = [] { return QApplication::topLevelWidgets().size(); };
  const auto before = windows();
  SearchPanelController panel(inlineSearches());
  auto host = sampleHost();
  panel.attachHost(host);
  // What the service does at its start: no window, no fonts.
  EXPECT_FALSE(panel.isVisible());
  panel.hide();
  EXPECT_EQ(windows(), before);
  panel.toggle();
  EXPECT_EQ(windows(), before + 1);
  EXPECT_TRUE(panel.isVisible());
  ASSERT_TRUE(answered([&] { return !panel.results().empty(); }));
  panel.toggle();
  EXPECT_FALSE(panel.isVisible());
  panel.open();
  EXPECT_EQ(windows(), before + 1) << "made once";
}

TEST(SearchPanelUi, TypingSearchesOnceAfterThePause) {
  HeldSearches held;
  SearchPanelController panel(held.options());
  auto host = sampleHost();
  panel.attachHost(host);
  panel.open();
  ASSERT_EQ(held.tasks.size(), 1u) << "opening runs the query at once";
  held.tasks.clear();
  QTest::keyClicks(panel.field(), QStringLiteral("kok"));
  EXPECT_TRUE(held.tasks.empty()) << "no search while typing";
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return !held.tasks.empty(); }));
  platform::runMainLoopFor(0.3);
  EXPECT_EQ(held.tasks.size(), 1u) << "one search for the three keys";
  held.tasks.front()();
  ASSERT_TRUE(answered([&] { return !panel.results().empty(); }));
  EXPECT_TRUE(rowText(panel, 0).contains("kokoro warmup")) << rowText(panel, 0).toStdString();
  EXPECT_EQ(panel.selectedRow(), 0);
  EXPECT_EQ(panel.footer()->text(), QString::fromUtf8("\u21b5 attach \u00b7 Ctrl+C copy id \u00b7 esc dismiss"));
}

TEST(SearchPanelUi, AnAnswerToAnOlderQueryIsDropped) {
  HeldSearches held;
  SearchPanelController panel(held.options());
  auto host = sampleHost();
  panel.attachHost(host);
  panel.field()->setText("hello");
  panel.runQuery();
  panel.field()->setText("kokoro");
  panel.runQuery();
  ASSERT_EQ(held.tasks.size(), 2u);
  held.tasks[1]();  // the newer answer first
  ASSERT_TRUE(answered([&] { return !panel.results().empty(); }));
  const QString newest = rowText(panel, 0);
  EXPECT_TRUE(newest.contains("kokoro"));
  held.tasks[0]();  // the older one arrives late
  ASSERT_TRUE(answered([&] { return panel.answersDropped() == 1; }));
  EXPECT_EQ(rowText(panel, 0), newest);
}

TEST(SearchPanelUi, KeysMoveExpandAttachAndDismiss) {
  SearchPanelController panel(inlineSearches());
  auto host = sampleHost();
  panel.attachHost(host);
  panel.field()->setText("t");
  panel.open();
  ASSERT_TRUE(answered([&] { return panel.results().size() >= 4; }));
  ASSERT_TRUE(std::holds_alternative<search::ProjectHit>(panel.results()[0]));
  EXPECT_EQ(panel.footer()->text(), QString::fromUtf8("\u21b5 expand \u00b7 esc dismiss"));

  QTest::keyClick(panel.field(), Qt::Key_Up);
  EXPECT_EQ(panel.selectedRow(), 0) << "no wrap at the top";
  const int count = static_cast<int>(panel.results().size());
  for (int i = 0; i < count + 2; ++i) QTest::keyClick(panel.field(), Qt::Key_Down);
  EXPECT_EQ(panel.selectedRow(), count - 1) << "no wrap at the bottom";

  // Return on a project narrows the rows to it; Return again widens them.
  for (int i = 0; i < count; ++i) QTest::keyClick(panel.field(), Qt::Key_Up);
  const std::string project = std::get<search::ProjectHit>(panel.results()[0]).name;
  QTest::keyClick(panel.field(), Qt::Key_Return);
  ASSERT_TRUE(answered([&] { return static_cast<int>(panel.results().size()) < count; }));
  EXPECT_EQ(panel.expandedProject(), std::optional<std::string>(project));
  for (const auto& hit : panel.results()) {
    if (const auto* p = std::get_if<search::ProjectHit>(&hit)) {
      EXPECT_EQ(p->name, project);
    }
    if (const auto* s = std::get_if<search::SessionHit>(&hit)) {
      EXPECT_TRUE(s->session.cwd.ends_with("/" + project));
    }
  }
  QTest::keyClick(panel.field(), Qt::Key_Return);
  ASSERT_TRUE(answered([&] { return static_cast<int>(panel.results().size()) == count; }));
  QTest::keyClick(panel.field(), Qt::Key_Return);
  ASSERT_TRUE(answered([&] { return static_cast<int>(panel.results().size()) < count; }));

  // Return on a session hides the panel, then attaches it.
  QTest::keyClick(panel.field(), Qt::Key_Down);
  ASSERT_GE(panel.results().size(), 2u);
  ASSERT_TRUE(std::holds_alternative<search::SessionHit>(panel.results()[1]));
  const auto chosen = std::get<search::SessionHit>(panel.results()[1]).session;
  QTest::keyClick(panel.field(), Qt::Key_Return);
  EXPECT_FALSE(panel.isVisible());
  ASSERT_EQ(host->attachCalls.size(), 1u);
  EXPECT_EQ(host->attachCalls[0], std::make_pair(chosen.sessionId, chosen.cwd));

  // Esc hides without attaching.
  panel.open();
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.field()->selectedText(), panel.field()->text()) << "reopened with the text selected";
  QTest::keyClick(panel.field(), Qt::Key_Escape);
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(host->attachCalls.size(), 1u);
}

TEST(SearchPanelUi, CtrlCCopiesTheSessionIdUnlessTextIsSelected) {
  SearchPanelController panel(inlineSearches());
  auto host = sampleHost();
  panel.attachHost(host);
  panel.field()->setText("hello");
  panel.open();
  ASSERT_TRUE(answered([&] { return !panel.results().empty(); }));
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText("before");

  QTest::keyClick(panel.field(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "hello") << "the line's selected text is copied as usual";
  panel.field()->deselect();
  clipboard->setText("before");
  QTest::keyClick(panel.field(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "cccc3333-0000");

  // A project row copies nothing.
  panel.field()->setText("tts");
  panel.runQuery();
  ASSERT_TRUE(answered([&] {
    return !panel.results().empty() && std::holds_alternative<search::ProjectHit>(panel.results()[0]);
  }));
  clipboard->setText("kept");
  panel.field()->deselect();
  QTest::keyClick(panel.field(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "kept");
}

TEST(SearchPanelUi, EmptyStatesAndLongQueries) {
  {
    SearchPanelController lonely(inlineSearches());
    lonely.open();
    platform::runMainLoopFor(0.1);
    EXPECT_EQ(lonely.list()->count(), 0) << "without the service a query does nothing";
  }
  SearchPanelController panel(inlineSearches());
  auto empty = std::make_shared<FakeHost>(std::vector<search::SessionMeta>{});
  panel.attachHost(empty);
  panel.open();
  ASSERT_TRUE(answered([&] { return panel.list()->count() == 1; }));
  EXPECT_EQ(rowText(panel, 0), "No Claude sessions found in ~/.claude/projects");
  EXPECT_EQ(panel.selectedRow(), std::nullopt);
  EXPECT_TRUE(panel.footer()->text().isEmpty());

  auto host = sampleHost();
  panel.attachHost(host);
  panel.field()->clear();
  panel.runQuery();
  ASSERT_TRUE(answered([&] { return panel.results().size() == 3; })) << "a blank query lists the recent sessions";
  for (const auto& [query, text] : std::vector<std::pair<QString, QString>>{
           {"zzzqqq", "No matches for zzzqqq."},
           {"project:zzz", "No matches for project:zzz. Try removing prefixes to widen."}}) {
    panel.field()->setText(query);
    panel.runQuery();
    ASSERT_TRUE(answered([&] { return panel.list()->count() == 1 && rowText(panel, 0) == text; }))
        << text.toStdString();
    QTest::keyClick(panel.field(), Qt::Key_Down);
    QTest::keyClick(panel.field(), Qt::Key_Return);
    EXPECT_TRUE(host->attachCalls.empty());
  }

  // A pasted wall of text is cut to what the line holds, and answered.
  panel.field()->clear();
  panel.field()->insert(QString(100000, 'q'));
  EXPECT_EQ(panel.field()->text().size(), kMaxQueryLength);
  panel.runQuery();
  ASSERT_TRUE(answered([&] { return panel.list()->count() == 1 && rowText(panel, 0).startsWith("No matches"); }));
}

// How the rows and the field look on the dark panel: a project row's folder
// drawn from the shipped glyph (an emoji would need a colour font), a row
// whose matches are bold cut before its right edge with an ellipsis, and a
// placeholder light enough to read.
TEST(SearchPanelUi, RowsAndThePlaceholderAreDrawnToBeRead) {
  SearchPanelController panel(inlineSearches());
  const std::string prompt =
      "please rewrite the entire settings window so every pane remembers the selected entry between the restarts";
  auto host = std::make_shared<FakeHost>(std::vector<search::SessionMeta>{
      session("eeee5555-0000", "/src/settings", prompt, "", kNow - 100)});
  panel.attachHost(host);
  panel.open();
  const QImage empty = panel.window()->grab().toImage();
  const QRect field = panel.field()->geometry();
  const auto readable = [](QColor c) { return std::min({c.red(), c.green(), c.blue()}) > 110; };
  int placeholder = 0;
  for (int y = field.top(); y <= field.bottom(); ++y)
    for (int x = field.left(); x <= field.right(); ++x) placeholder += readable(empty.pixelColor(x, y)) ? 1 : 0;
  EXPECT_GT(placeholder, 80) << "the placeholder is drawn light on the dark field";

  panel.field()->setText("e");
  panel.runQuery();
  ASSERT_TRUE(answered([&] { return panel.results().size() == 2; }));
  ASSERT_TRUE(std::holds_alternative<search::ProjectHit>(panel.results()[0]));
  const QImage rows = panel.list()->viewport()->grab().toImage();
  const auto count = [&](const QRect& area, const std::function<bool(QColor)>& test) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) n += test(rows.pixelColor(x, y)) ? 1 : 0;
    return n;
  };
  const QRect project = panel.list()->visualItemRect(panel.list()->item(0));
  EXPECT_GT(count(QRect(project.left() + 12, project.top(), 16, project.height()),
                  [](QColor c) { return c.blue() > c.red() + 40 && c.blue() > 150; }),
            40)
      << "the folder glyph";
  const QRect sessionRow = panel.list()->visualItemRect(panel.list()->item(1));
  ASSERT_FALSE(panel.list()->item(1)->data(Qt::UserRole).toList().isEmpty()) << "the row has bold matches";
  const auto ink = [](QColor c) { return c.red() > 150; };
  EXPECT_EQ(count(QRect(sessionRow.right() - 11, sessionRow.top(), 12, sessionRow.height()), ink), 0)
      << "no text in the right margin";
  EXPECT_GT(count(QRect(sessionRow.right() - 30, sessionRow.top(), 18, sessionRow.height()), ink), 2)
      << "the ellipsis ends the cut text";
}

// The panel's one control, its search field, draws no mark of the focus:
// no ring round it and no bar under it (a bar 3 px high in the accent was
// drawn there); its caret alone shows the focus.
TEST(SearchPanelUi, TheFocusedFieldDrawsNoMarkButItsCaret) {
  SearchPanelController panel(inlineSearches());
  auto host = sampleHost();
  panel.attachHost(host);
  panel.open();
  QWidget* window = panel.window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QLineEdit* field = panel.field();
  ASSERT_EQ(QApplication::focusWidget(), field);
  field->clearFocus();
  const QImage unfocused = test_support::rendered(window);
  field->setFocus(Qt::ActiveWindowFocusReason);  // as the panel's opening gives it
  const QImage focused = test_support::rendered(window);
  const double scale = focused.devicePixelRatio();
  const QRect box = field->geometry();
  const auto changed = [&](const QRect& area) {
    return test_support::pixelsChangedBy(unfocused, focused, test_support::inPixels(area, scale), 3.0);
  };
  // All round the field, the bar's band under it among them.
  EXPECT_EQ(changed(QRect(box.left() - 6, box.top() - 6, box.width() + 12, 6)), 0) << "a mark above the field";
  EXPECT_EQ(changed(QRect(box.left() - 6, box.bottom() + 1, box.width() + 12, 8)), 0) << "a mark under the field";
  EXPECT_EQ(changed(QRect(box.left() - 6, box.top(), 6, box.height())), 0) << "a mark left of the field";
  EXPECT_EQ(changed(QRect(box.right() + 1, box.top(), 6, box.height())), 0) << "a mark right of the field";
  // The caret: a line where the text starts, as tall as the text.
  const QRect caret = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().translated(box.topLeft());
  ASSERT_TRUE(caret.isValid());
  const int textHeight = QFontMetrics(field->font()).ascent();
  EXPECT_GE(changed(caret.adjusted(-2, 0, 2, 0)), int(textHeight * scale)) << "the caret shows the focus";
  EXPECT_EQ(changed(box) - changed(caret.adjusted(-2, 0, 2, 0)), 0) << "the field changed beyond its caret";
  panel.hide();
}

// More rows than the list holds: it scrolls with no bar across the rows (they
// are all cut to the list's width already) and a scroller that stays dark
// on the dark body; each row still ends in its ellipsis inside the view.
TEST(SearchPanelUi, OverflowingRowsScrollWithoutALightBar) {
  SearchPanelController panel(inlineSearches());
  std::vector<search::SessionMeta> sessions;
  for (int i = 0; i < 12; ++i)
    sessions.push_back(session("ffff" + std::to_string(1000 + i) + "-0000", "/src/settings-" + std::to_string(i % 3),
                               "please rewrite the entire settings window so every pane remembers the selected entry "
                               "between restarts, take " + std::to_string(i),
                               "", kNow - 100 - i));
  auto host = std::make_shared<FakeHost>(sessions);
  panel.attachHost(host);
  panel.open();
  panel.field()->setText("settings");
  panel.runQuery();
  ASSERT_TRUE(answered([&] { return !panel.results().empty(); }));
  QListWidget* list = panel.list();
  QApplication::processEvents();
  const int rowsHeight = list->count() * list->visualItemRect(list->item(0)).height();
  ASSERT_GT(rowsHeight, list->height()) << "the rows overflow the list";

  EXPECT_FALSE(list->horizontalScrollBar()->isVisible()) << "no sideways bar";
  EXPECT_LE(list->viewport()->width() + (list->verticalScrollBar()->isVisible() ? list->verticalScrollBar()->width() : 0),
            list->width());
  const QImage image = panel.window()->grab().toImage();
  const auto light = [](QColor c) { return std::min({c.red(), c.green(), c.blue()}) > 150; };
  // The bands a scroller takes: along the right edge and along the bottom of
  // the list, beyond the rows' right margin.
  const QRect listArea = list->geometry();
  int lightPixels = 0;
  for (int y = listArea.top(); y <= listArea.bottom(); ++y)
    for (int x = listArea.right() - 11; x <= listArea.right(); ++x) lightPixels += light(image.pixelColor(x, y)) ? 1 : 0;
  EXPECT_EQ(lightPixels, 0) << "a light scroller along the right edge";
  for (int y = listArea.bottom() - 15; y <= listArea.bottom(); ++y) {
    int across = 0;
    for (int x = listArea.left(); x <= listArea.right(); ++x) across += light(image.pixelColor(x, y)) ? 1 : 0;
    EXPECT_LT(across, listArea.width() / 2) << "a light bar across the rows at y " << y;
  }
  // The first row's text still ends in the ellipsis inside the view.
  const QImage rows = list->viewport()->grab().toImage();
  int sessionRow = 0;
  while (sessionRow < list->count() && !std::holds_alternative<search::SessionHit>(panel.results()[sessionRow])) ++sessionRow;
  ASSERT_LT(sessionRow, list->count());
  const QRect row = list->visualItemRect(list->item(sessionRow));
  int ellipsis = 0;
  for (int y = row.top(); y <= row.bottom(); ++y)
    for (int x = list->viewport()->width() - 30; x < list->viewport()->width() - 12; ++x)
      ellipsis += rows.pixelColor(x, y).red() > 150 ? 1 : 0;
  EXPECT_GT(ellipsis, 2) << "the cut text ends inside the view";
  // It does scroll: the selection moved to the last row is brought into view.
  const int lastRow = list->count() - 1;
  for (int i = 0; i < lastRow; ++i) panel.moveSelection(1);
  QApplication::processEvents();
  EXPECT_GT(list->verticalScrollBar()->value(), 0);
  const QRect last = list->visualItemRect(list->item(lastRow));
  EXPECT_TRUE(list->viewport()->rect().contains(last))
      << last.x() << "," << last.y() << " " << last.width() << "x" << last.height() << " in "
      << list->viewport()->width() << "x" << list->viewport()->height();
}

TEST(SearchPanelUi, TheStripShowsIndexingWhileTheIndexIsRebuilt) {
  SearchPanelController panel(inlineSearches());
  auto host = sampleHost();
  host->progress = {10, 3, true};
  panel.attachHost(host);
  panel.field()->setText("zzzqqq");
  panel.open();
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return panel.scanningStrip()->isVisible(); }));
  EXPECT_EQ(panel.scanningStrip()->text(), QString::fromUtf8("Indexing\u2026 (3 / 10)"));
  panel.field()->setText("kokoro");
  panel.runQuery();
  ASSERT_TRUE(answered([&] { return !panel.results().empty(); }));
  EXPECT_FALSE(panel.scanningStrip()->isVisible()) << "a selectable row hides it";
}

TEST(SearchPanelUi, BadQueriesAreAnsweredByTheSearcher) {
  auto host = sampleHost();
  const std::string invalid = std::string("\xff\xfe kok") + std::string(100000, '\x80');
  const auto hits = search::Searcher::search(*host->corpus, invalid, {});
  EXPECT_TRUE(hits.empty());
}

// The About box and a note mark the keyboard's focus as every other window
// of ours does, 3:1 and more around their button; they showed only the
// style's faint rim.
TEST(AboutAndNotes, EveryTabStopShowsAFocusMark) {
  menubar::showAboutPanel();
  QWidget* note = menubar::showNote(QStringLiteral("Check for Updates"), QStringLiteral("Nothing here looks."));
  QWidget* about = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == QStringLiteral("About Murla")) about = w;
  ASSERT_NE(about, nullptr);
  for (QWidget* box : {about, note}) {
    SCOPED_TRACE(box->windowTitle().toStdString());
    box->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(box));
    const auto reached = test_support::expectFocusMarkAtEveryTabStop(box);
    EXPECT_FALSE(reached.empty());
    box->close();
  }
}
