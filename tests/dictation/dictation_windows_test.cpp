// Dictation's dialogs as the program opens them, on Qt's offscreen
// platform: a key saved in the picker for speak-selection is stored and
// handed to the speak feature through the applier the composition root
// gives, and the picker is made once.
#include "dictation/dictation_windows.h"

#include "dictation/hotkey_picker_window.h"
#include "platform/dispatch.h"
#include "ports/defaults_store.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

namespace murla::dictation {
namespace {

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;

// Hidden pickers count too, since Qt's list of top-level widgets holds every living one, shown or
// not. The checks below rely on this to tell a closed picker from a destroyed one.
std::vector<HotkeyPickerWindow*> pickers() {
  std::vector<HotkeyPickerWindow*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* picker = dynamic_cast<HotkeyPickerWindow*>(w)) found.push_back(picker);
  return found;
}

TEST(DictationWindows, ASavedSpeakKeyIsStoredAndGoesToTheSpeakFeature) {
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  ports::DefaultsStore& store = *defaults;
  // With nothing stored under the key, the F14 loaded later can't be left over from before the
  // save.
  store.remove(HotkeyConfig::speakStorageKey);
  std::vector<HotkeyConfig> applied;
  DictationWindows::Parts parts;
  parts.modelDownloads = std::make_shared<platform::SerialQueue>("murla.test.model-download");
  parts.micTests = std::make_shared<platform::SerialQueue>("murla.test.mic-test");
  parts.defaults = defaults;
  // It writes to applied by reference, so that vector is declared outside the block and outlives
  // the windows. Returning no string lets the picker close after the save.
  parts.applySpeakKey = [&](const HotkeyConfig& config) -> std::optional<std::string> {
    applied.push_back(config);
    return std::nullopt;
  };
  {
    // The move empties parts; the test still reaches the same store through defaults.
    DictationWindows windows(std::move(parts));
    windows.openHotkeyPicker(ports::HotkeyTarget::speak);
    ASSERT_EQ(pickers().size(), 1u);
    HotkeyPickerWindow* picker = pickers().front();
    EXPECT_EQ(picker->target(), ports::HotkeyTarget::speak);
    // The key goes straight to the recorder widget, so it is sent only once the recorder listens.
    ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return picker->recorder()->isListening(); }));
    QTest::keyClick(picker->recorder(), Qt::Key_F14);
    picker->findChild<QPushButton*>("saveButton")->click();

    const HotkeyConfig f14{Binding::function(FunctionKey::f14), Mode::toggle};
    // Comparing whole vectors also proves that the applier ran exactly once.
    EXPECT_EQ(applied, std::vector<HotkeyConfig>{f14});
    EXPECT_EQ(HotkeyConfig::load(store, HotkeyConfig::speakStorageKey, HotkeyConfig::speakDefault()), f14);
    EXPECT_FALSE(picker->isVisible()) << "a key that was installed closes the picker";

    windows.openHotkeyPicker(ports::HotkeyTarget::dictation);
    // The same pointer after closing and reopening shows that the hidden picker was given a new
    // target, not replaced.
    EXPECT_EQ(pickers(), std::vector<HotkeyPickerWindow*>{picker}) << "one picker, made once";
    EXPECT_EQ(picker->target(), ports::HotkeyTarget::dictation);
  }
  EXPECT_TRUE(pickers().empty()) << "the picker goes with its windows";
  store.remove(HotkeyConfig::speakStorageKey);
}

}  // namespace
}  // namespace murla::dictation
