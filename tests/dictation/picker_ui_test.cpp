// The hot-key picker on Qt's offscreen platform, driven with synthetic key
// events: what each key press records, the mode control and its toggle-only
// rule, the feature switch reloading what is stored, Save and Cancel, the
// test's texts, the note for a key that cannot work here, the owner
// bringing the picker back when a saved key cannot be installed, and the
// mark of the keyboard focus at every Tab stop.
#include "dictation/hotkey_picker_window.h"
#include "dictation/model/hotkey_trial.h"

#include "core/user_defaults.h"
#include "platform/dispatch.h"

#include "tests/focus_walk.h"
#include "tests/tab_order.h"
#include "tests/unit/keys/fake_key_monitors.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace murla;
using namespace murla::dictation;

using keys::Binding;
using keys::FakeMonitors;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;
using keys::kFnUnavailable;

namespace {

class Picker : public ::testing::Test {
 protected:
  void SetUp() override {
    // A dictation key kept from elsewhere that cannot be heard here.
    HotkeyConfig::fnKey().save(store_);
    open();
    ASSERT_TRUE(picker_->recorder()->isListening());
  }
  // A new picker for the dictation key, shown and listening.
  void open() {
    picker_ = std::make_unique<HotkeyPickerWindow>(HotkeyConfig::fnKey(), store_);
    picker_->setOnSave([this](const HotkeyConfig& c, ports::HotkeyTarget t) { saved_.emplace_back(c, t); });
    picker_->setTarget(ports::HotkeyTarget::dictation);
    picker_->show();
    nextTurn();
  }
  static void nextTurn() { platform::runMainLoopFor(0.05); }

  void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(picker_->recorder(), key, mods); }
  template <typename T>
  T* child(const char* name) const {
    return picker_->findChild<T*>(name);
  }
  QString status() const { return child<QLabel>("testStatus")->text(); }

  UserDefaults defaults_{""};
  ports::UserDefaultsStore store_{defaults_};
  std::unique_ptr<HotkeyPickerWindow> picker_;
  std::vector<std::pair<HotkeyConfig, ports::HotkeyTarget>> saved_;
};

TEST_F(Picker, KeyPressesBecomeBindings) {
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::optional<Binding> binding;  // nothing: ignored, still listening
    std::string shown;
  };
  const Case cases[] = {
      {"a letter alone", Qt::Key_S, Qt::NoModifier, std::nullopt, ""},
      {"a modifier alone", Qt::Key_Shift, Qt::NoModifier, std::nullopt, ""},
      {"Alt+Super+S", Qt::Key_S, Qt::AltModifier | Qt::MetaModifier, Binding::chord(1, 0x900, "\u2325\u2318S"),
       "Alt+Super+S"},
      {"Ctrl+Shift+Space", Qt::Key_Space, Qt::ControlModifier | Qt::ShiftModifier,
       Binding::chord(49, 0x1200, "\u2303\u21e7Space"), "Ctrl+Shift+Space"},
      {"F13 alone", Qt::Key_F13, Qt::NoModifier, Binding::function(FunctionKey::f13), "F13"},
      {"F19 alone", Qt::Key_F19, Qt::NoModifier, Binding::function(FunctionKey::f19), "F19"},
      {"Super+F13", Qt::Key_F13, Qt::MetaModifier, Binding::chord(105, 0x100, "\u2318F13"), "Super+F13"},
      {"Ctrl+F5", Qt::Key_F5, Qt::ControlModifier, Binding::chord(96, 0x1000, "\u2303F5"), "Ctrl+F5"},
      {"Shift+1 keeps the key, not its symbol", Qt::Key_1, Qt::ShiftModifier,
       Binding::chord(18, 0x200, "\u21e71"), "Shift+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    picker_->recorder()->beginRecording();
    const Binding before = picker_->currentConfig().binding;
    press(c.key, c.mods);
    if (!c.binding) {
      EXPECT_TRUE(picker_->recorder()->isListening());
      EXPECT_EQ(picker_->currentConfig().binding, before);
      continue;
    }
    EXPECT_FALSE(picker_->recorder()->isListening());
    EXPECT_EQ(picker_->currentConfig().binding, *c.binding);
    EXPECT_EQ(picker_->recorder()->text().toStdString(), c.shown);
  }
}

