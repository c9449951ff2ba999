#include "menubar/about_box.h"

#include "platform/dispatch.h"
#include "platform/focus_ring.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QSpacerItem>

namespace murla::menubar {

namespace {

constexpr const char* kUpdatesNote =
    "Murla is updated by the package manager that installed it. A copy built from its source folder is "
    "updated there with git pull, then ./run.sh. Murla itself never looks for updates.";

// A box sizes itself to its texts alone (and wraps its second text to the
// first one's width), and the window manager cuts a title wider than the
// room its title bar leaves ("Ab… rla" on a short box). The box is kept wide
// enough for its title in a bold face beside a title bar's icon and
// buttons, and a short second text stays on one line. Called once the box
// has all its texts: setting one lays the box out anew.
void keepTitleWhole(QMessageBox* box) {
  constexpr int kLongestLine = 480;  // a longer second text wraps
  if (auto* second = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    if (QFontMetrics(second->font()).horizontalAdvance(second->text()) <= kLongestLine) second->setWordWrap(false);
  }
  // The title as the desktop shows it: the toolkit adds the product's name.
  const QString product = QGuiApplication::applicationDisplayName();
  QString shown = box->windowTitle();
  if (!shown.endsWith(product)) shown += QStringLiteral(" \u2014 ") + product;
  QFont bold = QApplication::font();
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  const int width = metrics.horizontalAdvance(shown) + 6 * metrics.height();
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  if (!grid) return;
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                grid->columnCount());
}

}  // namespace

void showAboutPanel() {
  MURLA_ASSERT_MAIN_THREAD();
  static QPointer<QMessageBox> open;
  if (!open) {
    open = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Murla"),
                           QStringLiteral("Murla %1 (%1)").arg(QStringLiteral(MURLA_VERSION)), QMessageBox::Ok);
    open->setInformativeText(QStringLiteral("Narrates AI coding agents out loud."));
    keepTitleWhole(open);
    platform::markFocusIn(open);
    open->setAttribute(Qt::WA_DeleteOnClose);
    open->setModal(false);
  }
  open->show();
  open->raise();
  open->activateWindow();
}

QWidget* showNote(const QString& title, const QString& text, QWidget* parent) {
  MURLA_ASSERT_MAIN_THREAD();
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  keepTitleWhole(box);
  platform::markFocusIn(box);
  box->setAttribute(Qt::WA_DeleteOnClose);
  if (parent) box->setWindowModality(Qt::WindowModal);
  box->show();
  return box;
}

QWidget* showUpdatesNote(QWidget* parent) {
  MURLA_ASSERT_MAIN_THREAD();
  return showNote(QStringLiteral("Check for Updates"), QString::fromUtf8(kUpdatesNote), parent);
}

}  // namespace murla::menubar
