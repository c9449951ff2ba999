// The settings window and the welcome window as widgets on the offscreen
// platform: each control is driven through its widget and what it wrote is
// read back from the state file, the user's defaults or the lexicon; the
// windows are grabbed into PNG files (under the build folder) and checked by
// sampled pixels and geometry, with DejaVu Sans pinned.
#include "ports/caption_appearance.h"
#include "core/activation_policy.h"
#include "core/files.h"
#include "core/json.h"
#include "core/notification_center.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "tests/unit/memory_state_store.h"
#include "dictation/model/setup_facts.h"
#include "keys/hotkey_config.h"
#include "narration/text/lexicon.h"
#include "platform/dispatch.h"
#include "ports/login_item.h"
#include "settings/model/settings_policy.h"
#include "settings/settings_window.h"
#include "settings/settings_windows.h"
#include "settings/welcome_window.h"
#include "speech/voice_catalog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>

#include <filesystem>
#include <fstream>

namespace murla::settings {

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;
namespace {

namespace fs = std::filesystem;
using PreviewState = VoicePreviewController::State;

// The directory comes from the MURLA_CAPTURE_DIR macro, which has to be a string literal for
// QStringLiteral to accept it. mkpath() makes missing parents and succeeds on a directory that is
// already there, so calling this for every capture is fine.
QString captureDir() {
  const QString dir = QStringLiteral(MURLA_CAPTURE_DIR);
  QDir().mkpath(dir);
  return dir;
}

// Paints the widget into an image whose pixels the tests then read at widget coordinates. The two
// match only at a device pixel ratio of 1; on a scaled display the image would be larger than the
// widget. A fixed pixel format makes colour reads independent of what grab() returns.
QImage capture(QWidget* widget, const char* name) {
  QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QString path = captureDir() + "/" + name;
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
  // QImage cannot do. If saving fails, the test is marked failed but its pixel checks still run on
  // the image in memory.
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return image;
}

// The area is clipped to the image first, so an area partly outside is counted only where it
// overlaps, and one wholly outside gives 0. A check for 0 therefore means something only when the
// area lies on the image.
int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test) {
  const QRect r = area.intersected(image.rect());
  int n = 0;
  // QRect's bottom() and right() are the last row and column inside it, hence the <=. QRect(200,
  // 0, 620, 24) covers x 200 to 819 and y 0 to 23. An empty rectangle has bottom() above top(), so
  // the loops do not run.
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
  }
  return n;
}

// Red 216 to 255, green 91 to 204, blue 0 to 139. An orange such as (255, 160, 60) passes; white
// and pure yellow fail on green, greys fail because red and blue cannot both fit.
bool accentLike(QColor c) { return c.red() > 215 && c.green() > 90 && c.green() < 205 && c.blue() < 140; }

// The child's rectangle in the coordinates of `top`, which must be one of its ancestors for
// mapTo() to work. With `top` the captured window, the result can be used directly on the captured
// image.
QRect rectIn(QWidget* child, QWidget* top) { return QRect(child->mapTo(top, QPoint(0, 0)), child->size()); }

// A file that cannot be read gives the same empty text as an empty file, so a comparison of before
// and after does not tell the two apart.
std::string readText(const std::string& path) {
  auto text = files::readAll(path);
  return text ? *text : std::string();
}

// The raw text rather than parsed JSON: the tests that expect no write compare it as a whole,
// which also notices changed layout or key order.
std::string stateText() { return readText(ServiceState::path()); }

// The last argument turns exceptions off: text that is not JSON gives a discarded value here, and
// the trouble shows up where the test looks for a key in it.
Json stateJson() { return Json::parse(stateText(), nullptr, false); }

// Replaces the whole object instead of merging, so keys left by an earlier test are gone. The
// ASSERT returns from this helper only: the rest of SetUp() still runs, but googletest then leaves
// out the test body because a fatal failure was recorded.
void writeState(const Json& obj) {
  fs::create_directories(fs::path(ServiceState::path()).parent_path());
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [&](Json& o) { o = obj; }));
}

// googletest builds a new fixture for each test, so the counters and lists start empty every time;
// only the static `serial`, the defaults store and the state file outlast a test. The contexts
// hold lambdas that capture `this`, so a controller made from one must be gone before the fixture
// is.
struct Fixture : ::testing::Test {
  void SetUp() override {
    // Text widths and pixel counts depend on the font. GTEST_SKIP returns from SetUp() at once and
    // the test body is not run, so nothing below may be relied on in a skipped test.
    if (!QFontDatabase::families().contains("DejaVu Sans")) GTEST_SKIP() << "DejaVu Sans is not installed";
    // The store is borrowed and shared, so values written by one test can still be there in the
    // next. Tests that expect a default remove the key they depend on first.
    store = &ports::UserDefaultsStore::standard();
    setupFacts = std::make_shared<dictation::StoredKeySetupFacts>(*store);
    // A remembered pane or frame would change where the next window opens and how large it is, and
    // with that the size, centring and selection checks.
    for (auto key : {SettingsWindowPolicy::lastPaneKey, SettingsWindowPolicy::frameKey}) store->remove(key);
    // The counter makes a new directory name for each test of this process (lex-1, lex-2 and so
    // on), so the lexicon and preview files of one test are not seen by the next.
    lexiconDir = (fs::temp_directory_path() / ("lex-" + std::to_string(++serial))).string();
    fs::create_directories(lexiconDir);
    // "companionKey" belongs to none of the controls: the tests look for "kept" after a click to
    // show that a write changes its own key and leaves the others. The voice and speed are the
    // starting values that the Voices and Welcome tests expect.
    writeState(Json{{"voice", "am_onyx"}, {"speed", 1.5}, {"companionKey", "kept"}});
    preview = std::make_shared<VoicePreviewController>(lexiconDir + "/previews");  // a cache of its own
    // Writes just a 12-byte header to the path it is given, enough for the preview to go on to
    // playing and for a cache file to exist. The length is passed because the literal contains
    // zero bytes, at which a plain stream insertion would stop after "RIFF".
    preview->setSynthesizer([](const std::string&, double, const std::string& path, std::stop_token) {
      std::ofstream(path, std::ios::binary).write("RIFF\0\0\0\0WAVE", 12);
    });
    // Makes no sound and keeps the `ended` callback without calling it. A sample that has started
    // therefore stays in the playing state until something stops it, and the tests can look at
    // that state without racing its end.
    preview->setPlayer([this](const std::string&, std::function<void()> ended) { ends.push_back(ended); });
  }

  // Each call returns a separate context that a test may alter before it builds a controller. The
  // defaults store, preview and setup facts are shared between contexts, while the state store is
  // a new object on the same file.
  PaneContext context() {
    PaneContext c;
    c.store = store;
    c.preview = preview;
    c.lexiconDir = lexiconDir;
    c.state = std::make_shared<FileStateStore>(ServiceState::path());
    c.actions.isStartAtLoginEnabled = [this] { return loginEnabled; };
    // Counts the request but leaves `loginEnabled` alone, so what the pane reads back next
    // disagrees with the click. StartAtLoginTogglesOnceAndShowsWhatIsReallyThere depends on this.
    c.actions.toggleStartAtLogin = [this] { ++loginToggles; };
    c.actions.isAutoUpdateEnabled = [] { return true; };
    c.actions.setAutoUpdateEnabled = [this](bool on) { autoUpdates.push_back(on); };
    c.actions.openHotkeyPicker = [this](ports::HotkeyTarget t) { pickers.push_back(t); };
    c.showWelcome = [this] { ++welcomes; };
    c.dictationSetup = setupFacts;
    return c;
  }

  // Builds the controller on an unaltered context(); a test that needs other actions or another
  // store builds its own. The caller owns the result and can destroy it early, as the sidebar test
  // does to start a second window.
  std::unique_ptr<SettingsWindowController> open(ports::SettingsPane pane) {
    auto controller = std::make_unique<SettingsWindowController>(context());
    controller->showSettings(pane);
    return controller;
  }

