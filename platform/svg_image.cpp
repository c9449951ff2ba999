#include "platform/svg_image.h"

#include <QFile>
#include <QImageReader>

namespace murla::platform {

QImage svgImage(const QString& path, const QSize& pixels) {
  if (pixels.isEmpty()) return {};
  QImageReader reader(path, "svg");
  // Only the SVG plug-in: a reader left to find the format asks every image
  // plug-in (JPEG, GIF, …) first, loading each.
  reader.setAutoDetectImageFormat(false);
  reader.setScaledSize(pixels);
  QImage image = reader.read();
  if (image.isNull()) return image;
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return image;
}

QImage drawnPicture(const QString& drawn, const QString& svg, const QSize& pixels) {
  if (!QFile::exists(drawn)) return svgImage(svg, pixels);
  QImageReader reader(drawn, "png");
  reader.setAutoDetectImageFormat(false);
  const QImage image = reader.read();
  if (!image.isNull() && image.size() == pixels) return image;
  return svgImage(svg, pixels);
}

}  // namespace murla::platform
