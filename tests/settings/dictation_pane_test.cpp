// The Dictation pane (dictation_pane.cpp): its switches and the setup rows.
#include "tests/settings/settings_fixture.h"

namespace murla::settings {
namespace {

using namespace ui_fixture;

using DictationPaneTest = Fixture;

// The test starts with no model file and no stored hotkey, then supplies both while the pane is
// open. After that each control is checked against the place it writes to: the settings store, the
// state file or the hotkey picker.
TEST_F(DictationPaneTest, SwitchesWriteTheirStoresAndTheSetupFollowsTheModelFile) {
  const std::string model = (fs::temp_directory_path() / "model.bin").string();
  fs::remove(model);
  ::setenv("TTS_WHISPER_MODEL", model.c_str(), 1);
  store->remove(HotkeyConfig::dictationStorageKey);
  auto c = open(ports::SettingsPane::dictation);
  QWidget* modelRow = find<QWidget>(*c, "modelRow");
  // Both helpers look the widget up on each call, so they give the text as it is now and can be
  // polled while the pane refreshes.
  auto status = [&] { return modelRow->findChild<QLabel*>("status")->text(); };
  auto button = [&] { return modelRow->findChild<QPushButton*>("action")->text(); };
  EXPECT_EQ(status(), "Not downloaded yet (about 466 MiB)");
  EXPECT_EQ(button(), "Download\u2026");
  EXPECT_EQ(find<QLabel>(*c, "hotkeyLabel")->text(), "Alt+Super+D");
  const QImage amber = capture(c->window(), "settings-dictation-missing.png");
  // Measured once and used for both pictures, so the amber and the green are read at the same
  // point of the badge.
  const QRect badge = rectIn(modelRow->findChild<QWidget*>("badge"), c->window());
  const QColor amberPixel = amber.pixelColor(badge.center() + QPoint(5, 4));
  EXPECT_GT(amberPixel.red(), 240);
  EXPECT_LT(amberPixel.blue(), 110);

  // The pane isn't reopened after these two changes: it has to notice the new file and the new
  // hotkey by itself, within three seconds.
  ASSERT_TRUE(files::writeAtomically(model, "weights").ok());
  HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}.save(*store);
  EXPECT_TRUE(platform::runMainLoopFor(3, [&] { return status() == "Downloaded"; }));
  EXPECT_EQ(button(), "Re-download\u2026");
  EXPECT_EQ(find<QLabel>(*c, "hotkeyLabel")->text(), "F13");
  const QImage green = capture(c->window(), "settings-dictation-ready.png");
  const QColor greenPixel = green.pixelColor(badge.center() + QPoint(5, 4));
  EXPECT_GT(greenPixel.green(), 180);
  EXPECT_LT(greenPixel.red(), 110);

  // Low latency belongs to the settings store alone, so the state file has to stay the same to the
  // letter. The duck switch below is the opposite case and goes into the state file.
  const std::string before = stateText();
  find<QCheckBox>(*c, "lowLatency")->click();
  EXPECT_EQ(store->boolean("tts.dictation.lowLatency"), std::optional<bool>(true));
  EXPECT_EQ(stateText(), before);
  find<QCheckBox>(*c, "duck")->click();
  Json state = stateJson();
  // One click gives false, so the switch was on when the pane opened.
  EXPECT_EQ(state["duckOnDictation"], false);
  EXPECT_EQ(state["companionKey"], "kept");
  find<QComboBox>(*c, "position")->setCurrentIndex(1);
  // The store holds the position's name, not its index in the list, so the second entry is saved
  // as "bottomLeft".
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
  // Copied into a string at once, because the setenv calls below may invalidate the pointer getenv
  // returned.
  const std::string found = standin;
  const std::string missing = (fs::temp_directory_path() / "no-such-whisper-cli").string();
  // One setup and what its rows should say. An empty `key` means nothing is stored, so the default
  // applies; `recognizer` and `hearing` are only the beginnings of the texts.
  struct Case {
    const char* name;
    std::string whisper;
    std::optional<HotkeyConfig> key;
    std::string recognizer;  // the start of the row's status
    std::string hearing;
    bool chooseAnother;
  };
  // Neither case has an X11 display, yet the second expects the message about fn: a key that can't
  // be seen here at all is reported ahead of the missing display, and choosing another key is
  // something the user can do.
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
    // Emptied for each case, so the comparison after the click sees that click alone.
    pickers.clear();
    // Opened only after the environment and the store are set, so the pane's first look already
    // finds this case's facts.
    auto c = open(ports::SettingsPane::dictation);
    auto row = [&](const char* name) { return find<QWidget>(*c, name); };
    auto status = [&](const char* name) { return row(name)->findChild<QLabel*>("status")->text().toStdString(); };
    auto ok = [&](const char* name) { return row(name)->findChild<QWidget*>("badge")->accessibleName() == "Ready"; };
    // Gives null when the row has no button at all, which the checks below keep apart from a
    // button that exists but is hidden.
    auto button = [&](const char* name) { return row(name)->findChild<QPushButton*>("action"); };

    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(status("recognizerRow").rfind(k.recognizer, 0), 0u) << status("recognizerRow");
    EXPECT_EQ(ok("recognizerRow"), k.whisper == found);
    EXPECT_EQ(button("recognizerRow"), nullptr);
    // The first look asks the sound server off the main queue; the pane's
    // refresh shows the answer once it is in.
    const std::string asking = "Asking the sound server for a microphone\u2026";
    // The microphone's answer arrives later than the other rows' facts, so the test waits for the
    // text to move on from the question before judging it.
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
    // This row's button exists in both cases and is only hidden when another key wouldn't help, so
    // visibility is checked here, not presence.
    EXPECT_EQ(choose->isVisibleTo(c->window()), k.chooseAnother);
    if (k.chooseAnother) {
      EXPECT_EQ(choose->text(), "Choose another key\u2026");
      choose->click();
      EXPECT_EQ(pickers, std::vector<ports::HotkeyTarget>{ports::HotkeyTarget::dictation});
    }
    // Every label in the pane is searched, not just the four rows, for the wording and key signs
    // of macOS, which would mislead on Linux.
    for (QLabel* label : c->currentPane()->findChildren<QLabel*>())
      for (const char* mac : {"Access granted", "System Settings", "Accessibility", "Input Monitoring", "\u2318",
                              "\u2325", "Cmd", "Option+"})
        EXPECT_EQ(label->text().indexOf(QString::fromUtf8(mac)), -1) << label->text().toStdString();
  }
  ::setenv("TTS_WHISPER_CLI", found.c_str(), 1);
  // The whisper-cli path and the stored key are put back as later tests in this process expect
  // them.
  store->remove(HotkeyConfig::dictationStorageKey);
}

}  // namespace
}  // namespace murla::settings