  // Searches the pane now shown, not the whole window, so the right pane has to be selected first.
  // A missing control is reported by name and returned as null; being non-fatal, the check does
  // not end the test.
  template <typename T>
  T* find(SettingsWindowController& c, const char* name) {
    T* found = c.currentPane()->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // Static, because the fixture object itself is made anew for every test and an ordinary member
  // would give the same directory each time.
  static inline int serial = 0;
  ports::DefaultsStore* store = nullptr;
  // The session's real facts for the stored key, no dictation running.
  std::shared_ptr<ports::DictationSetupFacts> setupFacts;
  std::string lexiconDir;
  std::shared_ptr<VoicePreviewController> preview;
  // The end callbacks of the samples started, in order; calling one would tell the preview that
  // its sample has finished.
  std::vector<std::function<void()>> ends;
  // What the pane is told when it reads the login entry back. The fixture's toggle action does not
  // change it.
  bool loginEnabled = false;
  int loginToggles = 0, welcomes = 0;
  // The values passed to the action, in order, so that one comparison checks both what was sent
  // and how often.
  std::vector<bool> autoUpdates;
  std::vector<ports::HotkeyTarget> pickers;
};

using SettingsWindowTest = Fixture;

TEST_F(SettingsWindowTest, OpensCentredAtItsDefaultSizeAndDrawsItsSidebarAndCards) {
  auto c = open(ports::SettingsPane::general);
  QWidget* w = c->window();
  EXPECT_EQ(w->windowTitle(), "Settings");
  EXPECT_EQ(w->size(), QSize(820, 580));
  EXPECT_EQ(w->minimumSize(), QSize(760, 540));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Centres are whole pixels, so an odd difference between screen and window width may put them
  // one apart.
  EXPECT_LE(std::abs(w->geometry().center().x() - screen.center().x()), 1);
  QStringList labels;
  // The labels are compared in order because other tests select panes by row number: 1 is Voices,
  // 2 Captions, 3 Dictation.
  for (int i = 0; i < c->sidebar()->count(); ++i) labels << c->sidebar()->item(i)->text();
  EXPECT_EQ(labels, QStringList({"General", "Voices", "Captions", "Dictation", "Agents", "Devices"}));
  EXPECT_EQ(c->sidebar()->width(), 200);

  const QImage image = capture(w, "settings-general.png");
  auto* title = c->currentPane()->findChild<QLabel*>("paneTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "General");
  // 24 px clear of the sidebar and of the top, then the 28 px bold line.
  const QRect titleRect = rectIn(title, w);
  // The sidebar is 200 wide, so the title has to start at x 224, y 24. The same 200 and 24 give
  // the card's left edge below.
  EXPECT_EQ(titleRect.topLeft(), QPoint(200 + 24, 24));
  EXPECT_EQ(title->font().pixelSize(), 28);
  EXPECT_TRUE(title->font().bold());
  auto ink = [](QColor c) { return c.red() < 100 && c.green() < 100 && c.blue() < 100; };
  // The strip above the title: from the sidebar's right edge to the window's (820 - 200 = 620) and
  // 24 high. No dark pixel there means the text keeps clear of the top margin; the next check
  // shows that text was drawn at all.
  EXPECT_EQ(countPixels(image, QRect(200, 0, 620, 24), ink), 0);
  EXPECT_GT(countPixels(image, titleRect, ink), 200);
  // The first card's body is the control background, set off from the window's.
  auto* body = c->currentPane()->findChild<QWidget*>("cardBody");
  ASSERT_NE(body, nullptr);
  const QRect card = rectIn(body, w);
  EXPECT_EQ(card.left(), 200 + 24);
  // With the card at x 224, these read x 228 and x 216: just within the card and in the 24-pixel
  // margin beside the sidebar. Half way down, the rounded corners do not matter.
  const QColor inside = image.pixelColor(card.left() + 4, card.center().y());
  const QColor outside = image.pixelColor(card.left() - 8, card.center().y());
  EXPECT_EQ(inside, w->palette().color(QPalette::Base));
  EXPECT_NE(inside, outside);
  // Rounded corners: the very corner pixel is not the body's colour.
  EXPECT_NE(image.pixelColor(card.topLeft()), inside);
}

// The selected pane's symbol stands out on the selection (drawn in the
// selection's text colour, not tinted towards the highlight).
TEST_F(SettingsWindowTest, TheSelectedSidebarSymbolIsDrawnInTheSelectionsTextColour) {
  auto c = open(ports::SettingsPane::dictation);
  const QImage image = capture(c->window(), "settings-sidebar-selected.png");
  QListWidget* list = c->sidebar();
  // The item's rectangle is shifted by the list's place in the window so that it falls on the
  // captured image.
  const QRect row = list->visualItemRect(list->item(3)).translated(list->mapTo(c->window(), QPoint(0, 0)));
  // Only the first 26 pixels of the row are counted. The label further right may be drawn in the
  // same colour and would satisfy the check without any symbol.
  const QRect symbol(row.left(), row.top(), 26, row.height());
  const QColor text = list->palette().color(QPalette::HighlightedText);
  // Each channel may differ by up to 39 from the text colour, which lets in the softened edge
  // pixels of a small symbol. A symbol tinted towards the highlight has to fall outside that.
  const int lit = countPixels(image, symbol, [&](QColor p) {
    return std::abs(p.red() - text.red()) < 40 && std::abs(p.green() - text.green()) < 40 &&
           std::abs(p.blue() - text.blue()) < 40;
  });
  EXPECT_GT(lit, 25) << "the selected symbol in the selection's text colour";
  // An unselected row keeps its grey symbol.
  const QRect other = list->visualItemRect(list->item(0)).translated(list->mapTo(c->window(), QPoint(0, 0)));
  // Grey means red and blue within 19 of each other, and below 160 keeps the light background out.
  // A coloured tint would pull the two channels apart.
  EXPECT_GT(countPixels(image, QRect(other.left(), other.top(), 26, other.height()),
                        [](QColor p) { return p.red() < 160 && std::abs(p.red() - p.blue()) < 20; }),
            25);
}

TEST_F(SettingsWindowTest, SidebarChoicesAreRememberedAndLeavingVoicesStopsThePreview) {
  auto c = open(ports::SettingsPane::general);
  preview->play("af_heart", 1.5);
  // Synthesis has to finish first, and its result arrives through the main loop. Without waiting
  // for the playing state, the check after the pane change would say nothing about a running
  // sample.
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return preview->state().kind == PreviewState::Kind::playing; }));
  c->sidebar()->setCurrentRow(1);  // onto Voices: the sample goes on
  EXPECT_EQ(preview->state().kind, PreviewState::Kind::playing);
  // The stored name is the pane's own identifier, "voice", not the sidebar label "Voices".
  EXPECT_EQ(store->string(SettingsWindowPolicy::lastPaneKey), std::optional<std::string>("voice"));
  c->sidebar()->setCurrentRow(2);
  EXPECT_EQ(store->string(SettingsWindowPolicy::lastPaneKey), std::optional<std::string>("captions"));
  EXPECT_EQ(c->selection(), ports::SettingsPane::captions);
  EXPECT_EQ(preview->state(), PreviewState::idle());
  // A new window starts where the last one was left.
  c.reset();
  // The old controller is destroyed before this one is built. The selection is read without
  // showSettings(), so it has to come from the stored key during construction.
  SettingsWindowController again(context());
  EXPECT_EQ(again.selection(), ports::SettingsPane::captions);
  store->setString(SettingsWindowPolicy::lastPaneKey, "foo");
  // A stored name that matches no pane falls back to General instead of leaving nothing selected.
  SettingsWindowController unknown(context());
  EXPECT_EQ(unknown.selection(), ports::SettingsPane::general);
}

TEST_F(SettingsWindowTest, TheFrameIsSavedOnCloseAndRestoredOnlyWhereItCanBeSeen) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  {
    auto c = open(ports::SettingsPane::general);
    // 900 by 600 is above the minimum of 760 by 540, so the size is not adjusted, and it differs
    // from the default 820 by 580, so a restored frame cannot be mistaken for a fresh one.
    c->window()->setGeometry(screen.left() + 30, screen.top() + 40, 900, 600);
    c->close();
    EXPECT_FALSE(c->window()->isVisible());
  }
  const auto saved = SettingsWindowPolicy::parseFrame(store->string(SettingsWindowPolicy::frameKey).value_or(""));
  EXPECT_EQ(saved.width, 900);
  SettingsWindowController restored(context());
  // The geometry is checked without showing the window: the saved frame is applied while the
  // controller is built.
  EXPECT_EQ(restored.window()->geometry(), QRect(screen.left() + 30, screen.top() + 40, 900, 600));
  // A frame on a display that is gone: default size, centred.
  store->setString(SettingsWindowPolicy::frameKey, "{{-9000, -9000}, {900, 600}}");
  // The stored frame spans x -9000 to -8100, outside the screen. Restoring it would open a window
  // that nobody could see or drag back.
  SettingsWindowController moved(context());
  EXPECT_EQ(moved.window()->size(), QSize(820, 580));
}

