// The settings window (settings_window.cpp): its size, place and sidebar,
// the pane and frame it remembers, Ctrl+W, and the state store it hands its
// panes.
#include "tests/focus_walk.h"
#include "tests/settings/settings_fixture.h"

#include <algorithm>

namespace murla::settings {
namespace {

using namespace ui_fixture;

using SettingsWindowTest = Fixture;

TEST_F(SettingsWindowTest, OpensCentredAtItsDefaultSizeAndDrawsItsSidebarAndCards) {
  auto c = open(ports::SettingsPane::general);
  QWidget* w = c->window();
  EXPECT_EQ(w->windowTitle(), "Settings");
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Its own size, held within a screen narrower than that (the offscreen
  // platform's is 800 wide).
  EXPECT_EQ(w->size(), QSize(std::min(820, screen.width()), 580));
  EXPECT_EQ(w->minimumSize(), QSize(760, 540));
  EXPECT_LE(std::abs(w->geometry().center().x() - screen.center().x()), 1);
  QStringList labels;
  for (int i = 0; i < c->sidebar()->count(); ++i) labels << c->sidebar()->item(i)->text();
  EXPECT_EQ(labels, QStringList({"General", "Voices", "Captions", "Dictation", "Agents", "Devices"}));
  EXPECT_EQ(c->sidebar()->width(), 200);

  const QImage image = capture(w, "settings-general.png");
  auto* title = c->currentPane()->findChild<QLabel*>("paneTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "General");
  // 24 px clear of the sidebar and of the top, then the 28 px bold line.
  const QRect titleRect = rectIn(title, w);
  EXPECT_EQ(titleRect.topLeft(), QPoint(200 + 24, 24));
  EXPECT_EQ(title->font().pixelSize(), 28);
  EXPECT_TRUE(title->font().bold());
  auto ink = [](QColor c) { return c.red() < 100 && c.green() < 100 && c.blue() < 100; };
  EXPECT_EQ(countPixels(image, QRect(200, 0, 620, 24), ink), 0);
  EXPECT_GT(countPixels(image, titleRect, ink), 200);
  // The first card's body is the control background, set off from the window's.
  auto* body = c->currentPane()->findChild<QWidget*>("cardBody");
  ASSERT_NE(body, nullptr);
  const QRect card = rectIn(body, w);
  EXPECT_EQ(card.left(), 200 + 24);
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
  const QRect row = list->visualItemRect(list->item(3)).translated(list->mapTo(c->window(), QPoint(0, 0)));
  const QRect symbol(row.left(), row.top(), 26, row.height());
  const QColor text = list->palette().color(QPalette::HighlightedText);
  const int lit = countPixels(image, symbol, [&](QColor p) {
    return std::abs(p.red() - text.red()) < 40 && std::abs(p.green() - text.green()) < 40 &&
           std::abs(p.blue() - text.blue()) < 40;
  });
  EXPECT_GT(lit, 25) << "the selected symbol in the selection's text colour";
  // An unselected row keeps its grey symbol.
  const QRect other = list->visualItemRect(list->item(0)).translated(list->mapTo(c->window(), QPoint(0, 0)));
  EXPECT_GT(countPixels(image, QRect(other.left(), other.top(), 26, other.height()),
                        [](QColor p) { return p.red() < 160 && std::abs(p.red() - p.blue()) < 20; }),
            25);
}

TEST_F(SettingsWindowTest, SidebarChoicesAreRememberedAndLeavingVoicesStopsThePreview) {
  auto c = open(ports::SettingsPane::general);
  preview->play("af_heart", 1.5);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return preview->state().kind == PreviewState::Kind::playing; }));
  c->sidebar()->setCurrentRow(1);  // onto Voices: the sample goes on
  EXPECT_EQ(preview->state().kind, PreviewState::Kind::playing);
  EXPECT_EQ(store->string(SettingsWindowPolicy::lastPaneKey), std::optional<std::string>("voice"));
  c->sidebar()->setCurrentRow(2);
  EXPECT_EQ(store->string(SettingsWindowPolicy::lastPaneKey), std::optional<std::string>("captions"));
  EXPECT_EQ(c->selection(), ports::SettingsPane::captions);
  EXPECT_EQ(preview->state(), PreviewState::idle());
  // A new window starts where the last one was left.
  c.reset();
  SettingsWindowController again(context());
  EXPECT_EQ(again.selection(), ports::SettingsPane::captions);
  store->setString(SettingsWindowPolicy::lastPaneKey, "foo");
  SettingsWindowController unknown(context());
  EXPECT_EQ(unknown.selection(), ports::SettingsPane::general);
}

TEST_F(SettingsWindowTest, TheFrameIsSavedOnCloseAndRestoredOnlyWhereItCanBeSeen) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  {
    auto c = open(ports::SettingsPane::general);
    c->window()->setGeometry(screen.left() + 30, screen.top() + 40, 900, 600);
    c->close();
    EXPECT_FALSE(c->window()->isVisible());
  }
  const auto saved = SettingsWindowPolicy::parseFrame(store->string(SettingsWindowPolicy::frameKey).value_or(""));
  EXPECT_EQ(saved.width, 900);
  SettingsWindowController restored(context());
  EXPECT_EQ(restored.window()->geometry(), QRect(screen.left() + 30, screen.top() + 40, 900, 600));
  // A frame on a display that is gone: default size, centred.
  store->setString(SettingsWindowPolicy::frameKey, "{{-9000, -9000}, {900, 600}}");
  SettingsWindowController moved(context());
  EXPECT_EQ(moved.window()->size(), QSize(std::min(820, screen.width()), 580));
}

