#pragma once
// The program's bundled SVG pictures drawn into images. Drawn through the
// toolkit's SVG image plug-in, so the SVG library is loaded when the first
// picture is drawn, not with the program: a start that draws none (the tray
// icon comes from pictures drawn ahead) never maps it. Main thread or any
// thread, like any QImage work.

#include <QImage>
#include <QSize>
#include <QString>

namespace murla::platform {

// `path` (a resource or a file) stretched over `pixels`, premultiplied
// ARGB; a null image when it cannot be read or `pixels` is empty.
QImage svgImage(const QString& path, const QSize& pixels);

// A picture the build drew ahead at `pixels` (cmake/DrawnPictures.cmake):
// the PNG at `drawn`, read without asking the other image plug-ins; where
// there is none of that size, `svg` drawn now.
QImage drawnPicture(const QString& drawn, const QString& svg, const QSize& pixels);

}  // namespace murla::platform
