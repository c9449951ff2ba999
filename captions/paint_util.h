#pragma once
// Small painting helpers of the caption panel: fonts at pixel sizes, colours
// from the palette, a soft blur, and the transport symbols (drawn from the
// icons in packaging/icons/, compiled in).

#include "core/brand_palette.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QString>

class QPainter;

namespace murla::paint {

// Room left around a shape so that its blur is not cut off.
inline constexpr double kBlurPadding = 24;

// The family at `px` pixels (rounded to whole pixels) and `weight`; an empty
// family is the application's font.
QFont font(const QString& family, double px, QFont::Weight weight);
QColor color(const Rgb& rgb, double alpha = 1);
QColor grey(double level, double alpha = 1);
QColor white(double alpha);

// A gaussian-like blur (three box passes) of about `radius` device pixels,
// in place; the image is premultiplied ARGB.
void blur(QImage& image, double radius);

// Draws `image` (at its own device pixel ratio) with its top-left corner at
// `at`, only where it meets `reach`, in bands of a few rows: the raster
// engine hands a taller blend to its drawing threads and waits for them,
// which holds the main queue while they start or are busy elsewhere.
void drawInBands(QPainter& painter, QPointF at, const QImage& image, const QRectF& reach);
// The same band height for other work of the painter (fills, blends).
inline constexpr int kBandRows = 48;

enum class Symbol { backwardEnd, forwardEnd, play, pause };
// Paints the symbol from its shipped icon (packaging/icons/), centred on
// `center`, as tall as a glyph of `size` pixels, in one colour.
void paintSymbol(QPainter& painter, Symbol symbol, QPointF center, double size, const QColor& color);

}  // namespace murla::paint