TEST_F(SettingsWindowTest, CtrlWClosesTheActiveWindowAndNothingElseDoes) {
  auto c = open(ports::SettingsPane::general);
  QWidget* w = c->window();
  // Key handling depends on the window being active, and activation arrives through the main loop,
  // so it is waited for before any key is sent.
  ASSERT_TRUE(platform::runMainLoopFor(2, [&] { return QApplication::activeWindow() == w; }));
  // The count is shared by the whole process, so the test compares with this starting value
  // instead of a fixed number. The open window accounts for at least one hold.
  const std::int64_t holds = ActivationPolicyCoordinator::shared().currentRefCount();
  EXPECT_GE(holds, 1);
  // Each entry misses Ctrl+W by one thing: Shift added, Alt added, no modifier, the keypad flag
  // added, or another letter. Together they require the modifiers to be exactly Ctrl.
  struct Key {
    Qt::KeyboardModifiers mods;
    Qt::Key key;
  } passed[] = {{Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_W},
                {Qt::ControlModifier | Qt::AltModifier, Qt::Key_W},
                {Qt::NoModifier, Qt::Key_W},
                {Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_W},
                {Qt::ControlModifier, Qt::Key_Q}};
  for (const Key& k : passed) {
    QTest::keyClick(w, k.key, k.mods);
    EXPECT_TRUE(w->isVisible()) << int(k.mods);
  }
  QTest::keyClick(w, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(w->isVisible());
  // Closing must also take the key monitor down and give back exactly one hold; a hold left over
  // would keep the count from returning to what it was before the window.
  EXPECT_FALSE(c->hasKeyMonitor());
  EXPECT_EQ(ActivationPolicyCoordinator::shared().currentRefCount(), holds - 1);
}

using GeneralPaneTest = Fixture;

TEST_F(GeneralPaneTest, StartAtLoginTogglesOnceAndShowsWhatIsReallyThere) {
  auto c = open(ports::SettingsPane::general);
  auto* login = find<QCheckBox>(*c, "startAtLogin");
  EXPECT_FALSE(login->isChecked());
  login->click();
  EXPECT_EQ(loginToggles, 1);
  // The box shows the user's choice straight away; the real state is read only later, which the
  // wait below allows for.
  EXPECT_TRUE(login->isChecked());
  // Still not installed when it is read back: the switch turns itself off.
  EXPECT_TRUE(platform::runMainLoopFor(4, [&] { return !login->isChecked(); }));
  // The box was turned off by the pane itself, not by a click. If that change also ran the action,
  // the count would be 2 and the pane would be asking for the opposite of what the user chose.
  EXPECT_EQ(loginToggles, 1);

  auto* updates = find<QCheckBox>(*c, "autoUpdates");
  EXPECT_TRUE(updates->isChecked());
  updates->click();
  EXPECT_EQ(autoUpdates, std::vector<bool>{false});
  find<QPushButton>(*c, "showWelcome")->click();
  EXPECT_EQ(welcomes, 1);
}

// Where nothing checks for updates (the program: the package manager brings
// them), no automatic-check switch is offered; "Check for Updates…" still
// asks the action, which says where updates come from.
TEST_F(GeneralPaneTest, WithoutAnUpdaterNoAutomaticCheckIsOffered) {
  auto ctx = context();
  // An empty function is how the pane learns that the action does not exist. Both the getter and
  // the setter are cleared here, so neither is left to suggest a switch.
  ctx.actions.isAutoUpdateEnabled = nullptr;
  ctx.actions.setAutoUpdateEnabled = nullptr;
  int checks = 0;
  ctx.actions.checkForUpdates = [&] { ++checks; };
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::general);
  EXPECT_EQ(c.currentPane()->findChild<QCheckBox*>("autoUpdates"), nullptr);
  // Searched by label as well as by object name, so that a switch offered under another name is
  // noticed too.
  for (QCheckBox* box : c.currentPane()->findChildren<QCheckBox*>())
    EXPECT_NE(box->text(), "Check for updates automatically");
  auto* check = c.currentPane()->findChild<QPushButton*>("checkForUpdates");
  ASSERT_NE(check, nullptr);
  check->click();
  EXPECT_EQ(checks, 1);
}

// As the program opens them: the model's download and the updates note are
// shown in front of the settings window, and what the panes start in other
// features reaches what was handed in.
TEST_F(GeneralPaneTest, TheProgramsWindowsShowTheirDialogsInFrontOfTheSettingsWindow) {
  // The dialogs are replaced by functions that note the parent they were given. Comparing each
  // whole list with one entry checks that the dialog was asked for once and that its parent was
  // the settings window.
  std::vector<QWidget*> downloads, notes;
  SettingsWindows::Parts parts;
  parts.store = store;
  parts.dictationSetup = setupFacts;
  parts.lexiconDir = lexiconDir;
  parts.actions.openHotkeyPicker = [this](ports::HotkeyTarget t) { pickers.push_back(t); };
  parts.downloadModel = [&](QWidget* parent) { downloads.push_back(parent); };
  parts.showUpdatesNote = [&](QWidget* parent) { notes.push_back(parent); };
  SettingsWindows windows(std::make_shared<FileStateStore>(ServiceState::path()), std::move(parts));
  // Building SettingsWindows makes no window; the first showSettings() does.
  EXPECT_EQ(windows.window(), nullptr);
  windows.showSettings(ports::SettingsPane::dictation);
  QWidget* window = windows.window();
  ASSERT_NE(window, nullptr);
  QWidget* modelRow = window->findChild<QWidget*>("modelRow");
  ASSERT_NE(modelRow, nullptr);
  modelRow->findChild<QPushButton*>("action")->click();
  EXPECT_EQ(downloads, std::vector<QWidget*>{window});
  window->findChild<QPushButton*>("changeHotkey")->click();
  EXPECT_EQ(pickers, std::vector<ports::HotkeyTarget>{ports::HotkeyTarget::dictation});
  windows.showSettings(ports::SettingsPane::general);
  window->findChild<QPushButton*>("checkForUpdates")->click();
  EXPECT_EQ(notes, std::vector<QWidget*>{window});
  // The second showSettings() switched the pane in the same window. `window`, taken before it, is
  // used for the search after it, so this has to hold.
  EXPECT_EQ(windows.window(), window) << "one settings window, kept";
}

TEST_F(GeneralPaneTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  auto ctx = context();
  // Unlike the fixture's counter, this changes the real autostart entry, and the getter below
  // reads the same entry. The click, the file and the read-back are thus tested together.
  ctx.actions.toggleStartAtLogin = [] { (void)ports::LoginItem::setEnabled(!ports::LoginItem::isEnabled(), "/opt/murla/bin/murla"); };
  ctx.actions.isStartAtLoginEnabled = &ports::LoginItem::isEnabled;
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::general);
  auto* login = c.currentPane()->findChild<QCheckBox*>("startAtLogin");
  ASSERT_NE(login, nullptr);
  ASSERT_FALSE(login->isChecked());
  login->click();
  const std::string entry = readText(*ports::LoginItem::entryPath());
  // The newline is part of the search, so the line must end right after the program path; an added
  // argument or a longer path would not match.
  EXPECT_NE(entry.find("Exec=/opt/murla/bin/murla\n"), std::string::npos) << entry;
  // A fixed wait, because the box is already ticked and waiting for that would return at once. It
  // gives the pane time to read the entry back and wrongly clear the box.
  platform::runMainLoopFor(1.5);
  EXPECT_TRUE(login->isChecked());
  login->click();
  EXPECT_FALSE(fs::exists(*ports::LoginItem::entryPath()));
  platform::runMainLoopFor(1.5);
  EXPECT_FALSE(login->isChecked());
}

