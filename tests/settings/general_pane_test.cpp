// The General pane (general_pane.cpp): start at login, the update switch,
// the welcome button.
#include "tests/settings/settings_fixture.h"

namespace murla::settings {
namespace {

using namespace ui_fixture;

using GeneralPaneTest = Fixture;

TEST_F(GeneralPaneTest, StartAtLoginTogglesOnceAndShowsWhatIsReallyThere) {
  auto c = open(ports::SettingsPane::general);
  auto* login = find<QCheckBox>(*c, "startAtLogin");
  EXPECT_FALSE(login->isChecked());
  login->click();
  EXPECT_EQ(loginToggles, 1);
  EXPECT_TRUE(login->isChecked());
  // Still not installed when it is read back: the switch turns itself off.
  EXPECT_TRUE(platform::runMainLoopFor(4, [&] { return !login->isChecked(); }));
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
  ctx.actions.isAutoUpdateEnabled = nullptr;
  ctx.actions.setAutoUpdateEnabled = nullptr;
  int checks = 0;
  ctx.actions.checkForUpdates = [&] { ++checks; };
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::general);
  EXPECT_EQ(c.currentPane()->findChild<QCheckBox*>("autoUpdates"), nullptr);
  for (QCheckBox* box : c.currentPane()->findChildren<QCheckBox*>())
    EXPECT_NE(box->text(), "Check for updates automatically");
  auto* check = c.currentPane()->findChild<QPushButton*>("checkForUpdates");
  ASSERT_NE(check, nullptr);
  check->click();
  EXPECT_EQ(checks, 1);
}

TEST_F(GeneralPaneTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  auto ctx = context();
  ctx.actions.toggleStartAtLogin = [] { (void)ports::LoginItem::setEnabled(!ports::LoginItem::isEnabled(), "/opt/murla/bin/murla"); };
  ctx.actions.isStartAtLoginEnabled = &ports::LoginItem::isEnabled;
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::general);
  auto* login = c.currentPane()->findChild<QCheckBox*>("startAtLogin");
  ASSERT_NE(login, nullptr);
  ASSERT_FALSE(login->isChecked());
  login->click();
  const std::string entry = readText(*ports::LoginItem::entryPath());
  EXPECT_NE(entry.find("Exec=/opt/murla/bin/murla\n"), std::string::npos) << entry;
  platform::runMainLoopFor(1.5);
  EXPECT_TRUE(login->isChecked());
  login->click();
  EXPECT_FALSE(fs::exists(*ports::LoginItem::entryPath()));
  platform::runMainLoopFor(1.5);
  EXPECT_FALSE(login->isChecked());
}

}  // namespace
}  // namespace murla::settings
