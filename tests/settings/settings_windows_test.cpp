// The settings windows as the program opens them (settings_windows.cpp):
// their dialogs in front, their actions handed in.
#include "tests/settings/settings_fixture.h"

namespace murla::settings {
namespace {

using namespace ui_fixture;

using GeneralPaneTest = Fixture;

// As the program opens them: the model's download and the updates note are
// shown in front of the settings window, and what the panes start in other
// features reaches what was handed in.
TEST_F(GeneralPaneTest, TheProgramsWindowsShowTheirDialogsInFrontOfTheSettingsWindow) {
  std::vector<QWidget*> downloads, notes;
  SettingsWindows::Parts parts;
  parts.store = store;
  parts.previews = VoicePreviewController::makeSynthesisQueue();
  parts.dictationSetup = setupFacts;
  parts.lexiconDir = lexiconDir;
  parts.actions.openHotkeyPicker = [this](ports::HotkeyTarget t) { pickers.push_back(t); };
  parts.downloadModel = [&](QWidget* parent) { downloads.push_back(parent); };
  parts.showUpdatesNote = [&](QWidget* parent) { notes.push_back(parent); };
  SettingsWindows windows(fileStateModel(), std::move(parts));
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
  EXPECT_EQ(windows.window(), window) << "one settings window, kept";
}

}  // namespace
}  // namespace murla::settings
