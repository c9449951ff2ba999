#pragma once
// The menu's pictures, painted from the glyphs compiled into the program:
// the tray icon with its narration and dictation marks, the rows' small
// glyphs, and an agent's chip in its colour. Painted once per kind and
// kept. Main queue only (a QGuiApplication must exist), but for
// prepareTrayIcon.

#include "core/brand_palette.h"
#include "menubar/model/menu_model.h"

#include <QIcon>
#include <QString>

namespace murla::menubar {

// Reads the tray icon's glyphs (the icon and every mark) at the tray's sizes
// ahead, so that showing a mark later only paints them together. Any thread;
// reads once: how many pictures this call read (none after the first).
int prepareTrayIcon();
// The tray icon for these marks.
QIcon trayIcon(NarrationMark narration, DictationMark dictation);
// A row glyph by name ("play", "pause", "stop-circle"); a null icon for an
// unknown name.
QIcon glyphIcon(const QString& name);
// A rounded chip in `colour`, with the green activity dot when `active`.
QIcon chipIcon(const Rgb& colour, bool active);

}  // namespace murla::menubar
