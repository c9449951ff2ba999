// The Devices pane (devices_pane.cpp): the paired phones' list.
#include "tests/focus_walk.h"
#include "tests/pixel_probe.h"
#include "tests/settings/settings_fixture.h"

#include <QLayout>
#include <QMessageBox>
#include <QTimer>

namespace murla::settings {
namespace {

using namespace ui_fixture;

using DevicesPaneTest = Fixture;

TEST_F(DevicesPaneTest, ListsPairedPhonesAndRemovesOnlyWhenConfirmed) {
  // The test keeps its own pointer to the list it hands to the pane, so assigning `next` later
  // changes what the open pane reads.
  auto devices = std::make_shared<ScriptedDevices>();
  std::vector<std::string> unpaired, asked;
  bool answer = false;
  int pairs = 0;
  auto ctx = context();
  ctx.devices = devices;
  ctx.actions.unpairDevice = [&](const std::string& fp) { unpaired.push_back(fp); };
  ctx.actions.pairIPhone = [&] { ++pairs; };
  // This takes the place of the message box. `answer` is captured by reference, so the same
  // callback says no to the first click and yes to the second.
  ctx.confirmRemoval = [&](const std::string& label) {
    asked.push_back(label);
    return answer;
  };
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::devices);
  QWidget* pane = c.currentPane();
  ASSERT_NE(pane->findChild<QPushButton*>("pairIPhone"), nullptr);
  // With no phone listed there is only the first pairing button; Remove and "Pair another" come
  // with the rows.
  EXPECT_EQ(pane->findChild<QPushButton*>("remove"), nullptr);
  EXPECT_EQ(pane->findChild<QPushButton*>("pairAnother"), nullptr);
  pane->findChild<QPushButton*>("pairIPhone")->click();

  const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
  // Times are in milliseconds since the epoch: 86400e3 is one day and 300e3 is five minutes, which
  // the first subtitle has to give as "5 minutes ago". The second phone has no last-seen time, so
  // its subtitle leaves that part out.
  devices->next = std::vector<ports::PairedDevice>{{"Ana's iPhone", now - 86400e3, now - 300e3, "ab12cd34"},
                                                   {"Work phone", now - 2 * 86400e3, std::nullopt, "ef56ab78"}};
  // Nothing tells the pane that the list changed. It has to read it again by itself, and the row's
  // object name carries the fingerprint.
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return pane->findChild<QWidget*>("device-ab12cd34") != nullptr; }));
  const QString first = pane->findChild<QWidget*>("device-ab12cd34")->findChild<QLabel*>("subtitle")->text();
  EXPECT_TRUE(first.startsWith("Paired ")) << first.toStdString();
  EXPECT_TRUE(first.endsWith(QStringLiteral(" \u00B7 last seen 5 minutes ago"))) << first.toStdString();
  const QString second = pane->findChild<QWidget*>("device-ef56ab78")->findChild<QLabel*>("subtitle")->text();
  EXPECT_FALSE(second.contains("last seen"));
  // Each row begins with the phone symbol, drawn.
  for (const char* row : {"device-ab12cd34", "device-ef56ab78"}) {
    // An empty layout gives a null item and another kind of widget a null cast, so either fails
    // the assertion below instead of crashing.
    QLayoutItem* first = pane->findChild<QWidget*>(row)->layout()->itemAt(0);
    auto* symbol = first ? qobject_cast<QLabel*>(first->widget()) : nullptr;
    ASSERT_NE(symbol, nullptr) << row;
    EXPECT_EQ(symbol->objectName(), "symbol") << row;
    EXPECT_EQ(symbol->property("symbol").toString(), "iphone") << row;
    const QImage drawn = symbol->pixmap().toImage();
    // The name alone would pass with an empty picture. More than 20 pixels that aren't fully
    // transparent show that something was painted.
    EXPECT_GT(test_support::countPixels(drawn, drawn.rect(), [](QColor c) { return c.alpha() > 0; }), 20) << row;
  }
  pane->findChild<QPushButton*>("pairAnother")->click();
  // One click on the first button and one on "Pair another": both run the same action.
  EXPECT_EQ(pairs, 2);
  // Two rows: one divider between them and one above "Pair another…".
  EXPECT_EQ(pane->findChildren<QFrame*>("divider").size(), 2);

  // A list caught half-written keeps the rows.
  devices->next = std::nullopt;
  // No list at all differs from an empty one: an empty vector would mean that no phones are
  // paired, while nullopt says nothing about them, so the rows stay.
  platform::runMainLoopFor(3.5);
  EXPECT_NE(pane->findChild<QWidget*>("device-ab12cd34"), nullptr);

  // The shorter list is in place before the clicks, for the read that follows the removal. The
  // event loop doesn't run between here and the second click, so the row and the `remove` pointer
  // are still there for both.
  devices->next = std::vector<ports::PairedDevice>{{"Work phone", now - 2 * 86400e3, std::nullopt, "ef56ab78"}};
  auto* remove = pane->findChild<QWidget*>("device-ab12cd34")->findChild<QPushButton*>("remove");
  remove->click();  // answered Cancel
  EXPECT_EQ(asked, std::vector<std::string>{"Ana's iPhone"});
  EXPECT_TRUE(unpaired.empty());
  answer = true;
  // Counted before the click, so a read made during the click itself is seen as well.
  const int readsBefore = devices->reads;
  remove->click();
  EXPECT_EQ(unpaired, std::vector<std::string>{"ab12cd34"});  // the fingerprint, not the label
  EXPECT_TRUE(platform::runMainLoopFor(2, [&] { return devices->reads > readsBefore; }));
  EXPECT_TRUE(platform::runMainLoopFor(2, [&] { return pane->findChild<QWidget*>("device-ab12cd34") == nullptr; }));
}