using CaptionsPaneTest = Fixture;

TEST_F(CaptionsPaneTest, BuildingWritesNothingAndEachControlWritesItsOwnKey) {
  // With both keys gone the pane shows its defaults, 22 pt and 100%, which the checks below name.
  // It also makes a write during construction visible, since the key would then exist.
  store->remove(ports::CaptionAppearance::fontSizeKey);
  store->remove(ports::CaptionAppearance::opacityKey);
  const std::string before = stateText();
  auto c = open(ports::SettingsPane::captions);
  EXPECT_EQ(stateText(), before);
  EXPECT_FALSE(store->contains(ports::CaptionAppearance::fontSizeKey));
  EXPECT_EQ(find<QLabel>(*c, "fontSizeValue")->text(), "22 pt");
  EXPECT_EQ(find<QLabel>(*c, "opacityValue")->text(), "100%");

  find<QCheckBox>(*c, "captionsOn")->click();
  Json state = stateJson();
  // The seeded state has no "captions" key, so the first click turns captions on and creates it;
  // the two checks after this show that the other keys survived.
  EXPECT_EQ(state["captions"], true);
  EXPECT_EQ(state["companionKey"], "kept");
  EXPECT_EQ(state["voice"], "am_onyx");

  int announced = 0;
  auto observation = NotificationCenter::shared().observe(ports::CaptionAppearance::appearanceChanged, [&] { ++announced; });
  auto* size = find<QSlider>(*c, "fontSize");
  // From 22 this makes four changes: 23, 24, 25 and 26. Each must be announced once, so the count
  // is 4 and the last value is the one stored.
  for (int v = 23; v <= 26; ++v) size->setValue(v);
  EXPECT_EQ(announced, 4);
  EXPECT_EQ(store->number(ports::CaptionAppearance::fontSizeKey), std::optional<double>(26));
  EXPECT_EQ(find<QLabel>(*c, "fontSizeValue")->text(), "26 pt");
  size->setValue(99);
  // Values above the slider's range stop at its end, here 34.
  EXPECT_EQ(size->value(), 34);
  find<QSlider>(*c, "opacity")->setValue(557);
  // 557 is shown as 55%, not rounded up to 56%. Below, 10 lies under the lowest setting, and the
  // label stays at 50%.
  EXPECT_EQ(find<QLabel>(*c, "opacityValue")->text(), "55%");
  find<QSlider>(*c, "opacity")->setValue(10);
  EXPECT_EQ(find<QLabel>(*c, "opacityValue")->text(), "50%");

  int resets = 0;
  auto resetObservation = NotificationCenter::shared().observe(ports::CaptionAppearance::resetPosition, [&] { ++resets; });
  find<QPushButton>(*c, "resetPosition")->click();
  EXPECT_EQ(resets, 1);
}

// The panes show and write the store the window is handed: one of its own
// leaves the default file exactly as it was.
using PaneStateStoreTest = Fixture;

TEST_F(PaneStateStoreTest, EveryControlWritesTheStoreTheWindowIsHanded) {
  struct Case {
    ports::SettingsPane pane;
    const char* control;
    const char* key;
    Json written;
  };
  // The store these run on has none of the three check box keys, so the written values also show
  // the defaults: captions start off, and a click gives true; ducking and voice commands start on,
  // and a click gives false.
  const Case cases[] = {
      {ports::SettingsPane::captions, "captionsOn", "captions", true},
      {ports::SettingsPane::dictation, "duck", "duckOnDictation", false},
      {ports::SettingsPane::dictation, "voiceCommands", "voiceCommandsEnabled", false},
      {ports::SettingsPane::voice, "am_onyx", "voice", "am_onyx"},
  };
  const std::string before = stateText();
  for (const auto& k : cases) {
    // Each case gets a store of its own. It starts on another voice, so choosing "am_onyx" is a
    // real change, and "mine" stands for a key that no pane knows.
    auto memory = std::make_shared<test_support::MemoryStateStore>(Json{{"voice", "bf_emma"}, {"mine", 1}});
    auto ctx = context();
    ctx.state = memory;
    SettingsWindowController c(ctx);
    c.showSettings(k.pane);
    // Three of the cases are check boxes. A voice is a plain row, for which this lookup gives
    // null, so it is chosen by a mouse click on the row instead.
    if (auto* box = c.currentPane()->findChild<QCheckBox*>(k.control)) {
      box->click();
    } else {
      QWidget* row = c.currentPane()->findChild<QWidget*>(k.control);
      ASSERT_TRUE(row) << k.control;
      QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(60, row->height() / 2));
    }
    const Json obj = memory->object();
    EXPECT_EQ(obj.value(k.key, Json()), k.written) << k.control;
    EXPECT_EQ(obj.value("mine", 0), 1) << k.control;
    // Counted after building, showing and clicking: one write in total leaves no room for one
    // while the pane was opening.
    EXPECT_EQ(memory->writes(), 1) << k.control << ": opening the pane wrote nothing";
  }
  EXPECT_EQ(stateText(), before);
}

using DictationPaneTest = Fixture;

TEST_F(DictationPaneTest, SwitchesWriteTheirStoresAndTheSetupFollowsTheModelFile) {
  const std::string model = (fs::temp_directory_path() / "model.bin").string();
  // A file left by an earlier run would make the pane start on "Downloaded".
  fs::remove(model);
  ::setenv("TTS_WHISPER_MODEL", model.c_str(), 1);
  store->remove(HotkeyConfig::dictationStorageKey);
  auto c = open(ports::SettingsPane::dictation);
  QWidget* modelRow = find<QWidget>(*c, "modelRow");
  // The label is looked up anew on each call, so the waits below read the current text. `modelRow`
  // is kept, so the refresh has to update this row and not replace it.
  auto status = [&] { return modelRow->findChild<QLabel*>("status")->text(); };
  auto button = [&] { return modelRow->findChild<QPushButton*>("action")->text(); };
  EXPECT_EQ(status(), "Not downloaded yet (about 466 MiB)");
  EXPECT_EQ(button(), "Download\u2026");
  EXPECT_EQ(find<QLabel>(*c, "hotkeyLabel")->text(), "Alt+Super+D");
  const QImage amber = capture(c->window(), "settings-dictation-missing.png");
  const QRect badge = rectIn(modelRow->findChild<QWidget*>("badge"), c->window());
  // Read a little off the badge's centre. The green check uses the same point of the same badge
  // rectangle, and the limits on red (above 240, then below 110) mean no single colour could pass
  // both.
  const QColor amberPixel = amber.pixelColor(badge.center() + QPoint(5, 4));
  EXPECT_GT(amberPixel.red(), 240);
  EXPECT_LT(amberPixel.blue(), 110);

  // Seven bytes of text are enough for "Downloaded": the row goes by the file being there, not by
  // its content or size.
  ASSERT_TRUE(files::writeAtomically(model, "weights").ok());
  HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}.save(*store);
  // Nobody tells the pane about the new file or the new key. Its own refresh has to find both
  // within three seconds.
  EXPECT_TRUE(platform::runMainLoopFor(3, [&] { return status() == "Downloaded"; }));
  EXPECT_EQ(button(), "Re-download\u2026");
  EXPECT_EQ(find<QLabel>(*c, "hotkeyLabel")->text(), "F13");
  const QImage green = capture(c->window(), "settings-dictation-ready.png");
  const QColor greenPixel = green.pixelColor(badge.center() + QPoint(5, 4));
  EXPECT_GT(greenPixel.green(), 180);
  EXPECT_LT(greenPixel.red(), 110);

  const std::string before = stateText();
  find<QCheckBox>(*c, "lowLatency")->click();
  EXPECT_EQ(store->boolean("tts.dictation.lowLatency"), std::optional<bool>(true));
  // Low latency lives in the user's defaults, so the state file must not change. Ducking, clicked
  // next, goes the other way and is read from the state file.
  EXPECT_EQ(stateText(), before);
  find<QCheckBox>(*c, "duck")->click();
  Json state = stateJson();
  EXPECT_EQ(state["duckOnDictation"], false);
  EXPECT_EQ(state["companionKey"], "kept");
  find<QComboBox>(*c, "position")->setCurrentIndex(1);
  // The position is stored by name, not by its index in the list, so reordering the list would not
  // change what a stored value means.
  EXPECT_EQ(store->string(IndicatorPosition::key), std::optional<std::string>("bottomLeft"));
  find<QPushButton>(*c, "changeHotkey")->click();
  EXPECT_EQ(pickers, std::vector<ports::HotkeyTarget>{ports::HotkeyTarget::dictation});
  ::unsetenv("TTS_WHISPER_MODEL");
}

