#pragma once
// The About panel: the program's name, version and one line on what it does.
// Shown without blocking the main queue; a second call raises the one open.
// Main thread only.

namespace murla::menubar {

void showAboutPanel();

}  // namespace murla::menubar
