#pragma once
// The keyboard's path through a window, moved by key events only: Tab
// pressed until a control is reached, the stops of one round, and whether
// they follow the order a reader sees them in (top to bottom, and left to
// right along a line).

#include "tests/focus_walk.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace murla::test_support {

// One Tab, to whatever has the focus in the active window; what has it then.
inline QWidget* pressTab() {
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
  return QApplication::focusWidget();
}

// Tab pressed until `wanted` holds for the focused control, at most
// `limit` times; the control, or null when Tab never reached one.
inline QWidget* tabUntil(const std::function<bool(QWidget*)>& wanted, int limit = 200) {
  for (int i = 0; i < limit; ++i) {
    QWidget* at = pressTab();
    if (at && wanted(at)) return at;
  }
  return nullptr;
}

// The controls one round of Tab visits (at most `limit`), listed from
// `start` when it is among them (the window's first stop), else from the
// one the next Tab focuses.
inline std::vector<QWidget*> tabRound(QWidget* start = nullptr, int limit = 200) {
  std::vector<QWidget*> stops;
  QWidget* first = pressTab();
  for (QWidget* at = first; at && stops.size() < static_cast<std::size_t>(limit); at = pressTab()) {
    if (!stops.empty() && at == first) break;
    stops.push_back(at);
  }
  if (const auto from = std::find(stops.begin(), stops.end(), start); from != stops.end())
    std::rotate(stops.begin(), from, stops.end());
  return stops;
}

// Whether a reader of `root` comes to `b` after `a`: on the same line
// (their heights overlap) further right, else lower down.
inline bool readsAfter(QWidget* a, QWidget* b, QWidget* root) {
  const QRect ra(a->mapTo(root, QPoint(0, 0)), a->size());
  const QRect rb(b->mapTo(root, QPoint(0, 0)), b->size());
  const bool sameLine = ra.top() <= rb.bottom() && rb.top() <= ra.bottom();
  return sameLine ? rb.center().x() > ra.center().x() : rb.top() > ra.top();
}

// The steps of `stops` (those under `root`, in order) that go against the
// reading order of `root`, one line each; empty when there are none.
inline std::string stepsAgainstReading(const std::vector<QWidget*>& stops, QWidget* root) {
  std::vector<QWidget*> inside;
  for (QWidget* w : stops)
    if (root->isAncestorOf(w)) inside.push_back(w);
  std::ostringstream out;
  for (std::size_t i = 1; i < inside.size(); ++i) {
    QWidget* a = inside[i - 1];
    QWidget* b = inside[i];
    if (readsAfter(a, b, root)) continue;
    const QPoint pa = a->mapTo(root, QPoint(0, 0)), pb = b->mapTo(root, QPoint(0, 0));
    out << describeControl(a) << " at (" << pa.x() << "," << pa.y() << ") then " << describeControl(b) << " at ("
        << pb.x() << "," << pb.y() << ")\n";
  }
  return out.str();
}

}  // namespace murla::test_support