TEST_F(Picker, AChordIsToggleOnlyAndAFunctionKeyCanBeHeld) {
  auto* hold = child<QPushButton>("modeHold");
  auto* toggle = child<QPushButton>("modeToggle");
  press(Qt::Key_F13);
  EXPECT_TRUE(hold->isEnabled());
  hold->click();
  EXPECT_EQ(picker_->currentConfig().mode, Mode::hold);

  picker_->recorder()->beginRecording();
  press(Qt::Key_N, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(picker_->currentConfig().mode, Mode::toggle);
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_FALSE(hold->isEnabled());
  EXPECT_EQ(hold->parentWidget()->toolTip().toStdString(),
            "This shortcut is toggle-only. Chords cannot reliably do press-and-hold.");
}

TEST_F(Picker, SwitchingToSpeakLoadsWhatIsStoredForIt) {
  EXPECT_EQ(picker_->windowTitle().toStdString(), "Dictation Hotkey");
  child<QPushButton>("targetSpeak")->click();
  EXPECT_EQ(picker_->target(), ports::HotkeyTarget::speak);
  EXPECT_EQ(picker_->currentConfig(), HotkeyConfig::speakDefault());
  EXPECT_EQ(picker_->recorder()->text().toStdString(), "Alt+Super+S");
  EXPECT_FALSE(child<QPushButton>("testButton")->isVisible());
  EXPECT_EQ(picker_->windowTitle().toStdString(), "Speak Hotkey");
  nextTurn();
  EXPECT_TRUE(picker_->recorder()->isListening());
  EXPECT_EQ(picker_->recorder()->text().toStdString(), "Press a key\u2026");

  // Unsaved edits go; a stored configuration comes back.
  const HotkeyConfig f15{Binding::function(FunctionKey::f15), Mode::hold};
  f15.save(store_, HotkeyConfig::dictationStorageKey);
  child<QPushButton>("targetDictation")->click();
  EXPECT_EQ(picker_->currentConfig(), f15);
  EXPECT_TRUE(child<QPushButton>("modeHold")->isChecked());
  EXPECT_TRUE(child<QPushButton>("testButton")->isVisible());
}

TEST_F(Picker, SaveHandsOverOnceAndCancelNothing) {
  press(Qt::Key_F14);
  child<QPushButton>("modeHold")->click();
  child<QPushButton>("saveButton")->click();
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].first, (HotkeyConfig{Binding::function(FunctionKey::f14), Mode::hold}));
  EXPECT_EQ(saved_[0].second, ports::HotkeyTarget::dictation);
  EXPECT_FALSE(picker_->isVisible());
  // The picker saves nothing itself: the stored key is still fn.
  EXPECT_EQ(HotkeyConfig::load(store_, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()),
            HotkeyConfig::fnKey());

  picker_->show();
  picker_->recorder()->beginRecording();
  press(Qt::Key_F16);
  child<QPushButton>("cancelButton")->click();
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_FALSE(picker_->isVisible());
  EXPECT_FALSE(picker_->recorder()->isListening());
}

TEST_F(Picker, EscCancelsWithoutSaving) {
  press(Qt::Key_Escape);
  EXPECT_TRUE(saved_.empty());
  EXPECT_FALSE(picker_->isVisible());
  EXPECT_FALSE(picker_->recorder()->isListening());
}

TEST_F(Picker, TheTestSaysWhatHappened) {
  child<QPushButton>("testButton")->click();
  EXPECT_EQ(status().toStdString(), "\u26a0 Test plumbing not wired.");
  // The key under test must reach its monitor, not the recorder.
  EXPECT_FALSE(picker_->recorder()->isListening());

  std::function<void()> fire, timeout;
  std::function<void(const std::string&)> fail;
  HotkeyConfig tested;
  picker_->setOnRunTest([&](const HotkeyConfig& c, std::function<void()> f, std::function<void()> t,
                            std::function<void(const std::string&)> e) {
    tested = c;
    fire = std::move(f);
    timeout = std::move(t);
    fail = std::move(e);
  });
  picker_->recorder()->beginRecording();
  press(Qt::Key_N, Qt::ControlModifier | Qt::AltModifier);
  child<QPushButton>("testButton")->click();
  EXPECT_EQ(status().toStdString(), "Hold or tap your key\u2026");
  EXPECT_EQ(tested.binding, Binding::chord(45, 0x1800, "\u2303\u2325N"));
  fire();
  EXPECT_EQ(status().toStdString(), "\u2713 Ctrl+Alt+N is firing.");
  timeout();
  EXPECT_EQ(status().toStdString(), "No event in 5 s. This key may be swallowed by another app.");
  fail("Could not register Ctrl+Alt+N (already in use)");
  EXPECT_EQ(status().toStdString(), "\u26a0 Could not register Ctrl+Alt+N (already in use)");
  // A callback after the window is gone does nothing.
  picker_.reset();
  fire();
}

