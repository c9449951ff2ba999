#pragma once
// The web pages a test's windows ask the desktop to open, caught instead of
// reaching a browser. Built with moc (the test program sets AUTOMOC).

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace murla::test_support {

class UrlCatcher final : public QObject {
  Q_OBJECT

 public:
  UrlCatcher() {
    for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  ~UrlCatcher() override {
    for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  QStringList opened;

 public Q_SLOTS:
  void open(const QUrl& url) { opened << url.toString(); }
};

}  // namespace murla::test_support
