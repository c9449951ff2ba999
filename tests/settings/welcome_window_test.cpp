// The welcome window (welcome_window.cpp): its page, its Linux words, the
// model line and a failed sample.
#include "tests/settings/settings_fixture.h"
#include "tests/focus_walk.h"

#include "core/speech_setup.h"
#include "core/text.h"
#include "speech/speech_engine.h"

#include <QMenu>
#include <QPointer>
#include <QScopeGuard>

#include <fstream>
#include <functional>
#include <mutex>

namespace murla::settings {
namespace {

using namespace ui_fixture;

using WelcomeTest = Fixture;

TEST_F(WelcomeTest, TheWindowDrawsItsPageAndDoneClosesAndMarksShown) {
  store->remove(OnboardingState::welcomeShownKey);
  HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}.save(*store);
  WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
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
  EXPECT_GT(button.width(), 520 - 2 * 24 - 2);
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
  option.initFrom(picker);
  option.editable = false;
  const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, picker);
  for (int i = 0; i < picker->count(); ++i)
    EXPECT_LE(picker->fontMetrics().horizontalAdvance(picker->itemText(i)), field.width())
        << picker->itemText(i).toStdString();

  hear->click();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return hear->text() == "Stop"; }));
  // Return where no button has the focus is Done.
  picker->setFocus(Qt::TabFocusReason);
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
  const std::string standin = std::getenv("TTS_WHISPER_CLI") ? std::getenv("TTS_WHISPER_CLI") : "";
  ::setenv("TTS_WHISPER_CLI", (fs::temp_directory_path() / "no-such-whisper-cli").c_str(), 1);
  WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  ASSERT_NE(w, nullptr);
  QStringList chips, texts;
  for (QLabel* label : w->findChildren<QLabel*>()) {
    texts << label->text();
    if (label->objectName() == "keyChip") chips << label->text();
  }
  for (QAbstractButton* button : w->findChildren<QAbstractButton*>()) texts << button->text();
  EXPECT_EQ(chips, (QStringList{"Alt+Super+S", "Alt+Super+D"}));
  const QString all = texts.join('\n');
  for (const char* mac : {"menu bar", "\u2318", "\u2325", "\u2303", "\u21E7", "Cmd", "Option", "fn ",
                          "System Settings", "Finder", "Mac"})
    EXPECT_EQ(all.indexOf(QString::fromUtf8(mac)), -1) << mac;
  EXPECT_TRUE(texts.contains("The tray icon is home: voices, speed, history, and Settings all live there."));
  EXPECT_TRUE(texts.contains("Reopen anytime from the tray menu (Welcome\u2026)"));
  EXPECT_TRUE(texts.contains("whisper-cli is not installed: build it from whisper.cpp and put it in ~/.local/bin "
                             "(the README's \"The recogniser\" says how)."))
      << all.toStdString();
  w->close();
  ::setenv("TTS_WHISPER_CLI", standin.c_str(), 1);
}

