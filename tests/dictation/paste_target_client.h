#pragma once
// The X11 tests' other program: murla-paste-target started with a WM_CLASS
// class and a kind (plain, terminal, xterm), holding the keyboard; its text
// read back from the file it writes. Needs MURLA_PASTE_TARGET.

#include "platform/dispatch.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdint>

namespace murla::test_support {

class PasteTarget {
 public:
  PasteTarget(const QString& wmClass, const QString& kind) {
    out_ = dir_.path() + "/text";
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start(QStringLiteral(MURLA_PASTE_TARGET), {wmClass, kind, out_});
    // As long as a loaded machine may need to start a Qt program; not past
    // its end.
    platform::runMainLoopFor(60, [&] {
      return QFile::exists(out_ + ".ready") || process_.state() == QProcess::NotRunning;
    });
    window_ = read(out_ + ".ready").toULongLong();
  }
  ~PasteTarget() {
    process_.kill();
    process_.waitForFinished(2000);
  }
  bool ready() const { return window_ != 0; }
  std::uint32_t window() const { return static_cast<std::uint32_t>(window_); }
  QString text() const { return QString::fromUtf8(read(out_)); }
  // Asks the field to lose its focus and take it again.
  void refocus() const {
    QFile f(out_ + ".refocus");
    if (f.open(QIODevice::WriteOnly)) f.close();
  }
  // Waits until the field holds `expected` (as long as a loaded machine may
  // need); what it holds then.
  QString waitFor(const QString& expected, double seconds = 60) const {
    platform::runMainLoopFor(seconds, [&] { return text() == expected; });
    return text();
  }

 private:
  static QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QTemporaryDir dir_;
  QString out_;
  QProcess process_;
  qulonglong window_ = 0;
};

}  // namespace murla::test_support