TEST_F(SettingsWindowTest, CtrlWClosesTheActiveWindowAndNothingElseDoes) {
  auto c = open(ports::SettingsPane::general);
  QWidget* w = c->window();
  ASSERT_TRUE(platform::runMainLoopFor(2, [&] { return QApplication::activeWindow() == w; }));
  const std::int64_t holds = ActivationPolicyCoordinator::shared().currentRefCount();
  EXPECT_GE(holds, 1);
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
  EXPECT_FALSE(c->hasKeyMonitor());
  EXPECT_EQ(ActivationPolicyCoordinator::shared().currentRefCount(), holds - 1);
}

// The panes show and write the store the window is handed: one of its own
// leaves the default file exactly as it was.
// The wheel turned over each pane from its top to its bottom, the pointer
// standing over each slider and drop-down in turn (and the pane's middle),
// scrolls the pane and changes no setting: a slider or drop-down takes the
// wheel only once it has the keyboard focus. The speed slider took the
// notches passing under the pointer and saved each (1.5x became 0.5x), and
// one notch over Position moved the dictation indicator. The window is made
// low, as on a low screen, until the pane scrolls.
TEST_F(SettingsWindowTest, AWheelOverEveryPaneScrollsItAndChangesNoSetting) {
  for (const auto& row : ports::settingsPaneTable()) {
    SCOPED_TRACE(std::string(row.title));
    auto memory = std::make_shared<test_support::MemoryStateStore>(Json{{"voice", "am_onyx"}, {"speed", 1.5}});
    NotingDefaults defaults(*store);
    auto ctx = context();
    ctx.state = std::make_shared<test_support::StoreStateModel>(memory);
    ctx.store = &defaults;
    SettingsWindowController c(ctx);
    c.showSettings(row.pane);
    QWidget* w = c.window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));  // where a control can have the focus
    auto* area = c.currentPane()->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    w->setMinimumSize(0, 0);
    for (int height = 300; height >= 120 && area->verticalScrollBar()->maximum() == 0; height -= 20) {
      w->resize(760, height);
      QApplication::processEvents();
    }
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0) << row.title << " does not scroll at this size";
    const int writesBefore = memory->writes();
    defaults.written.clear();
    std::vector<int> columns{area->viewport()->mapTo(w, area->viewport()->rect().center()).x()};
    const std::vector<QWidget*> settings = wheelSettings(c.currentPane());
    for (QWidget* control : settings) columns.push_back(control->mapTo(w, control->rect().center()).x());
    const std::set<QWidget*> over = wheelDownThrough(w, area, columns);
    EXPECT_EQ(area->verticalScrollBar()->value(), area->verticalScrollBar()->maximum()) << "the pane did not scroll";
    for (QWidget* control : settings)
      EXPECT_TRUE(over.count(control)) << control->objectName().toStdString() << " never came under the pointer";
    EXPECT_EQ(memory->writes(), writesBefore) << "the state file was written: " << memory->object().dump();
    EXPECT_TRUE(defaults.written.empty()) << "a default was written: " << defaults.written.front();
  }
}

