#pragma once
// The keyboard's walk through a window, judged by what it draws: Tab from the
// control that has the focus round to it again, and at each stop the window
// drawn with the control focused and with no control focused differ around
// it by 3:1 or more over at least its outline's length (a mark a user sees,
// not a shade), counted in the picture's pixels at any device pixel ratio.
// Every control that takes the focus by Tab is reached.

#include "tests/pixel_probe.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSet>
#include <QString>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace murla::test_support {

// How a control is named in a failure: its class, object name and text.
inline std::string describeControl(QWidget* control) {
  QString text = control->property("text").toString();
  if (text.isEmpty()) text = control->accessibleName();
  return std::string(control->metaObject()->className()) + " '" + control->objectName().toStdString() + "' \"" +
         text.left(40).toStdString() + "\"";
}

// The window rendered as the user sees it.
inline QImage rendered(QWidget* window) { return window->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// What the focus on `at` (which has it) draws around it in `window`: the
// pixels changed by 3:1 or more between the window drawn with it focused and
// with no control focused, and the length of its outline, both in the
// picture's pixels. The focus is given back for the reason `back`; with
// `keep`, both pictures are written under that name for a reviewer.
struct FocusMarkCount {
  int marked = 0;
  int outline = 0;
  QRect bounds;  // of the changed pixels
  double scale = 1;
};
inline FocusMarkCount countFocusMark(QWidget* window, QWidget* at, Qt::FocusReason back,
                                     const QString& keep = QString()) {
  const QImage focused = rendered(window);
  at->clearFocus();
  const QImage unfocused = rendered(window);
  at->setFocus(back);
  // In the picture's own pixels: two a point on a doubled screen.
  const double scale = focused.devicePixelRatio();
  const QRect around = inPixels(QRect(at->mapTo(window, QPoint(0, 0)), at->size()).adjusted(-4, -4, 4, 4), scale);
  if (!keep.isEmpty()) {
    focused.copy(around).save(keep + QStringLiteral("-on.png"));
    unfocused.copy(around).save(keep + QStringLiteral("-off.png"));
  }
  QRect bounds;
  const QRect r = around.intersected(focused.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (contrast(unfocused.pixelColor(x, y), focused.pixelColor(x, y)) >= 3.0) bounds |= QRect(x, y, 1, 1);
  return {pixelsChangedBy(unfocused, focused, around, 3.0), int(std::lround(2 * (at->width() + at->height()) * scale)),
          bounds, scale};
}

// A press of the mouse on `target` at `at`, let go off it: the focus a click
// gives, without a button's action (a button let go off is not clicked).
inline void pressAndSlideOff(QWidget* target, QPoint at) {
  QTest::mousePress(target, Qt::LeftButton, {}, at);
  QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(-40, -40));
}

// After a click gave `focus` the focus in `window`: nothing marked around
// it, and a key that moves the focus (Tab unless told) then marks the
// control it reaches.
inline void expectNoMarkFromTheClickButFromTheNextKey(QWidget* window, QWidget* focus, Qt::Key key = Qt::Key_Tab,
                                                      Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  ASSERT_EQ(QApplication::focusWidget(), focus) << "the click put the focus elsewhere";
  const FocusMarkCount clicked = countFocusMark(window, focus, Qt::MouseFocusReason);
  // Nothing changed, or only a text's caret: a line at most two points wide.
  EXPECT_TRUE(clicked.marked == 0 || clicked.bounds.width() <= std::ceil(2 * clicked.scale))
      << clicked.marked << " pixels changed by 3:1 or more around " << describeControl(focus)
      << " focused by the click, across " << clicked.bounds.width() << " px";
  QTest::keyClick(static_cast<QWidget*>(nullptr), key, modifiers);
  QWidget* next = QApplication::focusWidget();
  ASSERT_TRUE(next && next != focus && window->isAncestorOf(next)) << "the key moved the focus nowhere";
  const FocusMarkCount keyed = countFocusMark(window, next, Qt::TabFocusReason);
  EXPECT_GE(keyed.marked, keyed.outline) << describeControl(next) << " reached by the key is not marked";
}

// Walks the Tab chain of `window` (shown and active) from its focused
// control (or the one a first Tab focuses); returns the controls in the order Tab reached them. With `keep`
// (a path and a file name's start), each stop's surroundings are written
// focused and not, for a reviewer.
inline std::vector<QWidget*> expectFocusMarkAtEveryTabStop(QWidget* window, const QString& keep = QString()) {
  std::vector<QWidget*> reached;
  // With no control focused, the first Tab gives the first one the focus.
  if (!QApplication::focusWidget() || QApplication::focusWidget() == window) QTest::keyClick(window, Qt::Key_Tab);
  QWidget* first = QApplication::focusWidget();
  EXPECT_NE(first, nullptr) << "Tab focuses no control";
  if (!first) return reached;
  for (QWidget* at = first; reached.size() < 64;) {
    SCOPED_TRACE(describeControl(at));
    reached.push_back(at);
    EXPECT_TRUE(window->isAncestorOf(at)) << "the focus left the window";
    const FocusMarkCount mark = countFocusMark(
        window, at, Qt::TabFocusReason,
        keep.isEmpty() ? QString() : QStringLiteral("%1-focus-%2").arg(keep).arg(reached.size()));
    EXPECT_GE(mark.marked, mark.outline) << "pixels changed by 3:1 or more around the focused control (its outline is "
                                         << mark.outline << ")";
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
    at = QApplication::focusWidget();
    if (!at || at == first) break;
    if (std::find(reached.begin(), reached.end(), at) != reached.end()) {
      ADD_FAILURE() << "Tab went round without coming back to " << describeControl(first);
      break;
    }
  }
  // Every control Tab can reach was reached.
  for (QWidget* control : window->findChildren<QWidget*>()) {
    if (!control->isVisible() || !control->isEnabled() || !(control->focusPolicy() & Qt::TabFocus)) continue;
    if (control->focusProxy()) continue;
    EXPECT_NE(std::find(reached.begin(), reached.end(), control), reached.end())
        << describeControl(control) << " takes the focus by Tab but Tab never reached it";
  }
  return reached;
}

}  // namespace murla::test_support
