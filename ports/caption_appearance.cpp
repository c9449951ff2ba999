#include "ports/caption_appearance.h"

#include "core/notification_center.h"
#include "core/user_defaults.h"

#include <algorithm>
#include <cmath>

namespace murla::ports {

namespace {

double clampOr(double value, double low, double high, double fallback) {
  // A value that is not a number cannot be clamped into anything meaningful.
  if (std::isnan(value)) return fallback;
  return std::min(std::max(value, low), high);
}

double stored(const char* key, double low, double high, double fallback) {
  auto v = UserDefaults::standard().number(key);
  return v ? clampOr(*v, low, high, fallback) : fallback;
}

void store(const char* key, double value, double low, double high, double fallback) {
  UserDefaults::standard().setNumber(key, clampOr(value, low, high, fallback));
  NotificationCenter::shared().post(CaptionAppearance::appearanceChanged);
}

}  // namespace

double CaptionAppearance::fontSize() { return stored(fontSizeKey, minFontSize, maxFontSize, defaultFontSize); }

double CaptionAppearance::opacity() { return stored(opacityKey, minOpacity, defaultOpacity, defaultOpacity); }

void CaptionAppearance::setFontSize(double value) {
  store(fontSizeKey, value, minFontSize, maxFontSize, defaultFontSize);
}

void CaptionAppearance::setOpacity(double value) { store(opacityKey, value, minOpacity, defaultOpacity, defaultOpacity); }

}  // namespace murla::ports
