// The focus mark's colour reads on whatever palette a window has: 4.5:1 and
// more against both the window's background and a field's, the palette's
// own highlight kept where it already does.
#include "platform/focus_ring.h"
#include "tests/pixel_probe.h"

#include <gtest/gtest.h>

#include <QBrush>
#include <QColor>
#include <QPalette>

#include <algorithm>

namespace {

QPalette palette(QColor window, QColor field, QColor text, QColor highlight) {
  QPalette p(text, window, window.lighter(), window.darker(), window.darker(120), text, Qt::white, field, window);
  p.setColor(QPalette::Highlight, highlight);
  return p;
}

TEST(FocusRingColour, StandsOutFromTheWindowAndItsFieldsOnAnyPalette) {
  const struct {
    const char* name;
    QPalette palette;
    bool highlightKept;
  } cases[] = {
      // The style's own light palette: its highlight is 3.15:1 on the window.
      {"light", palette(QColor(239, 239, 239), Qt::white, Qt::black, QColor(48, 140, 198)), false},
      {"dark", palette(QColor(49, 54, 59), QColor(35, 38, 41), QColor(239, 240, 241), QColor(61, 174, 233)), true},
      // A highlight in the window's own grey.
      {"grey highlight", palette(QColor(239, 239, 239), Qt::white, Qt::black, QColor(239, 239, 239)), false},
      {"dark, pale highlight", palette(QColor(30, 30, 30), QColor(20, 20, 20), Qt::white, QColor(40, 40, 60)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QColor ring = murla::platform::focusRingColour(c.palette);
    EXPECT_GE(murla::test_support::contrast(ring, c.palette.color(QPalette::Window)), 4.5);
    EXPECT_GE(murla::test_support::contrast(ring, c.palette.color(QPalette::Base)), 4.5);
    EXPECT_EQ(ring == c.palette.color(QPalette::Highlight), c.highlightKept);
  }
}

}  // namespace