// Each setup row reports its fact in this session (offscreen, no sound
// server, whisper-cli where TTS_WHISPER_CLI says) and offers a button only
// where something can be done from here.
TEST_F(DictationPaneTest, SetupRowsReportTheSessionsFacts) {
  const char* standin = std::getenv("TTS_WHISPER_CLI");
  ASSERT_NE(standin, nullptr) << "run inside tests/scratch-env";
  // A copy, since the pointer from getenv() may no longer be good once setenv() changes the
  // variable. It is needed again at the end to put the value back.
  const std::string found = standin;
  const std::string missing = (fs::temp_directory_path() / "no-such-whisper-cli").string();
  // An absent `key` stands for no stored shortcut, which gives the default one. `hearing` is the
  // start of the input row's status.
  struct Case {
    const char* name;
    std::string whisper;
    std::optional<HotkeyConfig> key;
    std::string recognizer;  // the start of the row's status
    std::string hearing;
    bool chooseAnother;
  };
  const Case cases[] = {
      {"whisper-cli found, the default key", found, std::nullopt, "whisper-cli found: " + found,
       "No X11 display: keys cannot be heard", false},
      {"no whisper-cli, fn kept from elsewhere", missing, HotkeyConfig::fnKey(),
       "whisper-cli is not installed: build it from whisper.cpp and put it in ~/.local/bin",
       "The fn key cannot be seen on Linux; choose another key", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ::setenv("TTS_WHISPER_CLI", k.whisper.c_str(), 1);
    if (k.key)
      k.key->save(*store);
    else
      store->remove(HotkeyConfig::dictationStorageKey);
    // Cleared for each case, because the check at the end of the loop expects the list to hold
    // exactly one request.
    pickers.clear();
    auto c = open(ports::SettingsPane::dictation);
    auto row = [&](const char* name) { return find<QWidget>(*c, name); };
    auto status = [&](const char* name) { return row(name)->findChild<QLabel*>("status")->text().toStdString(); };
    // Whether a row is ready is read from its badge's accessible name, which needs no capture and
    // no colours.
    auto ok = [&](const char* name) { return row(name)->findChild<QWidget*>("badge")->accessibleName() == "Ready"; };
    auto button = [&](const char* name) { return row(name)->findChild<QPushButton*>("action"); };

    // rfind() with position 0 can match only at the very start, so this is a "starts with" test;
    // the text after the prefix is left open.
    EXPECT_EQ(status("recognizerRow").rfind(k.recognizer, 0), 0u) << status("recognizerRow");
    EXPECT_EQ(ok("recognizerRow"), k.whisper == found);
    EXPECT_EQ(button("recognizerRow"), nullptr);
    // The first look asks the sound server off the main queue; the pane's
    // refresh shows the answer once it is in.
    const std::string asking = "Asking the sound server for a microphone\u2026";
    // The thirty seconds are an upper limit: the wait ends as soon as the row says something else.
    // Checking the text straight away could catch the row while it is still asking.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status("micRow") != asking; }, 30000)) << "the row kept asking";
    // No sound server in this session: never "Access granted".
    EXPECT_EQ(status("micRow"), "No sound server: start PulseAudio or PipeWire");
    EXPECT_FALSE(ok("micRow"));
    EXPECT_NE(button("micRow"), nullptr);
    // Offscreen: no X server, so nothing is typed into other windows.
    EXPECT_EQ(status("accessRow").rfind("No X server with XTest", 0), 0u) << status("accessRow");
    EXPECT_FALSE(ok("accessRow"));
    EXPECT_EQ(button("accessRow"), nullptr);
    EXPECT_EQ(status("inputRow").rfind(k.hearing, 0), 0u) << status("inputRow");
    EXPECT_FALSE(ok("inputRow"));
    QPushButton* choose = button("inputRow");
    ASSERT_NE(choose, nullptr);
    // This row has its button in both cases, and only its visibility differs, so a null check as
    // for the recognizer row would not do. isVisibleTo() asks whether it would show along with the
    // window.
    EXPECT_EQ(choose->isVisibleTo(c->window()), k.chooseAnother);
    if (k.chooseAnother) {
      EXPECT_EQ(choose->text(), "Choose another key\u2026");
      choose->click();
      EXPECT_EQ(pickers, std::vector<ports::HotkeyTarget>{ports::HotkeyTarget::dictation});
    }
    // Looks through all the pane's labels in both cases, so no row may fall back to words or key
    // symbols that belong to the Mac.
    for (QLabel* label : c->currentPane()->findChildren<QLabel*>())
      for (const char* mac : {"Access granted", "System Settings", "Accessibility", "Input Monitoring", "\u2318",
                              "\u2325", "Cmd", "Option+"})
        EXPECT_EQ(label->text().indexOf(QString::fromUtf8(mac)), -1) << label->text().toStdString();
  }
  ::setenv("TTS_WHISPER_CLI", found.c_str(), 1);
  // The key stored by the second case would otherwise stay in the shared defaults and be shown in
  // later tests.
  store->remove(HotkeyConfig::dictationStorageKey);
}

using VoicesPaneTest = Fixture;

TEST_F(VoicesPaneTest, RowsMarkTheStoredVoiceAndAClickStoresAnother) {
  auto c = open(ports::SettingsPane::voice);
  QWidget* pane = c->currentPane();
  // Finds the marked rows by what is painted, not by a property. It returns a list, so that two
  // marked rows, or none, fail the comparison as well as the wrong one.
  auto marked = [&] {
    QStringList ids;
    for (const auto& entry : speech::VoiceCatalog::all()) {
      // The id is passed with its length, so the lookup does not depend on a terminating zero
      // after it.
      QWidget* row = pane->findChild<QWidget*>(QString::fromUtf8(entry.id.data(), int(entry.id.size())));
      const QImage image = row->grab().toImage();
      // A marked row's mark is an accent disc.
      if (countPixels(image, QRect(0, 0, 20, image.height()), accentLike) > 20) ids << row->objectName();
    }
    return ids;
  };
  EXPECT_EQ(marked(), QStringList{"am_onyx"});
  QWidget* emma = pane->findChild<QWidget*>("bf_emma");
  // The click lands 60 pixels in, to the right of the 20-pixel strip in which marked() looks for
  // the disc, so it is the row itself that has to react.
  QTest::mouseClick(emma, Qt::LeftButton, {}, QPoint(60, emma->height() / 2));
  EXPECT_EQ(marked(), QStringList{"bf_emma"});
  Json state = stateJson();
  EXPECT_EQ(state["voice"], "bf_emma");
  EXPECT_EQ(state["companionKey"], "kept");
  EXPECT_EQ(state["speed"], 1.5);
  EXPECT_EQ(preview->state(), PreviewState::idle());  // selecting never previews
  capture(c->window(), "settings-voices.png");
}

TEST_F(VoicesPaneTest, PlayButtonsFollowThePreviewAndUseThePaneSpeed) {
  auto c = open(ports::SettingsPane::voice);
  QWidget* bella = c->currentPane()->findChild<QWidget*>("af_bella");
  auto* play = bella->findChild<QPushButton*>("play");
  auto* other = c->currentPane()->findChild<QWidget*>("af_heart")->findChild<QPushButton*>("play");
  EXPECT_EQ(play->toolTip(), "Preview af_bella");
  auto* speed = find<QSlider>(*c, "speed");
  // The slider counts in tenths: 13 is shown as 1.3x and stored as 1.3.
  speed->setValue(13);
  EXPECT_EQ(find<QLabel>(*c, "speedValue")->text(), "1.3x");
  EXPECT_EQ(stateJson()["speed"], 1.3);
  play->click();
  // Read before the main loop runs again, so the tooltip has to change during the click. The other
  // voice's button must keep its own text.
  EXPECT_EQ(play->toolTip(), "Synthesizing preview\u2026");
  EXPECT_EQ(other->toolTip(), "Preview af_heart");
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return play->toolTip() == "Stop preview"; }));
  // The cache name holds the voice and the speed with two decimals. 1.30 shows that the sample was
  // made at the pane's speed and not at the 1.5 the state file started with.
  EXPECT_TRUE(fs::exists(fs::path(preview->cacheDir()) / "af_bella@1.30.wav"));
  play->click();  // the stop button of the playing voice
  EXPECT_EQ(preview->state(), PreviewState::idle());
  EXPECT_EQ(play->toolTip(), "Preview af_bella");
}