// The question before a removal marks the keyboard's focus on its buttons
// as every other window of ours does, 3:1 and more; it showed only the
// style's faint rim. Cancelled, the phone stays.
TEST_F(DevicesPaneTest, TheRemovalQuestionMarksEveryTabStop) {
  auto devices = std::make_shared<ScriptedDevices>();
  const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
  devices->next = std::vector<ports::PairedDevice>{{"Ana's iPhone", now - 86400e3, now - 300e3, "ab12cd34"}};
  std::vector<std::string> unpaired;
  auto ctx = context();
  ctx.devices = devices;
  ctx.actions.unpairDevice = [&](const std::string& fp) { unpaired.push_back(fp); };
  // No confirmRemoval is set in this test, so Remove brings up the real message box.
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::devices);
  // Keyboard focus belongs to the active window, so the walk needs a desktop session that
  // activates windows.
  ASSERT_TRUE(QTest::qWaitForWindowActive(c.window()));
  QWidget* pane = c.currentPane();
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return pane->findChild<QWidget*>("device-ab12cd34") != nullptr; }));
  std::vector<QWidget*> reached;
  bool asked = false;
  // The question blocks in its own loop: walked from there, then cancelled.
  QTimer::singleShot(0, [&] {
    // This runs inside the message box's own event loop, while the click below is still waiting.
    // The box is looked for among the visible top-level widgets, since the test is never handed a
    // pointer to it.
    QMessageBox* box = nullptr;
    platform::runMainLoopFor(10, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<QMessageBox*>(w); found && found->isVisible()) box = found;
      return box != nullptr;
    });
    // `asked` stays false here, and the assertion after the click reports that no box came.
    if (!box) return;
    asked = true;
    box->activateWindow();
    // If the box never becomes active the walk is skipped, `reached` stays empty and the count of
    // two below fails.
    if (platform::runMainLoopFor(10, [&] { return QApplication::activeWindow() == box; }))
      reached = test_support::expectFocusMarkAtEveryTabStop(box);
    // Reached whether or not the walk ran: without it the box would stay open and the click below
    // would never return.
    box->reject();
  });
  // Returns only once the box is closed, so the timer had to be set before this line. What the
  // walk found can be checked straight after.
  pane->findChild<QWidget*>("device-ab12cd34")->findChild<QPushButton*>("remove")->click();
  ASSERT_TRUE(asked) << "no question came";
  EXPECT_EQ(reached.size(), 2u) << "Remove and Cancel";
  EXPECT_TRUE(unpaired.empty());
}

}  // namespace
}  // namespace murla::settings