// The keyboard's walk through every pane, with everything a pane can show
// on it (a pronunciation entry, a paired phone, the terminal skill, every
// agent's command open): each control Tab reaches (the sidebar, the pane's
// column, buttons flat or bordered, the voices' round preview buttons, check
// boxes, sliders, fields, the drop-down) marks its focus at 3:1 or more
// against what it covers. The preview buttons and the flat Copy buttons
// changed no pixel; the style's own rim changed the others by 2.35:1.
TEST_F(SettingsWindowTest, EveryTabStopOfEveryPaneShowsAFocusMark) {
  ASSERT_EQ(LexiconEditor::add("nginx", "engine x", lexiconDir), std::nullopt);
  auto devices = std::make_shared<ScriptedDevices>();
  const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
  devices->next = std::vector<ports::PairedDevice>{{"Ana's iPhone", now - 86400e3, now - 300e3, "ab12cd34"}};
  for (const auto& row : ports::settingsPaneTable()) {
    SCOPED_TRACE(std::string(row.title));
    auto ctx = context();
    ctx.devices = devices;
    ctx.terminalSkill = ports::TerminalSkillContent{"first command\nsecond command", {{"/tts --on", "narrate"}},
                                                    "https://example.org/claude-code"};
    ctx.confirmRemoval = [](const std::string&) { return false; };
    SettingsWindowController c(ctx);
    c.showSettings(row.pane);
    QWidget* w = c.window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QWidget* pane = c.currentPane();
    if (row.pane == ports::SettingsPane::devices) {
      ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return pane->findChild<QWidget*>("device-ab12cd34") != nullptr; }));
    }
    for (auto* toggle : pane->findChildren<QPushButton*>("showCommand")) toggle->click();
    const QString id = QString::fromUtf8(row.id.data(), static_cast<qsizetype>(row.id.size()));
    const auto reached = test_support::expectFocusMarkAtEveryTabStop(w, captureDir() + "/settings-" + id);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), c.sidebar()), 1) << "the sidebar";
    const auto named = [&](const char* name) {
      return std::count_if(reached.begin(), reached.end(), [&](QWidget* w) { return w->objectName() == name; });
    };
    if (row.pane == ports::SettingsPane::voice) {
      EXPECT_EQ(named("play"), static_cast<long>(speech::VoiceCatalog::all().size())) << "the preview buttons";
      EXPECT_EQ(named("remove"), 1) << "the entry's remove button";
    }
    if (row.pane == ports::SettingsPane::agents) {
      EXPECT_EQ(named("copy"), pane->findChildren<QPushButton*>("showCommand").size()) << "every command's Copy";
      EXPECT_EQ(named("copyCommand"), 1) << "the terminal skill's Copy";
    }
    if (row.pane == ports::SettingsPane::devices) {
      EXPECT_EQ(named("remove"), 1) << "the phone's Remove";
    }
  }
}

