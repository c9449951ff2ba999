// murla-draw-pictures OUTDIR PREFIX SIZES SVG...
// Draws each SVG at each of SIZES pixels (a comma-separated list) into
// OUTDIR/<name>-<size>.png, as the program draws it, and writes
// OUTDIR/pictures.qrc listing them under the resource PREFIX. The build runs
// it for the pictures a start shows, so the program reads them as PNG and
// leaves the SVG library unloaded until it draws something else.
#include "platform/svg_image.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: murla-draw-pictures OUTDIR PREFIX SIZES SVG...\n");
    return 2;
  }
  // No display is needed to draw into images.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "murla-draw-pictures: cannot make %s\n", argv[1]);
    return 1;
  }
  QList<int> sizes;
  for (const QString& part : QString::fromLocal8Bit(argv[3]).split(QLatin1Char(','))) {
    bool ok = false;
    const int size = part.toInt(&ok);
    if (!ok || size <= 0 || size > 1024) {
      std::fprintf(stderr, "murla-draw-pictures: not a size: %s\n", qPrintable(part));
      return 2;
    }
    sizes.append(size);
  }
  QString qrc = QStringLiteral("<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"%1\">\n")
                    .arg(QString::fromLocal8Bit(argv[2]).toHtmlEscaped());
  for (int i = 4; i < argc; ++i) {
    const QString svg = QString::fromLocal8Bit(argv[i]);
    for (int size : sizes) {
      const QImage image = murla::platform::svgImage(svg, QSize(size, size));
      const QString name = QFileInfo(svg).completeBaseName() + QStringLiteral("-%1.png").arg(size);
      if (image.isNull() || !image.save(out.filePath(name), "PNG")) {
        std::fprintf(stderr, "murla-draw-pictures: cannot draw %s at %d pixels into %s\n", qPrintable(svg), size,
                     qPrintable(out.filePath(name)));
        return 1;
      }
      qrc += QStringLiteral("  <file>%1</file>\n").arg(name.toHtmlEscaped());
    }
  }
  qrc += QStringLiteral("</qresource>\n</RCC>\n");
  QFile list(out.filePath(QStringLiteral("pictures.qrc")));
  if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) || list.write(qrc.toUtf8()) < 0) {
    std::fprintf(stderr, "murla-draw-pictures: cannot write %s\n", qPrintable(list.fileName()));
    return 1;
  }
  return 0;
}
