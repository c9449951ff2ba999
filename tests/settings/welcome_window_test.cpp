// The welcome window (welcome_window.cpp): its page, its Linux words, the
// model line and a failed sample.
#include "tests/settings/settings_fixture.h"

#include "core/speech_setup.h"
#include "core/text.h"
#include "speech/speech_engine.h"

#include <functional>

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
  EXPECT_FALSE(hear->isEnabled());
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return hear->text() == "Stop"; }));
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

// Tab reaches the hear button, and its ring shows it has the keyboard.
TEST_F(WelcomeTest, TheFocusedHearButtonShowsAFocusMark) {
  WelcomeWindow::configure(fileStateModel(), {store, nullptr, [this] { return preview; }, setupFacts});
  WelcomeWindow::presentNow();
  QWidget* w = WelcomeWindow::window();
  auto* hear = w->findChild<QPushButton*>("hear");
  ASSERT_NE(hear, nullptr);
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  hear->clearFocus();
  const QImage plain = hear->grab().toImage();
  hear->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(hear->hasFocus());
  const QImage focused = hear->grab().toImage();
  // Along the left edge, between the corners: the ring darkens the fill.
  int marked = 0;
  for (int y = 12; y < plain.height() - 12; ++y)
    for (int x = 2; x <= 5; ++x)
      if (plain.pixelColor(x, y) != focused.pixelColor(x, y)) ++marked;
  EXPECT_GT(marked, plain.height() - 24) << "no focus mark along the edge";
  w->close();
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
