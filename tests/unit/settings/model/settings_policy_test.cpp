/*
 * Checks the rules behind the settings window: whether a saved frame can be used again, which pane
 * opens first, whether the welcome was shown, how lexicon entries are edited and how a paired
 * device is described. The pane and welcome tests pass their values through a defaults store built
 * for that test alone. The lexicon tests work on a folder of their own, adding through the editor
 * and reading back with Lexicon::load, so they cover what reaches the disk and not just the return
 * value.
 */
#include "settings/model/settings_policy.h"

#include "core/json.h"
#include "core/service_state.h"
#include "core/state_store.h"
#include "core/user_defaults.h"
#include "narration/text/lexicon.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace murla::settings {
namespace {

// The store is built from defaults, and members are initialised in the order they are declared, so
// defaults has to stay first.
struct MemoryDefaults {
  UserDefaults defaults{""};
  ports::UserDefaultsStore store{defaults};
};

// A frame is usable when at least 120 x 80 of it lies on a single screen. The overlap is taken for
// each screen by itself, and both measures have to reach their limit: with the left edge at -820 +
// 120, exactly 120 of the 820 are visible.
TEST(SettingsWindowPolicy, SavedFramesAreKeptOnlyWhenEnoughLiesOnOneScreen) {
  const std::vector<FrameRect> screens{{0, 0, 1920, 1050}, {1920, 0, 1280, 1024}};
  struct Row {
    FrameRect frame;
    bool usable;
  } rows[] = {
      {{100, 100, 820, 580}, true},
      {{-9000, -9000, 820, 580}, false},      // a display that is gone
      {{1920 - 119, 100, 820, 500}, true},    // 119 on the first, but 701 on the second
      {{-820 + 119, 100, 820, 500}, false},   // 119 x 500 is too narrow
      {{-820 + 120, 1050 - 80, 820, 580}, true},  // exactly 120 x 80
      {{-820 + 120, 1050 - 79, 820, 580}, false},
      {{0, 0, 0, 0}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SettingsWindowPolicy::isOnScreen(row.frame, screens), row.usable)
        << SettingsWindowPolicy::frameText(row.frame);
  }
  // With no screens there is nothing to overlap, so even an ordinary frame is refused.
  EXPECT_FALSE(SettingsWindowPolicy::isOnScreen({0, 0, 820, 580}, {}));
}

// Whole numbers are written without decimals and 12.5 keeps its own, and the text parses back to
// an equal frame. Text left over after the frame, a missing number, a negative width or the wrong
// brackets each give an empty frame, not a partly filled one.
TEST(SettingsWindowPolicy, FrameTextRoundTripsAndJunkGivesAnEmptyFrame) {
  const FrameRect frame{12.5, -40, 900, 640};
  EXPECT_EQ(SettingsWindowPolicy::frameText(frame), "{{12.5, -40}, {900, 640}}");
  EXPECT_EQ(SettingsWindowPolicy::parseFrame(SettingsWindowPolicy::frameText(frame)), frame);
  for (const char* junk : {"", "garbage", "{{1, 2}, {3}}", "{{1, 2}, {3, 4}} trailing", "{{1, 2}, {-3, 4}}",
                           "[[1, 2], [3, 4]]"}) {
    EXPECT_TRUE(SettingsWindowPolicy::parseFrame(junk).empty()) << junk;
  }
}

// Names are matched with their case, so "Voice" falls back to general while "voice" is found. An
// absent key and an unknown name fall back in the same way.
TEST(SettingsWindowPolicy, TheInitialPaneIsTheStoredOneOrGeneral) {
  MemoryDefaults d;
  EXPECT_EQ(SettingsWindowPolicy::initialPane(d.store), ports::SettingsPane::general);
  const std::pair<const char*, ports::SettingsPane> rows[] = {
      {"dictation", ports::SettingsPane::dictation}, {"devices", ports::SettingsPane::devices},
      {"foo", ports::SettingsPane::general},         {"", ports::SettingsPane::general},
      {"Voice", ports::SettingsPane::general},       {"voice", ports::SettingsPane::voice},
  };
  for (const auto& [stored, pane] : rows) {
    d.store.setString(SettingsWindowPolicy::lastPaneKey, stored);
    EXPECT_EQ(SettingsWindowPolicy::initialPane(d.store), pane) << stored;
  }
  // The last row left "voice" here, so getting general shows that the number replaced it and is
  // not read as a pane.
  d.store.setNumber(SettingsWindowPolicy::lastPaneKey, 3);  // another kind of value
  EXPECT_EQ(SettingsWindowPolicy::initialPane(d.store), ports::SettingsPane::general);
}

TEST(OnboardingState, TheFlagIsSetByMarkShownAndClearedByReset) {
  MemoryDefaults d;
  EXPECT_EQ(OnboardingState::welcomeShownKey, "murla.firstRun.welcomeShown.v1");
  EXPECT_FALSE(OnboardingState::wasShown(d.store));
  OnboardingState::markShown(d.store);
  EXPECT_TRUE(OnboardingState::wasShown(d.store));
  OnboardingState::reset(d.store);
  EXPECT_FALSE(OnboardingState::wasShown(d.store));
  // Reset removes the key itself; storing false would pass the line above but fail here.
  EXPECT_FALSE(d.store.contains(OnboardingState::welcomeShownKey));
}

// The name is the same for the whole process, so each test relies on the destructor of the one
// before to find an empty folder. The destructor also runs when an ASSERT leaves the test early.
// Two of these alive at once would share one folder.
struct LexiconFolder {
  std::string dir = (std::filesystem::temp_directory_path() / ("lex-" + std::to_string(::getpid()))).string();
  LexiconFolder() { std::filesystem::create_directories(dir); }
  ~LexiconFolder() { std::filesystem::remove_all(dir); }
};

// Lengths are measured after trimming. The match needs 1 to 64 characters and the spoken text may
// have 0 to 256, so 64 letters with three blanks around them, 67 in all, are still accepted.
TEST(LexiconEditor, AddIsEnabledForTrimmedFieldsWithinTheLimits) {
  const std::string u64(64, 'm'), u65(65, 'm'), s256(256, 's'), s257(257, 's');
  struct Row {
    std::string match, say;
    bool enabled;
  } rows[] = {
      {"  nginx  ", " engine x", true}, {u64, "", true},        {u65, "", false},
      {"   ", "x", false},              {"word", s256, true},   {"word", s257, false},
      {" \n" + u64 + "\t", "", true},   {std::string(10000, 'a'), "", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LexiconEditor::canAdd(row.match, row.say), row.enabled) << row.match.size() << "/" << row.say.size();
  }
}

TEST(LexiconEditor, AddStoresTrimmedTextAndReplacesIgnoringCase) {
  LexiconFolder f;
  // The result is an optional reason for refusal, so false means that the entry was stored.
  EXPECT_FALSE(LexiconEditor::add("  nginx ", " engine x", f.dir));
  EXPECT_FALSE(LexiconEditor::add("k8s", "", f.dir));
  EXPECT_FALSE(LexiconEditor::add("NGINX", "engine ex", f.dir));
  const auto entries = Lexicon::load(f.dir);
  ASSERT_EQ(entries.size(), 2u);
  // The replacement takes the new spelling as well as the new text, and keeps the place of the old
  // entry instead of moving behind "k8s".
  EXPECT_EQ(entries[0], (Lexicon::Entry{"NGINX", "engine ex"}));
  EXPECT_EQ(entries[1], (Lexicon::Entry{"k8s", ""}));
}

TEST(LexiconEditor, RefusedOrUnsavableEntriesSayWhyAndKeepTheFile) {
  LexiconFolder f;
  std::vector<Lexicon::Entry> full;
  // Fills the list to its limit of 500 and saves it in one go, so that the next new word is the
  // first one too many.
  for (int i = 0; i < 500; ++i) full.push_back({"w" + std::to_string(i), "x"});
  Lexicon::save(f.dir, full);
  const auto reason = LexiconEditor::add("newword", "x", f.dir);
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("full"), std::string::npos) << *reason;
  EXPECT_FALSE(LexiconEditor::add("w7", "replaced", f.dir));  // replacing does not grow the list
  EXPECT_EQ(Lexicon::load(f.dir).size(), 500u);

