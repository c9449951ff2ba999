/*
 * Makes the decisions behind the settings pages without touching a widget: window frames, the
 * starting pane, the first-run flag, lexicon entries, the indicator's place and the device
 * subtitle. The functions keep no state of their own and work on their arguments, the defaults
 * store or the lexicon folder they are given. Missing or unknown stored values lead to a fallback,
 * not an error. The frame functions fit together: parseFrame turns bad text into an empty frame,
 * and isOnScreen refuses an empty frame.
 */
#include "settings/model/settings_policy.h"

#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <locale>
#include <sstream>

namespace murla::settings {

std::string SettingsWindowPolicy::frameText(const FrameRect& f) {
  std::ostringstream out;
  // The classic locale always writes a decimal point and no digit grouping, whatever the global
  // locale is. parseFrame reads with the same one.
  out.imbue(std::locale::classic());
  out << "{{" << f.x << ", " << f.y << "}, {" << f.width << ", " << f.height << "}}";
  return out.str();
}

FrameRect SettingsWindowPolicy::parseFrame(std::string_view text) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  FrameRect f;
  char a, b, c, d, e, g, h, i;
  std::string rest;
  // Extraction skips white space, so the text may be spaced differently from what frameText
  // writes. For "{{10, 20}, {820, 580}}" the eight characters read here end with the brace after
  // 580, leaving the outer one for `last`.
  if (!(in >> a >> b >> f.x >> c >> f.y >> d >> e >> g >> f.width >> h >> f.height >> i)) return {};
  if (a != '{' || b != '{' || c != ',' || d != '}' || e != ',' || g != '{' || h != ',' || i != '}') return {};
  char last = 0;
  // The outer brace must be the end: if `rest` can still read something, the text is refused.
  // Trailing white space passes.
  if (!(in >> last) || last != '}' || (in >> rest)) return {};
  if (f.empty()) return {};
  return f;
}

bool SettingsWindowPolicy::isOnScreen(const FrameRect& frame, const std::vector<FrameRect>& screens) {
  if (frame.empty()) return false;
  for (const FrameRect& screen : screens) {
    // These four edges bound the overlap; where the rectangles do not meet, a difference is
    // negative and fails the test. On a screen 1920 wide starting at 0, a frame 820 wide at x =
    // 1800 shows 120, which is just enough, and at 1801 it is not.
    const double left = std::max(frame.x, screen.x);
    const double top = std::max(frame.y, screen.y);
    const double right = std::min(frame.x + frame.width, screen.x + screen.width);
    const double bottom = std::min(frame.y + frame.height, screen.y + screen.height);
    if (right - left >= minVisibleWidth && bottom - top >= minVisibleHeight) return true;
  }
  return false;
}

ports::SettingsPane SettingsWindowPolicy::initialPane(const ports::DefaultsStore& store) {
  const auto* row = ports::findSettingsPane(store.string(lastPaneKey).value_or(""));
  return row ? row->pane : ports::SettingsPane::general;
}

bool OnboardingState::wasShown(const ports::DefaultsStore& store) {
  return store.boolean(welcomeShownKey).value_or(false);
}
void OnboardingState::markShown(ports::DefaultsStore& store) { store.setBoolean(welcomeShownKey, true); }
void OnboardingState::reset(ports::DefaultsStore& store) { store.remove(welcomeShownKey); }

std::string LexiconEditor::trimmed(std::string_view field) { return text::trimWhitespaceAndNewlines(field); }

bool LexiconEditor::canAdd(std::string_view match, std::string_view say) {
  // validateEntry gives back a value only when it objects, hence the negation. Both fields are
  // trimmed exactly as in add(), so the two judge the same text.
  return !Lexicon::validateEntry(trimmed(match), trimmed(say));
}

std::optional<std::string> LexiconEditor::add(std::string_view match, std::string_view say, const std::string& dir) {
  return Lexicon::addEntry(trimmed(match), trimmed(say), dir);
}

}  // namespace murla::settings

namespace murla::settings {

std::size_t IndicatorPosition::savedIndex(const ports::DefaultsStore& store) {
  const auto raw = store.string(key);
  // `raw` is part of the loop condition, so with nothing stored the loop does not run and the
  // result is 0.
  for (std::size_t i = 0; raw && i < ports::kOverlayPlaces.size(); ++i) {
    if (ports::kOverlayPlaces[i].raw == *raw) return i;
  }
  return 0;
}

}  // namespace murla::settings

namespace murla::settings {

// Counts whole units and drops the remainder: 119 seconds is "1 minute ago" and 7199 is "1 hour
// ago". The limits are tested from small to large, so each count is at least 1 and "0 minutes"
// cannot occur.
std::string DeviceSubtitle::relative(double secondsAgo) {
  const auto count = [](long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
  };
  if (secondsAgo < 60) return "just now";
  if (secondsAgo < 3600) return count(static_cast<long>(secondsAgo / 60), "minute");
  if (secondsAgo < 86400) return count(static_cast<long>(secondsAgo / 3600), "hour");
  return count(static_cast<long>(secondsAgo / 86400), "day");
}

std::string DeviceSubtitle::make(const std::string& pairedDate, std::optional<double> secondsSinceSeen) {
  std::string text = "Paired " + pairedDate;
  // Tests whether there is a value, not whether it is zero: 0 still adds "last seen just now".
  if (secondsSinceSeen) text += " \u00B7 last seen " + relative(*secondsSinceSeen);
  return text;
}

}  // namespace murla::settings
