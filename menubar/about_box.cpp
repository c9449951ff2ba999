#include "menubar/about_box.h"

#include <QMessageBox>
#include <QPointer>

namespace murla::menubar {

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

}  // namespace murla::menubar
