/*
 * Decodes an image in a format Qt recognises and writes it out again as PNG, all in memory.
 */
#include "platform/image_codec.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace murla::platform {

std::optional<std::string> reencodeAsPng(const std::string& imageBytes) {
  QImage image;
  // fromRawData copies nothing, so imageBytes must outlive the decode.
  if (!image.loadFromData(QByteArray::fromRawData(imageBytes.data(), static_cast<qsizetype>(imageBytes.size()))) ||
      image.isNull()) {
    return std::nullopt;
  }
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return png.toStdString();
}

}  // namespace murla::platform