TEST_F(VoicesPaneTest, ADragWritesOnceOnReleaseAndTicksWaitForIt) {
  auto c = open(ports::SettingsPane::voice);
  auto* speed = find<QSlider>(*c, "speed");
  // Holding the slider down marks a drag in progress; setValue() then stands for moving it, here
  // to 2.0.
  speed->setSliderDown(true);
  speed->setValue(20);
  // If ticks followed the file during a drag, the handle would jump to 12 under the user's hand;
  // if the drag wrote as it went, the file would read 2.0 before release. The checks below rule
  // out both.
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [](Json& o) { o["speed"] = 1.2; }));  // another program, mid-drag
  platform::runMainLoopFor(1.8);  // a tick passes
  EXPECT_EQ(speed->value(), 20);
  EXPECT_EQ(stateJson()["speed"], 1.2);
  speed->setSliderDown(false);
  // Release writes the dragged value over the 1.2 written meanwhile: the user's last action wins.
  EXPECT_EQ(stateJson()["speed"], 2.0);
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [](Json& o) { o["speed"] = 1.2; }));
  // With no drag under way the same outside change is taken up by a tick, and 1.2 puts the slider
  // at 12.
  EXPECT_TRUE(platform::runMainLoopFor(3, [&] { return speed->value() == 12; }));
  EXPECT_EQ(find<QLabel>(*c, "speedValue")->text(), "1.2x");
}

TEST_F(VoicesPaneTest, ThePronunciationCardAddsTrimmedEntriesAndKeepsFieldsOnFailure) {
  auto c = open(ports::SettingsPane::voice);
  QWidget* pane = c->currentPane();
  EXPECT_NE(pane->findChild<QLabel*>("lexiconEmpty"), nullptr);
  auto* match = find<QLineEdit>(*c, "lexiconMatch");
  auto* say = find<QLineEdit>(*c, "lexiconSay");
  auto* add = find<QPushButton>(*c, "lexiconAdd");
  EXPECT_FALSE(add->isEnabled());
  // One too many conditions would hide which one counts: here the text is not empty, so only its
  // length of 65 can keep the button disabled.
  match->setText(QString(65, 'm'));
  EXPECT_FALSE(add->isEnabled());
  match->setText("  nginx ");
  say->setText(" engine x");
  QTest::keyClick(say, Qt::Key_Return);  // Return adds nothing
  EXPECT_TRUE(Lexicon::load(lexiconDir).empty());
  add->click();
  // The spaces around both texts are gone, and there is one entry, so Return before the click
  // added nothing.
  ASSERT_EQ(Lexicon::load(lexiconDir), (std::vector<Lexicon::Entry>{{"nginx", "engine x"}}));
  EXPECT_TRUE(match->text().isEmpty());
  EXPECT_TRUE(say->text().isEmpty());
  EXPECT_EQ(pane->findChildren<QWidget*>("lexiconRow").size(), 1);

  // A full lexicon refuses a new word: the fields keep it and the card says why.
  std::vector<Lexicon::Entry> full;
  // 500 entries, w0 to w499. "fresh" is not among them, so adding it would need a new place and
  // not replace an entry.
  for (int i = 0; i < 500; ++i) full.push_back({"w" + std::to_string(i), ""});
  Lexicon::save(lexiconDir, full);
  match->setText("fresh");
  say->setText("new");
  add->click();
  EXPECT_EQ(match->text(), "fresh");
  auto* error = find<QLabel>(*c, "lexiconError");
  EXPECT_FALSE(error->isHidden());
  EXPECT_TRUE(error->text().contains("full"));

  // Written elsewhere: shown by the next tick, typed text untouched.
  Lexicon::save(lexiconDir, {{"k8s", ""}, {"a.b", "dot"}});
  EXPECT_TRUE(platform::runMainLoopFor(3, [&] { return pane->findChildren<QWidget*>("lexiconRow").size() == 2; }));
  EXPECT_EQ(match->text(), "fresh");
  // Rows follow the order of the saved list, so the first is "k8s". Its empty replacement means
  // that the word is left out of speech, which the row has to say.
  QWidget* first = pane->findChildren<QWidget*>("lexiconRow").front();
  EXPECT_EQ(first->findChild<QLabel*>("say")->text(), "(not spoken)");
  auto* remove = first->findChild<QPushButton*>("remove");
  EXPECT_EQ(remove->toolTip(), "Remove \"k8s\"");
  remove->click();
  // Removing takes out this entry alone and writes the rest back.
  EXPECT_EQ(Lexicon::load(lexiconDir), (std::vector<Lexicon::Entry>{{"a.b", "dot"}}));
}

using WelcomeTest = Fixture;

TEST_F(WelcomeTest, TheWindowDrawsItsPageAndDoneClosesAndMarksShown) {
  store->remove(OnboardingState::welcomeShownKey);
  HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}.save(*store);
  // configure() has to come before presentNow(), which takes no arguments and works from what was
  // given here. The preview is passed as a function that returns it, not as the object.
  WelcomeWindow::configure(std::make_shared<FileStateStore>(ServiceState::path()), {store, nullptr, [this] { return preview; }, setupFacts});
  // Taken before the window exists, so that showing it must add one hold and closing it must bring
  // the count back to this value.
  const auto holds = ActivationPolicyCoordinator::shared().currentRefCount();
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size(), QSize(520, 640));
  EXPECT_EQ(ActivationPolicyCoordinator::shared().currentRefCount(), holds + 1);
  const QImage image = capture(w, "welcome.png");
  // A dark page; the hear button in the accent gradient.
  EXPECT_LT(image.pixelColor(w->width() - 5, w->height() / 2).red(), 60);
  auto* hear = w->findChild<QPushButton*>("hear");
  ASSERT_NE(hear, nullptr);
  const QRect button = rectIn(hear, w);
  // 520 - 2 * 24 - 2 = 470: the button has to fill the width between the 24-pixel margins, with
  // two pixels of slack.
  EXPECT_GT(button.width(), 520 - 2 * 24 - 2);
  // More than half of the button's area has to be in the accent colour; its text and the rounded
  // corners take up the rest.
  EXPECT_GT(countPixels(image, button, accentLike), button.width() * button.height() / 2);
  EXPECT_EQ(hear->text(), "Hear how it sounds");
  // The talk section shows the stored key and what this session makes of
  // it (offscreen: no X server hears keys), and that the model is there (the
  // stand-in whisper-cli and the fixture model are; TheModelLineFollowsTheModelFile
  // takes the model away).
  QWidget* talk = w->findChild<QWidget*>("talkSection");
  ASSERT_NE(talk, nullptr);
  EXPECT_EQ(talk->findChild<QLabel*>("keyChip")->text(), "F13");
  EXPECT_EQ(talk->findChild<QLabel*>("shortcutText")->text(),
            "No X11 display: keys cannot be heard; run Murla in an X11 session.");
  QStringList texts;
  for (QLabel* label : talk->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("The dictation model is downloaded. Runs fully on-device.")) << texts.join(" | ").toStdString();
  auto* picker = w->findChild<QComboBox*>("voicePicker");
  EXPECT_EQ(picker->currentText(), "Onyx (American male)");
  EXPECT_EQ(picker->count(), 5);
  // Every voice's name fits the picker's text field, whichever is chosen.
  QStyleOptionComboBox option;
  // The style works out the text field from this option, filled in with the picker's own size,
  // state and font. That leaves out the frame and the arrow, so the loop compares each name with
  // the room it really has.
  option.initFrom(picker);
  option.editable = false;
  const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, picker);
  for (int i = 0; i < picker->count(); ++i)
    EXPECT_LE(picker->fontMetrics().horizontalAdvance(picker->itemText(i)), field.width())
        << picker->itemText(i).toStdString();

  hear->click();
  // Disabled while the sample is being made, so a second click cannot start another; it comes back
  // as "Stop" once playing.
  EXPECT_FALSE(hear->isEnabled());
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return hear->text() == "Stop"; }));
  // Return on the window acts as Done, even with the sample still playing. window() is null
  // afterwards, so `w` and `hear` must not be used below this point.
  QTest::keyClick(w, Qt::Key_Return);
  EXPECT_EQ(WelcomeWindow::window(), nullptr);
  EXPECT_TRUE(OnboardingState::wasShown(*store));
  EXPECT_EQ(ActivationPolicyCoordinator::shared().currentRefCount(), holds);
}

