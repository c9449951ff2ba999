#pragma once
// The program's own icon on every window a window manager shows (title bar,
// window switcher, task bar), and the desktop entry's name, by which a
// desktop matches the windows to that entry (murla.desktop). Main thread,
// once the application object exists.

#include <QIcon>

class QWindow;

namespace murla::platform {

// Makes packaging/icons/murla.svg (compiled in) the icon of every window a
// window manager shows, given to each when it is first shown (its Show
// event) unless it has an icon of its own. Windows no window
// manager sees (a tray's embedded icon window, menus, tool tips, a window
// that bypasses the manager) get none: nothing of theirs shows it. The
// picture is drawn only when such a window first asks for it, at the sizes
// asked: a start that opens none reads no picture and loads no SVG code.
void useApplicationIcon();

// The same picture for a window's own content (a header that shows the
// program's icon), drawn when first painted. Null before useApplicationIcon().
QIcon applicationIcon();

// The sizes a window's icon carries: `full` for a window a task list or
// title bar shows; `small` (16 to 48 pixels) for one kept out of the task
// lists, where at most a pager or a window switcher draws it, a seventh of
// what `full` sends to the display server.
enum class IconSizes { full, small };

// Draws the icon's pictures at `sizes`, for the next window that takes the
// icon at those sizes, so that its showing only copies them. Any thread;
// drawn once per set, the first time. No effect before useApplicationIcon().
void prepareApplicationIcon(IconSizes sizes = IconSizes::full);

// Gives `window` the icon at `sizes` now, where its show would (a window the
// manager shows, with no icon of its own), so that a window can take it in
// an event-loop pass before the one that shows it. No effect before
// useApplicationIcon(). Main thread.
void giveApplicationIcon(QWindow& window, IconSizes sizes = IconSizes::full);

}  // namespace murla::platform
