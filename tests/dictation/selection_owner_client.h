#pragma once
// The X11 tests' owner of a selection: murla-selection-owner run as a
// separate process (see selection_owner.cpp for its arguments), killed when
// the test lets it go. Needs MURLA_SELECTION_OWNER.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace murla::test_support {

class SelectionOwner {
 public:
  SelectionOwner(const std::string& selection, const std::vector<std::string>& args) {
    QStringList list{QString::fromStdString(selection)};
    for (const auto& a : args) list << QString::fromStdString(a);
    process_.start(MURLA_SELECTION_OWNER, list);
    ready_ = process_.waitForReadyRead(10000) && process_.readLine().trimmed() == "ready";
  }
  ~SelectionOwner() { release(); }
  bool ready() const { return ready_; }
  bool running() const { return process_.state() == QProcess::Running; }
  qint64 pid() const { return process_.processId(); }
  // Ends the owner; the selection goes with it.
  void release() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
  }

 private:
  QProcess process_;
  bool ready_ = false;
};

}  // namespace murla::test_support
