/*
 * Works out the caption window's rectangle and carries it to and from the defaults store as text.
 * Saved strings pass through parsePair, gaps are filled from the default size and position, and
 * clamp has the last word on the result. persist writes the two strings that savedOrigin and
 * savedSize read back. Nothing is held between calls, so the caller passes strings and rectangles
 * from one step to the next.
 */
#include "captions/model/caption_frame.h"

#include "ports/defaults_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <tuple>

namespace murla {

namespace {

std::string number(double v) {
  if (v == 0) v = 0;  // no "-0"
  char buf[64];
  // Gives the shortest text that reads back as the same double, with a point as decimal sign in
  // any locale.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number starting at `i` ("-12", "3.5", "1e3"); advances `i`.
std::optional<double> scanNumber(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  std::size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  const std::size_t digitsStart = j;
  while (j < s.size() && isDigit(s[j])) ++j;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  // A bare sign or a lone point is no number; `i` stays put, so parsePair steps on by one
  // character.
  if (j == digitsStart || (j == digitsStart + 1 && s[digitsStart] == '.')) return std::nullopt;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    // An exponent counts only with a digit behind it: "3em" reads as 3 and stops before the "e".
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && isDigit(s[k])) {
      while (k < s.size() && isDigit(s[k])) ++k;
      j = k;
    }
  }
  std::string token(s.substr(start, j - start));
  // from_chars accepts a leading minus but not a plus.
  if (token[0] == '+') token.erase(0, 1);
  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Moves on even when the value is out of range, so "1e999" takes its place in the pair as 0
  // instead of being scanned again from its middle.
  i = j;
  if (ec != std::errc() || !std::isfinite(value)) return 0.0;
  return value;
}

}  // namespace

CaptionRect CaptionFrame::defaultFrame(const CaptionRect& v) {
  const double w = std::min(defaultWidthShare * v.width, maxDefaultWidth);
  return CaptionRect{v.midX() - w / 2, v.y + defaultBottomGap, w, defaultHeight};
}

CaptionRect CaptionFrame::clamp(const CaptionRect& f, const CaptionRect& v) {
  CaptionRect out;
  // The upper limit is applied last and wins over the minimum: a visible width of 400 gives 380,
  // not 420.
  out.width = std::min(std::max(f.width, minWidth), v.width - 2 * edgeMargin);
  out.height = std::min(std::max(f.height, minHeight), v.height - 2 * edgeMargin);
  // Needs the width limited above: it leaves room for both margins, so the lower bound cannot pass
  // the upper one.
  out.x = std::min(std::max(f.x, v.x + edgeMargin), v.maxX() - out.width - edgeMargin);
  out.y = std::min(std::max(f.y, v.y + edgeMargin), v.maxY() - out.height - edgeMargin);
  return out;
}

CaptionRect CaptionFrame::initialFrame(const CaptionRect& v, const std::optional<std::string>& savedOrigin,
                                     const std::optional<std::string>& savedSize) {
  CaptionRect f;
  if (savedSize) {
    // A string without numbers gives 0 by 0, which clamp then raises to the minimum size where the
    // screen has room.
    std::tie(f.width, f.height) = parsePair(*savedSize);
  } else {
    f.width = std::min(defaultWidthShare * v.width, maxDefaultWidth);
    f.height = defaultHeight;
  }
  if (savedOrigin) {
    std::tie(f.x, f.y) = parsePair(*savedOrigin);
  } else {
    f.x = v.midX() - f.width / 2;
    f.y = v.y + defaultBottomGap;
  }
  return clamp(f, v);
}

std::string CaptionFrame::pairString(double a, double b) { return "{" + number(a) + ", " + number(b) + "}"; }

std::pair<double, double> CaptionFrame::parsePair(std::string_view text) {
  double values[2] = {0, 0};
  int found = 0;
  // "{12, -3.5}" yields 12 and -3.5; braces, comma and blank are stepped over one at a time.
  for (std::size_t i = 0; i < text.size() && found < 2;) {
    const char c = text[i];
    if (isDigit(c) || c == '-' || c == '+' || c == '.') {
      std::size_t j = i;
      if (auto v = scanNumber(text, j)) {
        values[found++] = *v;
        i = j;
        continue;
      }
    }
    ++i;
  }
  return {values[0], values[1]};
}

std::optional<std::string> CaptionFrame::savedOrigin(const ports::DefaultsStore& store) {
  return store.string(positionKey);
}

std::optional<std::string> CaptionFrame::savedSize(const ports::DefaultsStore& store) { return store.string(sizeKey); }

void CaptionFrame::persist(ports::DefaultsStore& store, const CaptionRect& frame) {
  store.setString(positionKey, pairString(frame.x, frame.y));
  store.setString(sizeKey, pairString(frame.width, frame.height));
}

void CaptionFrame::forget(ports::DefaultsStore& store) {
  store.remove(positionKey);
  store.remove(sizeKey);
}

}  // namespace murla