// A click marks nothing: not the sidebar for a click on a row, not the pane
// for a click on its text, not a check box, slider or button it focuses,
// nor a button the keyboard had marked before the click. The next Tab marks
// the control it reaches. Each of these clicks drew the mark.
TEST_F(SettingsWindowTest, AClickDrawsNoFocusMarkAndTheNextTabDoes) {
  struct Case {
    const char* name;
    ports::SettingsPane pane;
    std::function<QWidget*(SettingsWindowController&)> clicked;
    // The control that takes the focus from the click (the pane's scrolled
    // view for its text).
    std::function<QWidget*(SettingsWindowController&)> focused;
    bool tabbedFirst = false;  // the keyboard focused it before the click
  };
  const auto named = [this](const char* name) {
    return [this, name](SettingsWindowController& c) { return find<QWidget>(c, name); };
  };
  const auto sidebar = [](SettingsWindowController& c) -> QWidget* { return c.sidebar(); };
  const auto paneView = [](SettingsWindowController& c) -> QWidget* {
    return c.currentPane()->findChild<QScrollArea*>();
  };
  const Case cases[] = {
      {"a sidebar row", ports::SettingsPane::general, sidebar, sidebar},
      {"the text of a pane", ports::SettingsPane::captions, named("cardTitle"), paneView},
      {"a check box", ports::SettingsPane::captions, named("captionsOn"), named("captionsOn")},
      {"a slider", ports::SettingsPane::captions, named("fontSize"), named("fontSize")},
      {"a button", ports::SettingsPane::captions, named("resetPosition"), named("resetPosition")},
      {"a button Tab had marked", ports::SettingsPane::captions, named("resetPosition"), named("resetPosition"), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SettingsWindowController c(context());
    c.showSettings(k.pane);
    QWidget* w = c.window();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QWidget* target = k.clicked(c);
    QWidget* focus = k.focused(c);
    ASSERT_TRUE(target && focus);
    if (auto* view = c.currentPane()->findChild<QScrollArea*>(); view->isAncestorOf(target))
      view->ensureWidgetVisible(target);
    if (k.tabbedFirst) {
      focus->setFocus(Qt::TabFocusReason);
      const auto before = test_support::countFocusMark(w, focus, Qt::TabFocusReason);
      ASSERT_GE(before.marked, before.outline) << "Tab marked it before the click";
    }
    // A row below the selected one, the middle of anything else.
    const QPoint at = target == c.sidebar() ? c.sidebar()->visualItemRect(c.sidebar()->item(2)).center()
                                            : target->rect().center();
    QTest::mouseClick(target == c.sidebar() ? c.sidebar()->viewport() : target, Qt::LeftButton, {}, at);
    test_support::expectNoMarkFromTheClickButFromTheNextKey(w, focus);
  }
}

// Given the focus (a click or Tab), the speed slider takes the wheel.
TEST_F(SettingsWindowTest, AFocusedSliderTakesTheWheel) {
  auto memory = std::make_shared<test_support::MemoryStateStore>(Json{{"voice", "am_onyx"}, {"speed", 1.5}});
  auto ctx = context();
  ctx.state = std::make_shared<test_support::StoreStateModel>(memory);
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::voice);
  QWidget* w = c.window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  auto* speed = find<QSlider>(c, "speed");
  c.currentPane()->findChild<QScrollArea*>()->ensureWidgetVisible(speed);
  speed->setFocus(Qt::TabFocusReason);
  const int before = speed->value();
  wheelNotch(w, speed->mapTo(w, speed->rect().center()));
  EXPECT_NE(speed->value(), before);
  EXPECT_NE(memory->object().value("speed", 1.5), 1.5);
}

using PaneStateStoreTest = Fixture;

TEST_F(PaneStateStoreTest, EveryControlWritesTheStoreTheWindowIsHanded) {
  struct Case {
    ports::SettingsPane pane;
    const char* control;
    const char* key;
    Json written;
  };
  const Case cases[] = {
      {ports::SettingsPane::captions, "captionsOn", "captions", true},
      {ports::SettingsPane::dictation, "duck", "duckOnDictation", false},
      {ports::SettingsPane::dictation, "voiceCommands", "voiceCommandsEnabled", false},
      {ports::SettingsPane::voice, "am_onyx", "voice", "am_onyx"},
  };
  const std::string before = stateText();
  for (const auto& k : cases) {
    auto memory = std::make_shared<test_support::MemoryStateStore>(Json{{"voice", "bf_emma"}, {"mine", 1}});
    auto ctx = context();
    ctx.state = std::make_shared<test_support::StoreStateModel>(memory);
    SettingsWindowController c(ctx);
    c.showSettings(k.pane);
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
    EXPECT_EQ(memory->writes(), 1) << k.control << ": opening the pane wrote nothing";
  }
  EXPECT_EQ(stateText(), before);
}

}  // namespace
}  // namespace murla::settings
