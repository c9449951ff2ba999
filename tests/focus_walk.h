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
    const QImage focused = rendered(window);
    at->clearFocus();
    const QImage unfocused = rendered(window);
    at->setFocus(Qt::TabFocusReason);
    // In the picture's own pixels: two a point on a doubled screen.
    const double scale = focused.devicePixelRatio();
    const QRect around =
        inPixels(QRect(at->mapTo(window, QPoint(0, 0)), at->size()).adjusted(-4, -4, 4, 4), scale);
    const int marked = pixelsChangedBy(unfocused, focused, around, 3.0);
    const int outline = int(std::lround(2 * (at->width() + at->height()) * scale));
    if (!keep.isEmpty()) {
      const QString stem = QStringLiteral("%1-focus-%2").arg(keep).arg(reached.size());
      focused.copy(around).save(stem + QStringLiteral("-on.png"));
      unfocused.copy(around).save(stem + QStringLiteral("-off.png"));
    }
    EXPECT_GE(marked, outline) << "pixels changed by 3:1 or more around the focused control (its outline is "
                               << outline << ")";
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
