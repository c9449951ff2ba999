// The floor the service's start and idle cost are measured against: a bare
// Qt application of the same kind (QApplication, so the same platform plugin
// loads) that accepts connections on a local socket and otherwise waits.
//
//   bare_qt_app <socket path>
#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_qt_app <socket path>\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QLocalServer server;
  QLocalServer::removeServer(QString::fromLocal8Bit(argv[1]));
  if (!server.listen(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "bare_qt_app: cannot listen on %s\n", argv[1]);
    return 1;
  }
  QObject::connect(&server, &QLocalServer::newConnection, [&server] {
    while (QLocalSocket* client = server.nextPendingConnection()) client->deleteLater();
  });
  return app.exec();
}