TEST_F(Picker, TheNoteSaysWhenTheKeyCannotWorkHere) {
  auto* note = child<QLabel>("conflictNote");
  EXPECT_EQ(note->text().toStdString(), "\u26a0 The fn key cannot be seen on Linux; choose another key.");
  press(Qt::Key_F13);
  EXPECT_EQ(note->text().toStdString(), "");
}

TEST_F(Picker, AKeyThatCannotBeInstalledAfterSaveBringsThePickerBack) {
  // The owner in use until the features apply keys themselves, over a
  // session where another program holds Ctrl+Alt+N.
  FakeMonitors monitors;
  monitors.taken[45] = true;
  HotkeyTrial trial(monitors);
  ownPickerWithStore(*picker_, store_, trial, monitors);
  auto* note = child<QLabel>("conflictNote");

  press(Qt::Key_N, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(note->text().toStdString(), "");
  child<QPushButton>("testButton")->click();
  EXPECT_EQ(status().toStdString(), "\u26a0 Could not register Ctrl+Alt+N (already in use)");
  child<QPushButton>("saveButton")->click();
  EXPECT_TRUE(picker_->isVisible());
  EXPECT_EQ(note->text().toStdString(), "\u26a0 Could not register Ctrl+Alt+N (already in use).");
  EXPECT_EQ(HotkeyConfig::load(store_, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()).binding,
            Binding::chord(45, 0x1800, "\u2303\u2325N"));

  // A key that can be had saves quietly and the window goes.
  picker_->recorder()->beginRecording();
  press(Qt::Key_F17);
  EXPECT_EQ(note->text().toStdString(), "");
  child<QPushButton>("saveButton")->click();
  EXPECT_FALSE(picker_->isVisible());

  // fn, stored or kept, is said in the same words as the note.
  picker_->setTarget(ports::HotkeyTarget::speak);
  picker_->show();
  picker_->showSaveProblem(std::string(kFnUnavailable));
  EXPECT_EQ(note->text().toStdString(), "\u26a0 The fn key cannot be seen on Linux; choose another key.");
}

// The keyboard's walk through the picker, as it opens (the recorder
// listening) and with a function key recorded (the recorder quiet): each
// control Tab reaches (the feature switch, the recorder, the mode buttons,
// Test, Cancel, Save) marks its focus at 3:1 or more against what it
// covers. The recorder draws its rim while it listens, focused or not, so
// the focus coming to it changed no pixel; the buttons showed only the
// style's faint rim.
TEST_F(Picker, EveryTabStopShowsAFocusMark) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(picker_.get()));
  const QString captures = QStringLiteral(MURLA_CAPTURE_DIR);
  QDir().mkpath(captures);
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "F13 recorded");
    if (!listening) press(Qt::Key_F13);
    ASSERT_EQ(picker_->recorder()->isListening(), listening);
    const auto reached = test_support::expectFocusMarkAtEveryTabStop(
        picker_.get(), captures + (listening ? "/picker-listening" : "/picker"));
    EXPECT_EQ(std::count(reached.begin(), reached.end(), picker_->recorder()), 1) << "the recorder";
  }
}

