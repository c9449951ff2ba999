// The Voices pane (voices_pane.cpp): the voice rows, the preview buttons,
// the speed slider and the pronunciation card.
#include "tests/settings/settings_fixture.h"
#include "tests/tab_order.h"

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

// ---------------------------------------------------------------- the keyboard

// How many pixels of the strip just left of `control` (where the left side
// of a mark around it stands) differ by 3:1 or more between two pictures.
int leftEdgeChanged(const QImage& a, const QImage& b, QWidget* control, QWidget* window) {
  const QRect at = rectIn(control, window);
  return test_support::pixelsChangedBy(a, b, QRect(at.left() - 4, at.top(), 4, at.height()), 3.0);
}

// A voice chosen in Settings by the keyboard alone: Tab to its row (marked
// all round), then Space or Return. The state file the narration reads
// then names it, so the next reply is spoken in it; no sample plays. The
// rows took only a click: Tab reached each row's play button only, where
// Space played a sample and chose nothing.
TEST_F(VoicesPaneTest, AVoiceChosenByTheKeyboardAloneIsTheVoiceOfTheNextReply) {
  auto c = open(ports::SettingsPane::voice);
  QWidget* w = c->window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  const struct {
    const char* voice;
    Qt::Key key;
  } cases[] = {{"bf_emma", Qt::Key_Space}, {"af_bella", Qt::Key_Return}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.voice);
    QWidget* row = c->currentPane()->findChild<QWidget*>(k.voice);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(test_support::tabUntil([&](QWidget* at) { return at == row; }), row) << "Tab never reaches the row";
    const QImage onRow = test_support::rendered(w);
    test_support::pressTab();  // on to the row's play button
    ASSERT_EQ(QApplication::focusWidget(), row->findChild<QPushButton*>("play"));
    const QImage onPlay = test_support::rendered(w);
    EXPECT_GE(leftEdgeChanged(onRow, onPlay, row, w), row->height()) << "no mark along the focused row";
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), row);
    QTest::keyClick(static_cast<QWidget*>(nullptr), k.key);
    EXPECT_EQ(speech::speechConfigOf(ServiceState::read()).voice.id, k.voice) << "the next reply's voice";
    Json state = stateJson();
    EXPECT_EQ(state["voice"], k.voice);
    EXPECT_EQ(state["companionKey"], "kept");
    EXPECT_EQ(preview->state(), PreviewState::idle()) << "choosing played a sample";
    EXPECT_EQ(QApplication::focusWidget(), row) << "the row keeps the focus";
  }
}

// Tab through the Voices pane follows the order a reader sees (the rows
// and their play buttons, the slider, each entry's remove button, the
// Word and Say fields and Add, Set key, Configure), however the entries
// came: listed at the start, added in the pane, written by another
// program. An entry's remove button came after Configure, the pane's last
// control, though it stands above the Word field.
TEST_F(VoicesPaneTest, TabFollowsTheReadingOrder) {
  ASSERT_EQ(LexiconEditor::add("nginx", "engine x", lexiconDir), std::nullopt);
  auto c = open(ports::SettingsPane::voice);
  QWidget* w = c->window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  QWidget* pane = c->currentPane();
  QWidget* content = pane->findChild<QScrollArea*>()->widget();
  const auto check = [&](std::size_t entries) {
    QApplication::processEvents();  // laid out
    const auto stops = test_support::tabRound(c->sidebar());
    EXPECT_EQ(test_support::stepsAgainstReading(stops, content), "");
    const auto removes = std::count_if(stops.begin(), stops.end(), [](QWidget* s) { return s->objectName() == "remove"; });
    EXPECT_EQ(removes, static_cast<long>(entries)) << "each entry's remove button once";
    for (const auto& voice : speech::VoiceCatalog::all()) {
      QWidget* row = pane->findChild<QWidget*>(QString::fromUtf8(voice.id.data(), qsizetype(voice.id.size())));
      EXPECT_EQ(std::count(stops.begin(), stops.end(), row), 1) << voice.id << "'s row";
    }
  };
  {
    SCOPED_TRACE("listed at the start");
    check(1);
  }
  {
    SCOPED_TRACE("added in the pane");
    auto* match = find<QLineEdit>(*c, "lexiconMatch");
    ASSERT_EQ(test_support::tabUntil([&](QWidget* at) { return at == match; }), match);
    QTest::keyClicks(static_cast<QWidget*>(nullptr), "kubectl");
    test_support::pressTab();
    QTest::keyClicks(static_cast<QWidget*>(nullptr), "cube control");
    ASSERT_EQ(test_support::pressTab(), find<QPushButton>(*c, "lexiconAdd"));
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
    ASSERT_EQ(Lexicon::load(lexiconDir).size(), 2u);
    check(2);
  }
  {
    SCOPED_TRACE("written by another program");
    Lexicon::save(lexiconDir, {{"k8s", ""}, {"a.b", "dot"}, {"sql", "sequel"}});
    ASSERT_TRUE(platform::runMainLoopFor(5, [&] { return pane->findChildren<QWidget*>("lexiconRow").size() == 3; }));
    check(3);
  }
}

// Space on a pronunciation entry's remove button removes it and hands the
// focus on: to the next entry's button, to the one before when it was the
// last, to the Word field when the list is empty; the next Tab goes on from
// there. Nothing had the focus after a removal, so the next Tab started the
// window over.
TEST_F(VoicesPaneTest, RemovingAnEntryByTheKeyboardHandsTheFocusOn) {
  Lexicon::save(lexiconDir, {{"k8s", "kates"}, {"nginx", "engine x"}, {"sql", "sequel"}});
  auto c = open(ports::SettingsPane::voice);
  ASSERT_TRUE(QTest::qWaitForWindowActive(c->window()));
  const auto removeOf = [](const char* match) {
    return [match](QWidget* at) { return at->toolTip() == QStringLiteral("Remove \"%1\"").arg(match); };
  };
  ASSERT_NE(test_support::tabUntil(removeOf("nginx")), nullptr) << "Tab never reaches the entry's remove button";
  const struct {
    const char* removed;
    const char* focusedNext;  // whose remove button; none: the Word field
    const char* tabbedTo;     // what the Tab after it focuses
  } steps[] = {
      {"nginx", "sql", "lexiconMatch"},
      {"sql", "k8s", "lexiconMatch"},
      {"k8s", nullptr, "lexiconSay"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.removed);
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
    const auto left = Lexicon::load(lexiconDir);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](const Lexicon::Entry& e) { return e.match == step.removed; }));
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr) << "nothing has the focus";
    if (step.focusedNext) {
      EXPECT_TRUE(removeOf(step.focusedNext)(now)) << test_support::describeControl(now);
      // The Tab after it goes on in the list or to the Word field, not back
      // to the window's start; Shift+Tab returns.
      EXPECT_EQ(test_support::pressTab()->objectName(), step.tabbedTo);
      QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Backtab, Qt::ShiftModifier);
      ASSERT_TRUE(removeOf(step.focusedNext)(QApplication::focusWidget()));
    } else {
      EXPECT_EQ(now->objectName(), "lexiconMatch");
      EXPECT_EQ(test_support::pressTab()->objectName(), step.tabbedTo);
    }
  }
  EXPECT_NE(c->currentPane()->findChild<QLabel*>("lexiconEmpty"), nullptr);
}

}  // namespace
}  // namespace murla::settings
