#pragma once
// Agent themes: the colours, names and badge of an agent as the windows show
// them, made from the agent table (agents.h). Any id works; one outside the
// table gets neutral names and the Claude Code colours through current().

#include "core/brand_palette.h"

#include <string>
#include <vector>

namespace murla {

struct HarnessTheme {
  std::string id;  // the agent's source id ("claude-code", "codex", …)
  Rgb accentStart;  // also the chip colour
  Rgb accentEnd;
  Rgb glowColor;
  Rgb inkOnAccent;

  bool operator==(const HarnessTheme&) const = default;

  LinearGradient accentGradient() const;          // leading → trailing
  LinearGradient accentGradientVertical() const;  // top → bottom
  // The table's display name ("Codex CLI"); any other id unchanged.
  std::string displayName() const;
  // The table's experimental flag; false for any other id.
  bool isExperimental() const;
  // The table's badge text ("CDX"); for an id outside the table, its
  // leading three graphemes in capitals.
  std::string chipLabel() const;
  // The colour that tints the menu's badge (accentStart).
  Rgb chipColor() const;

  static const HarnessTheme& claude();  // the default theme: the brand palette
  static const HarnessTheme& codex();
  static const HarnessTheme& gemini();
  static const HarnessTheme& aider();
  static const HarnessTheme& cline();
  static const HarnessTheme& opencode();
  static const HarnessTheme& pi();
  // One per agent, in the table's theme order (claude, codex, gemini, aider,
  // cline, opencode, pi).
  static const std::vector<HarnessTheme>& all();

  // The theme whose id equals `source` exactly, else claude().
  static const HarnessTheme& current(const std::string& source);
};

}  // namespace murla