// A click on the activation switch marks nothing; any key that moves the
// focus then marks the control it reaches: an arrow within the switch, Tab,
// Shift+Tab. The click drew the mark.
TEST_F(Picker, AClickDrawsNoFocusMarkAndAKeyThatMovesTheFocusDoes) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(picker_.get()));
  press(Qt::Key_F13);  // a key that can be held: both activations can be chosen
  const struct {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } keys[] = {
      {"an arrow", Qt::Key_Right, Qt::NoModifier},
      {"Tab", Qt::Key_Tab, Qt::NoModifier},
      {"Shift+Tab", Qt::Key_Tab, Qt::ShiftModifier},
  };
  auto* toggle = child<QPushButton>("modeToggle");
  ASSERT_TRUE(toggle && toggle->isEnabled());
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    test_support::pressAndSlideOff(toggle, toggle->rect().center());
    test_support::expectNoMarkFromTheClickButFromTheNextKey(picker_.get(), toggle, k.key, k.modifiers);
  }
  EXPECT_EQ(picker_->currentConfig().binding, Binding::function(FunctionKey::f13)) << "the clicks chose nothing";
}

TEST_F(Picker, AfterClosingKeysAreNoLongerRecorded) {
  picker_->close();
  nextTurn();
  EXPECT_FALSE(picker_->recorder()->isListening());
  const Binding before = picker_->currentConfig().binding;
  press(Qt::Key_F13);
  EXPECT_EQ(picker_->currentConfig().binding, before);
}

// Escape closes the picker in every state, as Cancel does, and hands
// nothing over: while the recorder listens, once a key is recorded, with
// the focus moved on by Tab. Once a key was recorded Escape did nothing.
TEST_F(Picker, EscapeClosesItInEveryState) {
  const struct {
    const char* state;
    std::function<void()> reach;
  } cases[] = {
      {"listening", [] {}},
      {"F13 recorded", [this] { press(Qt::Key_F13); }},
      {"F13 recorded, the focus on Test",
       [this] {
         press(Qt::Key_F13);
         auto* test = child<QPushButton>("testButton");
         ASSERT_EQ(test_support::tabUntil([&](QWidget* at) { return at == test; }, 20), test);
       }},
      {"Save pressed, its key refused, shown again",
       [this] {
         press(Qt::Key_F13);
         child<QPushButton>("saveButton")->click();
         picker_->showSaveProblem("the key is taken");
         saved_.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(picker_.get()));
    ASSERT_TRUE(picker_->recorder()->isListening());
    c.reach();
    ASSERT_TRUE(picker_->isVisible());
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Escape);
    EXPECT_FALSE(picker_->isVisible()) << "Escape left the picker open";
    EXPECT_TRUE(saved_.empty());
    EXPECT_FALSE(picker_->recorder()->isListening());
    saved_.clear();
  }
}

// Tab reaches both sides of each switch: "Speak" beside "Dictation", and
// "Push to talk" beside "Tap to toggle" where the key can be held; Space on
// one chooses it. Only the checked side was a Tab stop: "Speak" and "Push to
// talk" were never reached.
TEST_F(Picker, TabReachesBothSidesOfEachSwitch) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(picker_.get()));
  press(Qt::Key_F13);  // recorded (a key that can be held): the keyboard is the window's again
  const auto stops = test_support::tabRound();
  for (const char* name : {"targetDictation", "targetSpeak", "modeToggle", "modeHold"})
    EXPECT_EQ(std::count(stops.begin(), stops.end(), child<QPushButton>(name)), 1) << name;
  const auto spaceOn = [this](const char* name) {
    auto* button = child<QPushButton>(name);
    ASSERT_EQ(test_support::tabUntil([&](QWidget* at) { return at == button; }, 20), button) << name;
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
    EXPECT_TRUE(button->isChecked()) << name;
  };
  spaceOn("modeHold");
  EXPECT_EQ(picker_->currentConfig().mode, Mode::hold);
  EXPECT_FALSE(child<QPushButton>("modeToggle")->isChecked());
  spaceOn("modeHold");  // pressed again, it stays chosen
  EXPECT_EQ(picker_->currentConfig().mode, Mode::hold);
  spaceOn("targetSpeak");
  EXPECT_EQ(picker_->target(), ports::HotkeyTarget::speak);
  EXPECT_EQ(picker_->windowTitle(), "Speak Hotkey");
  EXPECT_FALSE(child<QPushButton>("targetDictation")->isChecked());
}

}  // namespace
