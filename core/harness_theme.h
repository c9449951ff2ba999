#pragma once
// The colour identity of each supported agent: the caption panel, dictation
// pill, settings' agent list and menu session rows take the colours of the
// agent being narrated or shown.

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
  // "Claude Code", "Codex CLI", "Gemini CLI", "OpenCode", "Aider", "Cline",
  // "Pi"; any other id unchanged.
  std::string displayName() const;
  // True for "cline" and "opencode".
  bool isExperimental() const;
  // "CC", "CDX", "GEM", "AID", "CLN", "OC", "PI"; any other id: its first
  // three characters upper-cased.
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
  // claude, codex, gemini, aider, cline, opencode, pi.
  static const std::vector<HarnessTheme>& all();

  // The theme whose id equals `source` exactly, else claude().
  static const HarnessTheme& current(const std::string& source);
};

}  // namespace murla