// The welcome window in Linux words: key chips as the menu names them, the
// tray rather than a menu bar, and whisper-cli's absence said with how to
// get it.
TEST_F(WelcomeTest, ItsWordsAreLinuxWords) {
  store->remove(HotkeyConfig::dictationStorageKey);
  store->remove(HotkeyConfig::speakStorageKey);
  // Copied before setenv() changes the variable, and put back at the end so that later tests find
  // the same program.
  const std::string standin = std::getenv("TTS_WHISPER_CLI") ? std::getenv("TTS_WHISPER_CLI") : "";
  ::setenv("TTS_WHISPER_CLI", (fs::temp_directory_path() / "no-such-whisper-cli").c_str(), 1);
  WelcomeWindow::configure(std::make_shared<FileStateStore>(ServiceState::path()), {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  ASSERT_NE(w, nullptr);
  QStringList chips, texts;
  for (QLabel* label : w->findChildren<QLabel*>()) {
    texts << label->text();
    if (label->objectName() == "keyChip") chips << label->text();
  }
  for (QAbstractButton* button : w->findChildren<QAbstractButton*>()) texts << button->text();
  // The order is that of the page: the speak shortcut first, then dictation. Both keys were
  // removed above, so these are the defaults.
  EXPECT_EQ(chips, (QStringList{"Alt+Super+S", "Alt+Super+D"}));
  // Joined with line breaks so that the end of one text and the start of the next cannot together
  // form one of the words searched for.
  const QString all = texts.join('\n');
  for (const char* mac : {"menu bar", "\u2318", "\u2325", "\u2303", "\u21E7", "Cmd", "Option", "fn ",
                          "System Settings", "Finder", "Mac"})
    EXPECT_EQ(all.indexOf(QString::fromUtf8(mac)), -1) << mac;
  EXPECT_TRUE(texts.contains("The tray icon is home: voices, speed, history, and Settings all live there."));
  EXPECT_TRUE(texts.contains("Reopen anytime from the tray menu (Welcome\u2026)"));
  EXPECT_TRUE(texts.contains("whisper-cli is not installed: build it from whisper.cpp and put it in ~/.local/bin "
                             "(the README's \"The recogniser\" says how)."))
      << all.toStdString();
  // The window is reached through static functions and would outlast the test. Closing it lets the
  // next test's presentNow() start on a new one.
  w->close();
  ::setenv("TTS_WHISPER_CLI", standin.c_str(), 1);
}

// The model line says the fact: where the model comes from while its file
// is missing, that it is there once it is, also when the file arrives while
// the window is open (the line is said anew when the user comes back to it).
TEST_F(WelcomeTest, TheModelLineFollowsTheModelFile) {
  // The variable may be unset, which is remembered through this pointer being null; its text is
  // copied because setenv() below may replace it. The end of the test restores the value or unsets
  // the variable accordingly.
  const char* pinned = std::getenv("TTS_WHISPER_MODEL");
  const std::string before = pinned ? pinned : "";
  const std::string model = (fs::temp_directory_path() / "welcome-model.bin").string();
  fs::remove(model);
  ::setenv("TTS_WHISPER_MODEL", model.c_str(), 1);
  const QString missing = "First time only: open the tray's Dictation menu and choose Download model (about 466 MiB). "
                          "Runs fully on-device after that.";
  const QString present = "The dictation model is downloaded. Runs fully on-device.";
  // Looks up the window on each call, because the test closes one and presents another, and a kept
  // label would belong to the first.
  auto line = [] { return WelcomeWindow::window()->findChild<QLabel*>("talkSetup")->text(); };

  ASSERT_TRUE(files::writeAtomically(model, "weights").ok());
  WelcomeWindow::configure(std::make_shared<FileStateStore>(ServiceState::path()), {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  ASSERT_NE(WelcomeWindow::window(), nullptr);
  EXPECT_EQ(line(), present);
  WelcomeWindow::window()->close();

  fs::remove(model);
  // A second presentNow() needs no new configure(), and it shows the page although it was shown
  // before. The line is worked out afresh for the new window.
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  EXPECT_EQ(line(), missing);
  // The model is downloaded from the tray meanwhile; the user comes back.
  ASSERT_TRUE(files::writeAtomically(model, "weights").ok());
  // A second window takes the activation away, so that coming back to `w` is a real change of
  // activation, on which the line is renewed.
  QWidget other;
  other.show();
  other.activateWindow();
  // If `other` were not active yet, activating `w` might change nothing and the text would not be
  // renewed.
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return other.isActiveWindow(); }));
  w->activateWindow();
  EXPECT_TRUE(platform::runMainLoopFor(5, [&] { return line() == present; })) << line().toStdString();
  w->close();
  if (pinned) {
    ::setenv("TTS_WHISPER_MODEL", before.c_str(), 1);
  } else {
    ::unsetenv("TTS_WHISPER_MODEL");
  }
  fs::remove(model);
}

TEST_F(WelcomeTest, AFailedSampleShowsItsMessageAndTryAgain) {
  // Replaces the fixture's synthesizer. The exception must reach the page as a failed preview with
  // its message, not end the program.
  preview->setSynthesizer([](const std::string&, double, const std::string&, std::stop_token) {
    throw std::runtime_error(std::string(200, 'x'));
  });
  WelcomeWindow::configure(std::make_shared<FileStateStore>(ServiceState::path()), {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  auto* hear = w->findChild<QPushButton*>("hear");
  hear->click();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return hear->text() == "Try again"; }));
  auto* error = w->findChild<QLabel*>("previewError");
  EXPECT_FALSE(error->isHidden());
  // The message has 200 characters and no ellipsis of its own, so ending in one shows that it was
  // cut. The next check keeps the label within the 520-pixel window.
  EXPECT_TRUE(error->text().endsWith(QChar(0x2026)));
  EXPECT_LE(rectIn(error, w).right(), 520);
  w->close();
}

}  // namespace
}  // namespace murla::settings

namespace murla::settings {
namespace {

using AgentsPaneTest = Fixture;

TEST_F(AgentsPaneTest, RowsOfferConnectOrTheirCommandAndCopyARunnableOne) {
  int connects = 0;
  auto ctx = context();
  ctx.actions.connectClaudeCode = [&] { ++connects; };
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::agents);
  QWidget* pane = c.currentPane();
  QWidget* claude = pane->findChild<QWidget*>("claude-code");
  ASSERT_NE(claude, nullptr);
  // This agent is connected by a button, so its row has neither a badge nor a command to show,
  // unlike the six rows below.
  EXPECT_EQ(claude->findChild<QLabel*>("badge"), nullptr);
  EXPECT_EQ(claude->findChild<QPushButton*>("showCommand"), nullptr);
  claude->findChild<QPushButton*>("connect")->click();
  EXPECT_EQ(connects, 1);

