// A window of another program for the X11 paste tests: a text field whose
// WM_CLASS class is given on the command line and whose paste keys follow
// the kind of program it plays:
//   plain     Ctrl+V and Shift+Insert paste the clipboard (an editor)
//   terminal  Ctrl+Shift+V pastes the clipboard; Ctrl+V types "^V"
//   xterm     Shift+Insert pastes PRIMARY; Ctrl+V types "^V"
// Every change of its text is written to OUT (replaced whole), Return as a
// line break. Once it has the keyboard it writes its window id to OUT.ready.
// Whenever OUT.refocus appears it is removed and the field gives up its
// focus and takes it again, for watchers that began listening too late.
//   paste-target CLASS KIND OUT
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

void writeWhole(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);
  if (f.open(QIODevice::WriteOnly)) {
    f.write(bytes);
    f.commit();
  }
}

class Field : public QPlainTextEdit {
 public:
  explicit Field(QString kind) : kind_(std::move(kind)) {}

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    const auto mods = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    if (kind_ != "plain") {
      if (e->key() == Qt::Key_V && mods == Qt::ControlModifier) return insertPlainText("^V");
      if (kind_ == "terminal" && e->key() == Qt::Key_V && mods == (Qt::ControlModifier | Qt::ShiftModifier))
        return insertPlainText(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
      if (kind_ == "xterm" && e->key() == Qt::Key_Insert && mods == Qt::ShiftModifier)
        return insertPlainText(QGuiApplication::clipboard()->text(QClipboard::Selection));
      if (e->key() == Qt::Key_V || e->key() == Qt::Key_Insert) return;  // no other paste keys
    }
    QPlainTextEdit::keyPressEvent(e);
  }

 private:
  QString kind_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 4) return 2;
  const QByteArray wmClass = argv[1];
  const QString out = QString::fromLocal8Bit(argv[3]);
  Field field(QString::fromLocal8Bit(argv[2]));
  field.resize(400, 200);
  QObject::connect(&field, &QPlainTextEdit::textChanged, [&] { writeWhole(out, field.toPlainText().toUtf8()); });
  field.show();
  // Qt names the window after itself: the class under test replaces it.
  if (Display* d = XOpenDisplay(nullptr)) {
    XClassHint hint{const_cast<char*>("paste-target"), const_cast<char*>(wmClass.constData())};
    XSetClassHint(d, static_cast<Window>(field.winId()), &hint);
    XCloseDisplay(d);
  }
  field.activateWindow();
  field.setFocus();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!field.hasFocus() || !QGuiApplication::focusWindow()) return;
    poll.stop();
    writeWhole(out + ".ready", QByteArray::number(static_cast<qulonglong>(field.winId())));
  });
  poll.start(20);
  QTimer refocus;
  QObject::connect(&refocus, &QTimer::timeout, [&] {
    if (!QFile::remove(out + ".refocus")) return;
    field.clearFocus();
    field.setFocus();
  });
  refocus.start(50);
  return app.exec();
}
