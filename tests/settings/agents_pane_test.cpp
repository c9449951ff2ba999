// The Agents pane (agents_pane.cpp): the agents' rows and the terminal
// skill's card.
#include "tests/settings/settings_fixture.h"
#include "tests/tab_order.h"
#include "tests/url_catcher.h"

namespace murla::settings {
namespace {

using namespace ui_fixture;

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
  EXPECT_TRUE(aider->findChild<QWidget*>("commandSection")->isVisibleTo(aider));
  EXPECT_FALSE(pane->findChild<QWidget*>("codex")->findChild<QWidget*>("commandSection")->isVisibleTo(pane));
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

// Each agent's badge sits on a capsule of its own colour at 0.15 of that
// colour's opacity (orange for Experimental, the secondary grey for
// Available), the text in the colour over it, the capsule's round ends
// leaving the box's corners to the card.
TEST_F(AgentsPaneTest, BadgesSitOnAFaintCapsuleOfTheirColour) {
  SettingsWindowController c(context());
  c.showSettings(ports::SettingsPane::agents);
  QWidget* pane = c.currentPane();
  QWidget* codexRow = pane->findChild<QWidget*>("codex");
  ASSERT_NE(codexRow, nullptr);
  // The card under the rows, drawn whole (the pane may scroll).
  QWidget* body = codexRow->parentWidget();
  ASSERT_EQ(body->objectName(), "cardBody");
  const QImage image = capture(body, "settings-agents-badges.png");
  const auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
  };
  const auto over = [](QColor ink, QColor under, double share) {
    const auto mix = [&](int i, int u) { return int(std::lround(u + (i - u) * share)); };
    return QColor(mix(ink.red(), under.red()), mix(ink.green(), under.green()), mix(ink.blue(), under.blue()));
  };
  const QColor orange(255, 149, 0);
  for (const char* id : {"codex", "cline", "opencode", "pi"}) {
    SCOPED_TRACE(id);
    QLabel* badge = pane->findChild<QWidget*>(id)->findChild<QLabel*>("badge");
    ASSERT_NE(badge, nullptr);
    const bool experimental = badge->text() == "Experimental";
    const QColor ink = experimental ? orange : secondaryColor(badge);
    const QRect box = rectIn(badge, body);
    const QColor card = image.pixelColor(box.left() - 3, box.center().y());
    // Inside the round end, left of the text: the fill.
    const QColor expected = over(QColor(ink.rgb()), card, ink.alphaF() * 0.15);
    const QColor fill = image.pixelColor(box.left() + 3, box.center().y());
    EXPECT_TRUE(near(fill, expected)) << "fill " << fill.name().toStdString() << ", wanted " << expected.name().toStdString()
                                      << " over " << card.name().toStdString();
    // The corners stay the card's: a capsule, not a box.
    EXPECT_TRUE(near(image.pixelColor(box.topLeft()), card));
    EXPECT_TRUE(near(image.pixelColor(box.bottomRight()), card));
    // The word is in the badge's colour.
    const auto orangeInk = [](QColor p) { return p.red() > 230 && p.green() > 110 && p.green() < 190 && p.blue() < 90; };
    if (experimental) {
      EXPECT_GT(countPixels(image, box, orangeInk), 10);
    }
  }
}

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
  platform::runMainLoopFor(1.0);
  copy->click();  // the wait starts over
  platform::runMainLoopFor(0.8);
  EXPECT_EQ(copy->text(), "Copied");
  EXPECT_TRUE(platform::runMainLoopFor(3, [&] { return copy->text() == "Copy"; }));
  // Notes are text, never markup; the docs link names the page.
  bool plainNote = false;
  for (QLabel* label : card->findChildren<QLabel*>()) plainNote = plainNote || label->text() == "<b>plain</b>";
  EXPECT_TRUE(plainNote);
  EXPECT_TRUE(card->findChild<QLabel*>("docs")->text().contains("https://example.org/claude-code"));
  // Without the text the card is not there.
  c.showSettings(ports::SettingsPane::general);
  SettingsWindowController bare(context());
  bare.showSettings(ports::SettingsPane::agents);
  EXPECT_EQ(bare.currentPane()->findChild<QWidget*>("terminalSkill"), nullptr);
}

// "Docs ↗" is a Tab stop: Tab reaches it, and Return or Space opens the
// page in the desktop's browser, as a click does. Only a click reached it.
TEST_F(AgentsPaneTest, TabReachesDocsAndTheKeyboardOpensIt) {
  test_support::UrlCatcher browser;
  auto ctx = context();
  ctx.terminalSkill = ports::TerminalSkillContent{"install", {{"/tts --on", "narrate"}}, "https://example.org/claude-code"};
  SettingsWindowController c(ctx);
  c.showSettings(ports::SettingsPane::agents);
  ASSERT_TRUE(QTest::qWaitForWindowActive(c.window()));
  QWidget* docs = c.currentPane()->findChild<QLabel*>("docs");
  ASSERT_NE(docs, nullptr);
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    ASSERT_EQ(test_support::tabUntil([&](QWidget* at) { return at == docs; }), docs) << "Tab never reaches Docs";
    QTest::keyClick(static_cast<QWidget*>(nullptr), key);
  }
  EXPECT_EQ(browser.opened, QStringList({"https://example.org/claude-code", "https://example.org/claude-code"}));
}

}  // namespace
}  // namespace murla::settings
