#pragma once
// The About panel: the program's name, version and one line on what it does.
// Shown without blocking the main queue; a second call raises the one open.
// And the notes the menu's rows show (a title, a text, one OK button), in
// front of the window that asked (`parent`) or on their own, among them the
// updates note. Main queue only.

class QString;
class QWidget;

namespace murla::menubar {

void showAboutPanel();
// Returns the note, which deletes itself once closed.
QWidget* showNote(const QString& title, const QString& text, QWidget* parent = nullptr);
// What the menu's and the settings' "Check for Updates…" show: nothing here
// looks for updates, the note says where they come from.
QWidget* showUpdatesNote(QWidget* parent = nullptr);

}  // namespace murla::menubar