// The model line says the fact: where the model comes from while its file
// is missing, that it is there once it is, also when the file arrives while
// the window is open (the line is said anew when the user comes back to it).
TEST_F(WelcomeTest, TheModelLineFollowsTheModelFile) {
  const char* pinned = std::getenv("TTS_WHISPER_MODEL");
  const std::string before = pinned ? pinned : "";
  const std::string model = (fs::temp_directory_path() / "welcome-model.bin").string();
  fs::remove(model);
  ::setenv("TTS_WHISPER_MODEL", model.c_str(), 1);
  const QString missing = "First time only: open the tray's Dictation menu and choose Download model (about 466 MiB). "
                          "Runs fully on-device after that.";
  const QString present = "The dictation model is downloaded. Runs fully on-device.";
  auto line = [] { return WelcomeWindow::window()->findChild<QLabel*>("talkSetup")->text(); };

  ASSERT_TRUE(files::writeAtomically(model, "weights").ok());
  WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  ASSERT_NE(WelcomeWindow::window(), nullptr);
  EXPECT_EQ(line(), present);
  WelcomeWindow::window()->close();

  fs::remove(model);
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  EXPECT_EQ(line(), missing);
  // The model is downloaded from the tray meanwhile; the user comes back.
  ASSERT_TRUE(files::writeAtomically(model, "weights").ok());
  QWidget other;
  other.show();
  other.activateWindow();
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

// The keyboard's walk through the welcome window: it opens with its first
// control, the hear button, focused; Tab then visits the voice picker, Set
// up, Pair, Done and the column (whose arrow keys scroll it), and each marks
// its focus at 3:1 or more against what it covers.
TEST_F(WelcomeTest, EveryTabStopShowsAFocusMark) {
  WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  EXPECT_EQ(QApplication::focusWidget(), w->findChild<QPushButton*>("hear")) << "the window opens with no focus";
  QStringList order;
  for (QWidget* control : test_support::expectFocusMarkAtEveryTabStop(w, captureDir() + "/welcome"))
    order << control->objectName();
  EXPECT_EQ(order, (QStringList{"hear", "voicePicker", "setUp", "pair", "done", "welcomeColumn"}));
  capture(w, "welcome-focus.png");
  w->close();
}

// A click marks nothing in the welcome window: not the page for a click on
// a paragraph, not the buttons that draw their own ring (hear, Done) nor
// the one the window rings (Set up). The next Tab marks the control it
// reaches. Each of these clicks drew the mark.
TEST_F(WelcomeTest, AClickDrawsNoFocusMarkAndTheNextTabDoes) {
  struct Case {
    const char* name;
    const char* clicked;
    const char* focused;  // the page's column for a paragraph
  };
  const Case cases[] = {
      {"a paragraph", "shortcutText", "welcomeColumn"},
      {"the hear button", "hear", "hear"},
      {"Set up", "setUp", "setUp"},
      {"Done", "done", "done"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
    WelcomeWindow::presentNow();
    QWidget* w = WelcomeWindow::window();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    auto* target = w->findChild<QWidget*>(k.clicked);
    auto* focus = w->findChild<QWidget*>(k.focused);
    ASSERT_TRUE(target && focus);
    w->findChild<QScrollArea*>("welcomeColumn")->ensureWidgetVisible(target);
    test_support::pressAndSlideOff(target, target->rect().center());
    test_support::expectNoMarkFromTheClickButFromTheNextKey(w, focus);
    w->close();
  }
}

// The welcome window's get-started buttons, as the window opens them.
struct RecordedSheets : ports::IntegrationSheets {
  std::vector<std::string> opened;
  void connectClaudeCode() override { opened.push_back("connect"); }
  void pairIPhone() override { opened.push_back("pair"); }
  void editGeminiKey() override { opened.push_back("key"); }
  void showTerminalSkill() override { opened.push_back("skill"); }
};

// The wheel turned over the welcome column from its top to its bottom
// scrolls it and chooses no voice, also where it passes over the voice
// picker (which took a notch and saved the voice it came to); the picker
// takes the wheel once it has the focus.
TEST_F(WelcomeTest, AWheelOverTheColumnScrollsItAndChoosesNoVoice) {
  auto memory = std::make_shared<test_support::MemoryStateStore>(Json{{"voice", "am_onyx"}, {"speed", 1.5}});
  WelcomeWindow::configure(std::make_shared<test_support::StoreStateModel>(memory),
                           {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  auto* column = w->findChild<QScrollArea*>("welcomeColumn");
  auto* picker = w->findChild<QComboBox*>("voicePicker");
  ASSERT_GT(column->verticalScrollBar()->maximum(), 0);
  const int writes = memory->writes();
  const std::vector<int> columns{picker->mapTo(w, picker->rect().center()).x(),
                                 column->viewport()->mapTo(w, column->viewport()->rect().center()).x()};
  const std::set<QWidget*> over = wheelDownThrough(w, column, columns);
  EXPECT_TRUE(over.count(picker)) << "the picker never came under the pointer";
  EXPECT_EQ(column->verticalScrollBar()->value(), column->verticalScrollBar()->maximum()) << "the column did not scroll";
  EXPECT_EQ(picker->currentText().toStdString(), "Onyx (American male)");
  EXPECT_EQ(WelcomeWindow::model()->voiceId(), "am_onyx");
  EXPECT_EQ(memory->writes(), writes) << memory->object().dump();
  // Focused, it takes the wheel.
  column->verticalScrollBar()->setValue(0);
  picker->setFocus(Qt::TabFocusReason);
  wheelNotch(w, picker->mapTo(w, picker->rect().center()));
  EXPECT_NE(WelcomeWindow::model()->voiceId(), "am_onyx");
  w->close();
}

// The window opens with its first control focused also when the tray's
// menu opens it: the menu still holds the keyboard as the window shows, and
// once it closes the focus goes where the window keeps it. Opened so, the
// window had no focus until Tab.
TEST_F(WelcomeTest, OpenedFromTheTrayMenuItsFirstControlHasTheFocus) {
  WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
  QMenu tray;
  QAction* welcome = tray.addAction(QStringLiteral("Welcome\u2026"));
  QObject::connect(welcome, &QAction::triggered, &tray, [] { WelcomeWindow::presentNow(); });
  tray.popup(QPoint(40, 40));
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return QApplication::activePopupWidget() == &tray; }));
  // The menu's row is chosen; the menu closes after its action ran.
  welcome->trigger();
  tray.close();
  QWidget* w = WelcomeWindow::window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  EXPECT_TRUE(platform::runMainLoopFor(5, [&] { return QApplication::focusWidget() == w->findChild<QPushButton*>("hear"); }))
      << "focus on " << (QApplication::focusWidget() ? test_support::describeControl(QApplication::focusWidget()) : "nothing");
  w->close();
}

// Return presses the button that has the focus, as a Linux user expects,
// and acts as Done only where no button has it: "Set up" focused opens the
// Connect sheet and leaves the window open (it used to close the window and
// open nothing); the hear button plays; with the voice picker focused,
// Return closes.
TEST_F(WelcomeTest, ReturnPressesTheFocusedButtonAndElseDone) {
  auto sheets = std::make_shared<RecordedSheets>();
  WelcomeWindow::configure(fileStateModel(), {store, sheets, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  QPointer<QWidget> w = WelcomeWindow::window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  const struct {
    const char* control;
    std::vector<std::string> opened;
    bool closes;
  } cases[] = {{"setUp", {"connect"}, false}, {"pair", {"connect", "pair"}, false}, {"voicePicker", {"connect", "pair"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    ASSERT_FALSE(w.isNull());
    QWidget* control = w->findChild<QWidget*>(c.control);
    ASSERT_NE(control, nullptr);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
    EXPECT_EQ(sheets->opened, c.opened);
    EXPECT_EQ(w.isNull() || !w->isVisible(), c.closes);
  }
  EXPECT_EQ(WelcomeWindow::window(), nullptr);

  WelcomeWindow::presentNow();
  w = WelcomeWindow::window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  auto* hear = w->findChild<QPushButton*>("hear");
  ASSERT_TRUE(hear->hasFocus());
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  EXPECT_TRUE(platform::runMainLoopFor(5, [&] { return hear->text() == "Stop"; })) << "Return did not play the sample";
  EXPECT_FALSE(w.isNull());
  w->close();
  preview->stop();
}

// While its sample loads the hear button is busy: it keeps the keyboard
// focus and takes no press. Disabled, it passed the focus to the voice
// picker, and a second Space opened the voice list.
TEST_F(WelcomeTest, TheBusyHearButtonKeepsTheFocus) {
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);  // the sample is made only once it is let go
  auto release = qScopeGuard([&] {
    if (held.owns_lock()) held.unlock();
  });
  preview->setSynthesizer([&](const std::string&, double, const std::string& path, std::stop_token) {
    const std::lock_guard<std::mutex> wait(gate);
    std::ofstream(path, std::ios::binary).write("RIFF\0\0\0\0WAVE", 12);
  });
  WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  QPointer<QWidget> w = WelcomeWindow::window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  auto* hear = w->findChild<QPushButton*>("hear");
  ASSERT_TRUE(hear->hasFocus());
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return preview->state().kind == PreviewState::Kind::loading; }));
  EXPECT_TRUE(hear->text().startsWith("Preparing voice"));
  EXPECT_EQ(QApplication::focusWidget(), hear) << "the busy button lost the focus";
  // A second Space, a Return and a click land on the busy button and do nothing.
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  QTest::mouseClick(hear, Qt::LeftButton);
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the voice list opened";
  EXPECT_EQ(preview->state().kind, PreviewState::Kind::loading) << "a press on the busy button stopped the sample";
  EXPECT_EQ(QApplication::focusWidget(), hear);
  EXPECT_FALSE(w.isNull()) << "Return closed the window";
  held.unlock();
  EXPECT_TRUE(platform::runMainLoopFor(5, [&] { return hear->text() == "Stop"; }));
  EXPECT_EQ(QApplication::focusWidget(), hear);
  w->close();
  preview->stop();
}

// A failed sample says why under the button, inside the window, and the
// button offers to try again. A synthesis that failed (as it does without
// python3) shows the step that mends it whole, over as many lines as it
// takes, never the runner's shell line; an error of the preview's own is
// kept short.
TEST_F(WelcomeTest, AFailedSampleShowsItsMessageAndTryAgain) {
  const SpeechTools noPython{false, true, false};
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::function<void(const QString&)> check;
  };
  const Case cases[] = {
      {"an error of its own", [] { throw std::runtime_error(std::string(200, 'x')); },
       [](const QString& text) { EXPECT_TRUE(text.endsWith(QChar(0x2026))) << text.toStdString(); }},
      {"a failed synthesis",
       [] { throw speech::SynthError::synthesisFailed("exit 127: /home/u/.local/share/murla/bin/uv: line 63: exec: "
                                                      "python3: not found"); },
       [&](const QString& text) {
         EXPECT_EQ(text.toStdString(),
                   text::withoutCodeMarks(speechFailureStep(noPython, VoicePreviewController::retryStep)));
         EXPECT_TRUE(text.contains("sudo apt install python3")) << text.toStdString();
         EXPECT_FALSE(text.contains("exit 127")) << text.toStdString();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    preview->setSynthesizer([&](const std::string&, double, const std::string&, std::stop_token) { c.fail(); });
    preview->setSpeechTools([&] { return noPython; });
    WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
    WelcomeWindow::presentNow();
    QWidget* w = WelcomeWindow::window();
    auto* hear = w->findChild<QPushButton*>("hear");
    hear->click();
    ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return hear->text() == "Try again"; }));
    auto* error = w->findChild<QLabel*>("previewError");
    EXPECT_FALSE(error->isHidden());
    c.check(error->text());
    // Every line of it shown, inside the window, once the page is laid out.
    EXPECT_TRUE(platform::runMainLoopFor(5, [&] { return error->height() >= error->heightForWidth(error->width()); }))
        << error->height() << " of " << error->heightForWidth(error->width());
    EXPECT_LE(rectIn(error, w).right(), 520);
    w->close();
    preview->stop();
  }
}

}  // namespace
}  // namespace murla::settings