  // The editor checks the limits itself, so a caller that did not ask canAdd first still gets a
  // reason.
  const auto tooLong = LexiconEditor::add(std::string(10000, 'a'), "x", f.dir);
  ASSERT_TRUE(tooLong);
  EXPECT_FALSE(tooLong->empty());
}

// Read as a pattern, "a.b" would also match "axb". That word must come through unchanged while the
// literal "a.b" is replaced, and "c++" must not upset compiling the list.
TEST(LexiconEditor, MetacharactersAreStoredAndAppliedLiterally) {
  LexiconFolder f;
  EXPECT_FALSE(LexiconEditor::add("a.b", "dot", f.dir));
  EXPECT_FALSE(LexiconEditor::add("c++", "see plus plus", f.dir));
  const auto compiled = Lexicon::compile(Lexicon::load(f.dir));
  EXPECT_EQ(Lexicon::apply("axb a.b", compiled), "axb dot");
}

}  // namespace
}  // namespace murla::settings

namespace murla::settings {
namespace {

// Ages are cut down to whole units, not rounded: 59 seconds is still "just now", and 7259 seconds
// is "2 hours ago". A device without a last seen time gets the pairing date alone, with no
// separator after it.
TEST(DeviceSubtitle, PairedDateThenHowLongAgoItWasSeen) {
  const std::pair<double, const char*> rows[] = {{0, "just now"},           {59, "just now"},
                                                 {60, "1 minute ago"},      {300, "5 minutes ago"},
                                                 {3600, "1 hour ago"},      {7200 + 59, "2 hours ago"},
                                                 {86400 * 3, "3 days ago"}};
  for (const auto& [ago, text] : rows) EXPECT_EQ(DeviceSubtitle::relative(ago), text) << ago;
  EXPECT_EQ(DeviceSubtitle::make("13 Dec 2026", std::nullopt), "Paired 13 Dec 2026");
  EXPECT_EQ(DeviceSubtitle::make("13 Dec 2026", 300.0), "Paired 13 Dec 2026 \u00B7 last seen 5 minutes ago");
}

}  // namespace
}  // namespace murla::settings
