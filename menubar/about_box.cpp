#include "menubar/about_box.h"

#include <QMessageBox>
#include <QPointer>

namespace murla::menubar {

namespace {

constexpr const char* kUpdatesNote =
    "Murla is updated by the package manager that installed it. A copy built from its source folder is "
    "updated there with git pull, then ./run.sh. Murla itself never looks for updates.";

}  // namespace

void showAboutPanel() {
  static QPointer<QMessageBox> open;
  if (!open) {
    open = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Murla"),
                           QStringLiteral("Murla %1 (%1)").arg(QStringLiteral(MURLA_VERSION)), QMessageBox::Ok);
    open->setInformativeText(QStringLiteral("Narrates AI coding agents out loud."));
    open->setAttribute(Qt::WA_DeleteOnClose);
    open->setModal(false);
  }
  open->show();
  open->raise();
  open->activateWindow();
}

QWidget* showNote(const QString& title, const QString& text, QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  if (parent) box->setWindowModality(Qt::WindowModal);
  box->show();
  return box;
}

QWidget* showUpdatesNote(QWidget* parent) {
  return showNote(QStringLiteral("Check for Updates"), QString::fromUtf8(kUpdatesNote), parent);
}

}  // namespace murla::menubar
