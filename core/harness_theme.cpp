/*
 * Maps an agent's source id to the colours, name and short label it is shown with. The themes are
 * constants built on first use in function-local statics; all() copies them into one list, and
 * current() searches that list by id. The display name and chip label are not stored but worked
 * out from id at each call, so a new agent needs a branch in displayName() and chipLabel() as well
 * as a theme in all().
 */
#include "core/harness_theme.h"

#include "core/text.h"

namespace murla {

LinearGradient HarnessTheme::accentGradient() const {
  return LinearGradient{{accentStart, accentEnd}, LinearGradient::Direction::LeadingToTrailing};
}

LinearGradient HarnessTheme::accentGradientVertical() const {
  return LinearGradient{{accentStart, accentEnd}, LinearGradient::Direction::TopToBottom};
}

std::string HarnessTheme::displayName() const {
  if (id == "claude-code") return "Claude Code";
  if (id == "codex") return "Codex CLI";
  if (id == "gemini") return "Gemini CLI";
  if (id == "opencode") return "OpenCode";
  if (id == "aider") return "Aider";
  if (id == "cline") return "Cline";
  if (id == "pi") return "Pi";
  return id;
}

bool HarnessTheme::isExperimental() const { return id == "cline" || id == "opencode"; }

std::string HarnessTheme::chipLabel() const {
  if (id == "claude-code") return "CC";
  if (id == "aider") return "AID";
  if (id == "cline") return "CLN";
  if (id == "codex") return "CDX";
  if (id == "gemini") return "GEM";
  if (id == "opencode") return "OC";
  if (id == "pi") return "PI";
  // Cuts by grapheme rather than by byte, so a combined character is not split; an unlisted id
  // "goose" gives "GOO".
  return text::uppercased(text::graphemePrefix(id, 3));
}

Rgb HarnessTheme::chipColor() const { return accentStart; }

const HarnessTheme& HarnessTheme::claude() {
  // The initialisers are positional: id, accentStart, accentEnd, glowColor, inkOnAccent.
  // Reordering the colour fields would silently swap colours here and in the other themes.
  static const HarnessTheme t{"claude-code", murlaAccentColors()[0], murlaAccentColors()[1], murlaBrandGlowColor(),
                              murlaInkOnAccent()};
  return t;
}

const HarnessTheme& HarnessTheme::codex() {
  static const HarnessTheme t{"codex", {0.31, 0.76, 0.97}, {0.36, 0.42, 1.0}, {0.34, 0.55, 0.99}, {0.02, 0.05, 0.12}};
  return t;
}

const HarnessTheme& HarnessTheme::gemini() {
  static const HarnessTheme t{"gemini", {0.56, 0.49, 1.0}, {0.36, 0.83, 1.0}, {0.5, 0.65, 1.0}, {0.04, 0.04, 0.12}};
  return t;
}

const HarnessTheme& HarnessTheme::aider() {
  static const HarnessTheme t{"aider", {1.0, 0.65, 0.15}, {1.0, 0.44, 0.38}, {1.0, 0.55, 0.27}, {0.1, 0.05, 0.0}};
  return t;
}

const HarnessTheme& HarnessTheme::cline() {
  static const HarnessTheme t{"cline", {0.31, 0.82, 0.66}, {0.44, 0.89, 0.51}, {0.38, 0.86, 0.58}, {0.0, 0.07, 0.04}};
  return t;
}

const HarnessTheme& HarnessTheme::opencode() {
  static const HarnessTheme t{"opencode", {1.0, 0.43, 0.78}, {1.0, 0.56, 0.69}, {1.0, 0.5, 0.74}, {0.1, 0.0, 0.06}};
  return t;
}

const HarnessTheme& HarnessTheme::pi() {
  static const HarnessTheme t{"pi", {0.0, 0.78, 0.74}, {0.44, 0.92, 0.8}, {0.2, 0.85, 0.77}, {0.0, 0.07, 0.06}};
  return t;
}

const std::vector<HarnessTheme>& HarnessTheme::all() {
  static const std::vector<HarnessTheme> themes = {claude(), codex(), gemini(), aider(), cline(), opencode(), pi()};
  return themes;
}

const HarnessTheme& HarnessTheme::current(const std::string& source) {
  for (const auto& t : all()) {
    if (t.id == source) return t;
  }
  // An unknown or empty source ends here. This is claude()'s own object, while a match above is a
  // copy inside all(), so compare themes by value, not by address.
  return claude();
}

}  // namespace murla
