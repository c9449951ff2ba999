#pragma once
// A rectangle of doubles. The caption window's frames count y upwards from
// the bottom of the screen; the panel's own layout counts y downwards from
// its top. The same arithmetic serves both.

namespace murla {

struct CaptionRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool contains(double px, double py) const { return px >= x && px < maxX() && py >= y && py < maxY(); }
  bool intersects(const CaptionRect& o) const { return x < o.maxX() && o.x < maxX() && y < o.maxY() && o.y < maxY(); }
  bool operator==(const CaptionRect&) const = default;
};

}  // namespace murla
