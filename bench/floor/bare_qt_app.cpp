// The floor the service's start and idle cost are measured against: a bare
// Qt application of the same kind (QApplication, so the same platform plugin
// loads) that accepts connections on a local socket and otherwise waits.
// With --tray it is a bare tray application as well: an icon (a plain
// picture) with a one-row menu in the system tray, where the platform has
// one, as the service shows its own.
//
//   bare_qt_app [--tray] <socket path>
#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
  const bool tray = argc > 2 && std::strcmp(argv[1], "--tray") == 0;
  const char* path = argv[tray ? 2 : 1];
  if (argc < 2 || (argc > 2 && !tray)) {
    std::fprintf(stderr, "usage: bare_qt_app [--tray] <socket path>\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> icon;
  const QString platform = QGuiApplication::platformName();
  if (tray && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
    menu = std::make_unique<QMenu>();
    menu->addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    QPixmap picture(22, 22);
    picture.fill(Qt::darkCyan);
    icon = std::make_unique<QSystemTrayIcon>(QIcon(picture));
    icon->setContextMenu(menu.get());
    icon->show();
  }
  QLocalServer server;
  QLocalServer::removeServer(QString::fromLocal8Bit(path));
  if (!server.listen(QString::fromLocal8Bit(path))) {
    std::fprintf(stderr, "bare_qt_app: cannot listen on %s\n", path);
    return 1;
  }
  QObject::connect(&server, &QLocalServer::newConnection, [&server] {
    while (QLocalSocket* client = server.nextPendingConnection()) client->deleteLater();
  });
  return app.exec();
}
