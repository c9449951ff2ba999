// Calls the service's speak method on the session bus with a text read from
// a file, of any size and any bytes (a command line could carry neither):
//
//   murla-speak-bus-call FILE
//
// Prints "ok", or "error <name>: <message>" for an error reply; exit 0, 1
// for an error reply, 2 when no reply came within a minute.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const QString text = QString::fromUtf8(file.readAll());
  QDBusMessage call = QDBusMessage::createMethodCall("dev.murla.Murla", "/dev/murla/Murla", "dev.murla.Speak1",
                                                     "SpeakText");
  call << text;
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 60000);
  if (reply.type() == QDBusMessage::ReplyMessage) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("error %s: %s\n", reply.errorName().toUtf8().constData(), reply.errorMessage().toUtf8().constData());
  return reply.errorName() == "org.freedesktop.DBus.Error.NoReply" ? 2 : 1;
}
