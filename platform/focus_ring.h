#pragma once
// The mark of the keyboard focus in our windows. The style's own mark (a
// one-pixel tint of a control's rim, or nothing on a flat button) is too
// faint to find at a glance; ours changes the pixels around the focused
// control by 3:1 and more. Controls that paint themselves whole draw it with
// paintFocusRing(); a window that calls markFocusIn() carries one mark that
// moves with the focus to whichever of its other controls has it.
//
// The mark shows only where the keyboard took the focus: Tab, Backtab, a
// shortcut, a key that moves the focus (arrows in a group), or a window's
// opening focus. A click that gives a control the focus, or any click in a
// window, hides it there until the keyboard moves the focus again, as the
// desktop's own styles do.

#include <QColor>
#include <QRectF>

class QPainter;
class QPalette;
class QWidget;

namespace murla::platform {

// The mark's line, in device-independent pixels.
inline constexpr double kFocusRingWidth = 2;

// The ring: a line `width` wide just inside `edge`, its outer corners
// rounded by `radius` (half the smaller side: a circle or a capsule).
void paintFocusRing(QPainter& painter, const QRectF& edge, double radius, const QColor& colour,
                    double width = kFocusRingWidth);

// The palette's highlight, taken towards its text colour until it stands
// 4.5:1 against both the window's background and a field's: a mark that
// reads on whichever of the two a control sits.
QColor focusRingColour(const QPalette& palette);

// Whether `control` should draw its own mark now: it has the focus and the
// keyboard, not a click, put the focus where it is in its window. A control
// that paints its ring itself asks this instead of hasFocus(); it is
// repainted when the answer changes.
bool showsFocusMark(const QWidget* control);

// How a window's moving mark is drawn around one control.
struct FocusMark {
  enum class Shape {
    ring,  // all round the control, clear of it
    own,   // none: the control draws its own mark
  };
  Shape shape = Shape::ring;
  double radius = 4;  // the ring's outer corners
  double width = kFocusRingWidth;
};

// How the mark of the window `control` is in draws around it (a ring when
// never set).
void setFocusMark(QWidget* control, const FocusMark& mark);

// From now on the control of `window` that has the keyboard focus carries
// the mark, in `colour` (invalid: focusRingColour() of the window's
// palette). The mark is a widget of its own over the control's
// surroundings, in the nearest parent with room for it (never outside a
// scrolled view, which clips it as it clips the control); it takes no
// input. Calling it again changes the colour.
void markFocusIn(QWidget* window, const QColor& colour = QColor());

}  // namespace murla::platform
