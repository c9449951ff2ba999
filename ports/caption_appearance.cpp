/*
 * Reads and writes two numbers in the defaults store through one pair of helpers, so both
 * directions apply the same clamp and fallback. A write goes to the store before the change is
 * posted, so observers are told only after the new value was handed over.
 */
#include "ports/caption_appearance.h"

#include "core/notification_center.h"
#include "ports/defaults_store.h"

#include <algorithm>
#include <cmath>

namespace murla::ports {

namespace {

double clampOr(double value, double low, double high, double fallback) {
  // A value that is not a number cannot be clamped into anything meaningful.
  if (std::isnan(value)) return fallback;
  // Infinities are clamped like other numbers: as font sizes, 3 gives 14 while 50 and infinity
  // give 34.
  return std::min(std::max(value, low), high);
}

double stored(const DefaultsStore& defaults, const char* key, double low, double high, double fallback) {
  auto v = defaults.number(key);
  return v ? clampOr(*v, low, high, fallback) : fallback;
}

void store(DefaultsStore& defaults, const char* key, double value, double low, double high, double fallback) {
  defaults.setNumber(key, clampOr(value, low, high, fallback));
  NotificationCenter::shared().post(CaptionAppearance::appearanceChanged);
}

}  // namespace

double CaptionAppearance::fontSize(const DefaultsStore& store) {
  return stored(store, fontSizeKey, minFontSize, maxFontSize, defaultFontSize);
}

double CaptionAppearance::opacity(const DefaultsStore& store) {
  // The default is passed twice, as upper bound and as fallback: 1.4 reads as 1.0, 0.2 as 0.5.
  return stored(store, opacityKey, minOpacity, defaultOpacity, defaultOpacity);
}

void CaptionAppearance::setFontSize(DefaultsStore& defaults, double value) {
  store(defaults, fontSizeKey, value, minFontSize, maxFontSize, defaultFontSize);
}

void CaptionAppearance::setOpacity(DefaultsStore& defaults, double value) {
  store(defaults, opacityKey, value, minOpacity, defaultOpacity, defaultOpacity);
}

}  // namespace murla::ports