  const std::pair<const char*, const char*> badges[] = {
      {"codex", "Available"}, {"gemini", "Available"}, {"aider", "Available"},
      {"cline", "Experimental"}, {"opencode", "Experimental"}, {"pi", "Available"}};
  for (const auto& [id, badge] : badges) {
    QWidget* row = pane->findChild<QWidget*>(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->findChild<QLabel*>("badge")->text(), badge) << id;
  }
  // One row expands; the others stay shut; Hide shuts it again.
  QWidget* aider = pane->findChild<QWidget*>("aider");
  auto* toggle = aider->findChild<QPushButton*>("showCommand");
  toggle->click();
  // isVisibleTo() judges the section relative to the given ancestor, so the result does not depend
  // on what lies above it.
  EXPECT_TRUE(aider->findChild<QWidget*>("commandSection")->isVisibleTo(aider));
  EXPECT_FALSE(pane->findChild<QWidget*>("codex")->findChild<QWidget*>("commandSection")->isVisibleTo(pane));
  // The chip keeps the short form. When copying, "tts" gives way to the value of TTS_CTL_CMD and
  // the rest, "on --source aider", stays, so the clipboard differs from what is shown.
  EXPECT_EQ(aider->findChild<QLabel*>("chip")->text(), "tts on --source aider");
  // With the companion tool named outright, Copy puts the runnable form.
  ::setenv("TTS_CTL_CMD", "/usr/bin/node /opt/murla/ctl.js", 1);
  aider->findChild<QPushButton*>("copy")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "/usr/bin/node /opt/murla/ctl.js on --source aider");
  ::unsetenv("TTS_CTL_CMD");
  toggle->click();
  EXPECT_FALSE(aider->findChild<QWidget*>("commandSection")->isVisibleTo(aider));
  EXPECT_TRUE(toggle->text().startsWith("Show command"));
}

}  // namespace
}  // namespace murla::settings

namespace murla::settings {
namespace {

// Two kinds of "nothing" are kept apart: an empty list means that no phone is paired, while no
// list at all means that it could not be read. The pane clears its rows only for the first.
struct ScriptedDevices : ports::PairedDevices {
  std::optional<std::vector<ports::PairedDevice>> next = std::vector<ports::PairedDevice>{};
  // Counts the reads, so a test can tell that the pane asked again.
  int reads = 0;
  std::optional<std::vector<ports::PairedDevice>> list() override {
    ++reads;
    return next;
  }
};

using DevicesPaneTest = Fixture;

TEST_F(DevicesPaneTest, ListsPairedPhonesAndRemovesOnlyWhenConfirmed) {
  auto devices = std::make_shared<ScriptedDevices>();
  std::vector<std::string> unpaired, asked;
  // Captured by reference, like the lists, so changing it later turns the same dialog function
  // from Cancel into a confirmation.
  bool answer = false;
  int pairs = 0;
  auto ctx = context();
  ctx.devices = devices;
  ctx.actions.unpairDevice = [&](const std::string& fp) { unpaired.push_back(fp); };
  ctx.actions.pairIPhone = [&] { ++pairs; };
  ctx.confirmRemoval = [&](const std::string& label) {
    asked.push_back(label);
    return answer;
  };
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::devices);
  QWidget* pane = c.currentPane();
  ASSERT_NE(pane->findChild<QPushButton*>("pairIPhone"), nullptr);
  EXPECT_EQ(pane->findChild<QPushButton*>("remove"), nullptr);
  EXPECT_EQ(pane->findChild<QPushButton*>("pairAnother"), nullptr);
  pane->findChild<QPushButton*>("pairIPhone")->click();

  const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
  // Times are in milliseconds: 86400e3 is one day and 300e3 is five minutes, hence "last seen 5
  // minutes ago". The second phone has no last-seen time and must not mention one.
  devices->next = std::vector<ports::PairedDevice>{{"Ana's iPhone", now - 86400e3, now - 300e3, "ab12cd34"},
                                                   {"Work phone", now - 2 * 86400e3, std::nullopt, "ef56ab78"}};
  // The pane was open before the phones appeared, so its own refresh has to find them. Rows are
  // named after the fingerprint, which stays unique if two phones share a label.
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return pane->findChild<QWidget*>("device-ab12cd34") != nullptr; }));
  const QString first = pane->findChild<QWidget*>("device-ab12cd34")->findChild<QLabel*>("subtitle")->text();
  EXPECT_TRUE(first.startsWith("Paired ")) << first.toStdString();
  EXPECT_TRUE(first.endsWith(QStringLiteral(" \u00B7 last seen 5 minutes ago"))) << first.toStdString();
  const QString second = pane->findChild<QWidget*>("device-ef56ab78")->findChild<QLabel*>("subtitle")->text();
  EXPECT_FALSE(second.contains("last seen"));
  pane->findChild<QPushButton*>("pairAnother")->click();
  // One click on the button of the empty pane and one on "Pair another": both run the same action.
  EXPECT_EQ(pairs, 2);
  // Two rows: one divider between them and one above "Pair another…".
  EXPECT_EQ(pane->findChildren<QFrame*>("divider").size(), 2);

  // A list caught half-written keeps the rows.
  devices->next = std::nullopt;
  // Long enough for the pane to read the missing list; waiting for the row would return at once,
  // as it is already there.
  platform::runMainLoopFor(3.5);
  EXPECT_NE(pane->findChild<QWidget*>("device-ab12cd34"), nullptr);

  // Set before the click, so the read that follows the removal finds the phone gone. The main loop
  // does not run until after the second click, so the rows are not rebuilt meanwhile and `remove`
  // stays usable.
  devices->next = std::vector<ports::PairedDevice>{{"Work phone", now - 2 * 86400e3, std::nullopt, "ef56ab78"}};
  auto* remove = pane->findChild<QWidget*>("device-ab12cd34")->findChild<QPushButton*>("remove");
  remove->click();  // answered Cancel
  EXPECT_EQ(asked, std::vector<std::string>{"Ana's iPhone"});
  EXPECT_TRUE(unpaired.empty());
  answer = true;
  // Noted just before the confirmed click, so the check after it shows that a new read took place
  // within two seconds.
  const int readsBefore = devices->reads;
  remove->click();
  EXPECT_EQ(unpaired, std::vector<std::string>{"ab12cd34"});  // the fingerprint, not the label
  EXPECT_TRUE(platform::runMainLoopFor(2, [&] { return devices->reads > readsBefore; }));
  EXPECT_TRUE(platform::runMainLoopFor(2, [&] { return pane->findChild<QWidget*>("device-ab12cd34") == nullptr; }));
}

}  // namespace
}  // namespace murla::settings

namespace murla::settings {
namespace {

using TerminalSkillTest = Fixture;

TEST_F(TerminalSkillTest, TheInstallBlockCopiesBothLinesAndSaysCopiedForASecondAndAHalf) {
  auto ctx = context();
  ctx.terminalSkill = ports::TerminalSkillContent{"first command\nsecond command",
                                                  {{"/tts --on", "narrate every response"}, {"read this to me", "<b>plain</b>"}},
                                                  "https://example.org/claude-code"};
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::agents);
  QWidget* card = c.currentPane()->findChild<QWidget*>("terminalSkill");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChild<QLabel*>("command")->text(), "first command\nsecond command");
  auto* copy = card->findChild<QPushButton*>("copyCommand");
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "first command\nsecond command");
  EXPECT_EQ(copy->text(), "Copied");
  // 1.0 + 0.8 = 1.8 seconds after the first click, but only 0.8 after the second. With a wait of
  // 1.5 seconds the button can still say "Copied" only if the second click started the wait again.
  platform::runMainLoopFor(1.0);
  copy->click();  // the wait starts over
  platform::runMainLoopFor(0.8);
  EXPECT_EQ(copy->text(), "Copied");
  EXPECT_TRUE(platform::runMainLoopFor(3, [&] { return copy->text() == "Copy"; }));
  // Notes are text, never markup; the docs link names the page.
  bool plainNote = false;
  // Compares the label's text with its tags in place: a note that had them removed or escaped
  // would not match.
  for (QLabel* label : card->findChildren<QLabel*>()) plainNote = plainNote || label->text() == "<b>plain</b>";
  EXPECT_TRUE(plainNote);
  EXPECT_TRUE(card->findChild<QLabel*>("docs")->text().contains("https://example.org/claude-code"));
  // Without the text the card is not there.
  c.showSettings(ports::SettingsPane::general);
  // The fixture's context sets no `terminalSkill`, so a second controller made from it shows the
  // Agents pane without that card.
  SettingsWindowController bare(context());
  bare.showSettings(ports::SettingsPane::agents);
  EXPECT_EQ(bare.currentPane()->findChild<QWidget*>("terminalSkill"), nullptr);
}

}  // namespace
}  // namespace murla::settings
