// The Voices pane (voices_pane.cpp): the voice rows, the preview buttons,
// the speed slider and the pronunciation card.
#include "tests/settings/settings_fixture.h"

namespace murla::settings {
namespace {

using namespace ui_fixture;

using VoicesPaneTest = Fixture;

TEST_F(VoicesPaneTest, RowsMarkTheStoredVoiceAndAClickStoresAnother) {
  auto c = open(ports::SettingsPane::voice);
  QWidget* pane = c->currentPane();
  auto marked = [&] {
    QStringList ids;
    for (const auto& entry : speech::VoiceCatalog::all()) {
      QWidget* row = pane->findChild<QWidget*>(QString::fromUtf8(entry.id.data(), int(entry.id.size())));
      const QImage image = row->grab().toImage();
      // A marked row's mark is an accent disc.
      if (countPixels(image, QRect(0, 0, 20, image.height()), accentLike) > 20) ids << row->objectName();
    }
    return ids;
  };
  EXPECT_EQ(marked(), QStringList{"am_onyx"});
  QWidget* emma = pane->findChild<QWidget*>("bf_emma");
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
  speed->setValue(13);
  EXPECT_EQ(find<QLabel>(*c, "speedValue")->text(), "1.3x");
  EXPECT_EQ(stateJson()["speed"], 1.3);
  play->click();
  EXPECT_EQ(play->toolTip(), "Synthesizing preview\u2026");
  EXPECT_EQ(other->toolTip(), "Preview af_heart");
  ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return play->toolTip() == "Stop preview"; }));
  EXPECT_TRUE(fs::exists(fs::path(preview->cacheDir()) / "af_bella@1.30.wav"));
  play->click();  // the stop button of the playing voice
  EXPECT_EQ(preview->state(), PreviewState::idle());
  EXPECT_EQ(play->toolTip(), "Preview af_bella");
}

TEST_F(VoicesPaneTest, ADragWritesOnceOnReleaseAndTicksWaitForIt) {
  auto c = open(ports::SettingsPane::voice);
  auto* speed = find<QSlider>(*c, "speed");
  speed->setSliderDown(true);
  speed->setValue(20);
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [](Json& o) { o["speed"] = 1.2; }));  // another program, mid-drag
  platform::runMainLoopFor(1.8);  // a tick passes
  EXPECT_EQ(speed->value(), 20);
  EXPECT_EQ(stateJson()["speed"], 1.2);
  speed->setSliderDown(false);
  EXPECT_EQ(stateJson()["speed"], 2.0);
  ASSERT_TRUE(ServiceState::updateAt(ServiceState::path(), [](Json& o) { o["speed"] = 1.2; }));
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
  match->setText(QString(65, 'm'));
  EXPECT_FALSE(add->isEnabled());
  match->setText("  nginx ");
  say->setText(" engine x");
  QTest::keyClick(say, Qt::Key_Return);  // Return adds nothing
  EXPECT_TRUE(Lexicon::load(lexiconDir).empty());
  add->click();
  ASSERT_EQ(Lexicon::load(lexiconDir), (std::vector<Lexicon::Entry>{{"nginx", "engine x"}}));
  EXPECT_TRUE(match->text().isEmpty());
  EXPECT_TRUE(say->text().isEmpty());
  EXPECT_EQ(pane->findChildren<QWidget*>("lexiconRow").size(), 1);

  // A full lexicon refuses a new word: the fields keep it and the card says why.
  std::vector<Lexicon::Entry> full;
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
  QWidget* first = pane->findChildren<QWidget*>("lexiconRow").front();
  EXPECT_EQ(first->findChild<QLabel*>("say")->text(), "(not spoken)");
  auto* remove = first->findChild<QPushButton*>("remove");
  EXPECT_EQ(remove->toolTip(), "Remove \"k8s\"");
  remove->click();
  EXPECT_EQ(Lexicon::load(lexiconDir), (std::vector<Lexicon::Entry>{{"a.b", "dot"}}));
}

}  // namespace
}  // namespace murla::settings
