/*
 * Checks the theme registry against a literal table, then the fallback for ids it does not know
 * and the labels derived from an id. Colours are compared exactly, so changing a registered value
 * means changing its row here too.
 */
#include "transcripts/harness_theme.h"

#include <gtest/gtest.h>

using murla::HarnessTheme;
using murla::Rgb;

TEST(Themes, ExactValuesOfTheRegistry) {
  const struct {
    const HarnessTheme& theme;
    const char* id;
    const char* name;
    const char* chip;
    bool experimental;
    Rgb start;
  } rows[] = {
      {HarnessTheme::claude(), "claude-code", "Claude Code", "CC", false, {1.0, 0.71, 0.3}},
      {HarnessTheme::codex(), "codex", "Codex CLI", "CDX", false, {0.31, 0.76, 0.97}},
      {HarnessTheme::gemini(), "gemini", "Gemini CLI", "GEM", false, {0.56, 0.49, 1.0}},
      {HarnessTheme::aider(), "aider", "Aider", "AID", false, {1.0, 0.65, 0.15}},
      {HarnessTheme::cline(), "cline", "Cline", "CLN", true, {0.31, 0.82, 0.66}},
      {HarnessTheme::opencode(), "opencode", "OpenCode", "OC", true, {1.0, 0.43, 0.78}},
      {HarnessTheme::pi(), "pi", "Pi", "PI", false, {0.0, 0.78, 0.74}},
  };
  // Stops the test on a wrong size, since the loop indexes up to 6 and would read past a shorter
  // registry. Rows are matched by position, so the registry's order is checked as well.
  ASSERT_EQ(HarnessTheme::all().size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(HarnessTheme::all()[i], r.theme);
    EXPECT_EQ(r.theme.id, r.id);
    EXPECT_EQ(r.theme.displayName(), r.name);
    EXPECT_EQ(r.theme.chipLabel(), r.chip);
    EXPECT_EQ(r.theme.isExperimental(), r.experimental);
    EXPECT_EQ(r.theme.accentStart, r.start);
    EXPECT_EQ(r.theme.chipColor(), r.start);
    EXPECT_EQ(HarnessTheme::current(r.id), r.theme);
  }
  EXPECT_EQ(HarnessTheme::pi().inkOnAccent, (Rgb{0.0, 0.07, 0.06}));
  EXPECT_EQ(HarnessTheme::gemini().glowColor, (Rgb{0.5, 0.65, 1.0}));
  EXPECT_EQ(HarnessTheme::codex().accentEnd, (Rgb{0.36, 0.42, 1.0}));
}

TEST(Themes, ClaudeIsTheBrandAndTheFallback) {
  const auto& c = HarnessTheme::claude();
  EXPECT_EQ(c.accentStart, murla::murlaAccentColors()[0]);
  EXPECT_EQ(c.accentEnd, murla::murlaAccentColors()[1]);
  EXPECT_EQ(c.glowColor, murla::murlaBrandGlowColor());
  EXPECT_EQ(c.inkOnAccent, murla::murlaInkOnAccent());
  // Lookup neither folds case nor trims: "Codex" and " codex" fall back just as an empty id does.
  for (const char* s : {"totally-made-up-harness", "", "Codex", " codex"}) EXPECT_EQ(HarnessTheme::current(s), c) << s;
}

TEST(Themes, UnknownIdsAndEquality) {
  // An id outside the registry serves as its own display name, and its first three characters,
  // uppercased, make the chip: "zed-editor" gives "ZED".
  HarnessTheme t{"zed-editor", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  EXPECT_EQ(t.displayName(), "zed-editor");
  EXPECT_EQ(t.chipLabel(), "ZED");
  t.id = "q";
  EXPECT_EQ(t.chipLabel(), "Q");
  t.id = "éa\u0301x";  // graphemes, not bytes
  // Three graphemes but four code points: the combining accent stays with its A, so x still fits
  // as the third.
  EXPECT_EQ(t.chipLabel(), "\u00C9A\u0301X");
  HarnessTheme u = t;
  EXPECT_EQ(u, t);
  // Only the ink differs here, so equality has to look beyond the id and the accents.
  u.inkOnAccent = {0.1, 0, 0};
  EXPECT_NE(u, t);
  EXPECT_EQ(t.accentGradient().colors, (std::vector<Rgb>{t.accentStart, t.accentEnd}));
  EXPECT_EQ(t.accentGradientVertical().direction, murla::LinearGradient::Direction::TopToBottom);
}
