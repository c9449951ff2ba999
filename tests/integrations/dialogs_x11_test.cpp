// The dialogs on a real X server (with-x11.sh), once without a window
// manager and once under openbox: the About box, a note of the menu, the
// removal alert of the Devices pane and the pairing sheet each come up at
// the size they ask for, and what the X server shows in their place is what
// they paint (a window that was mapped but never drawn reads black there).
#include "core/state_reader.h"
#include "integrations/model/pair_iphone_model.h"
#include "integrations/pair_iphone_sheet.h"
#include "menubar/about_box.h"
#include "platform/dispatch.h"
#include "ports/defaults_store.h"
#include "ports/paired_devices.h"
#include "settings/settings_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <functional>

namespace murla {
namespace {

// How far what the server shows of `window` is from what it paints: the
// share of pixels whose colour is off by more than a few steps.
double unlikeShare(QWidget* window) {
  const QImage painted = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect where(window->mapToGlobal(QPoint(0, 0)), window->size());
  const QImage shown =
      QGuiApplication::primaryScreen()->grabWindow(0, where.x(), where.y(), where.width(), where.height())
          .toImage()
          .convertToFormat(QImage::Format_RGB32);
  if (shown.size() != painted.size()) return 1.0;
  long unlike = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) {
      const QColor a = shown.pixelColor(x, y), b = painted.pixelColor(x, y);
      if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24) ++unlike;
    }
  return double(unlike) / double(shown.width() * shown.height());
}

// Waits until `window` is mapped and exposed at its size, and has had time
// to draw, then judges what the server shows.
void expectShownAsPainted(QWidget* window, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] {
    return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
  }));
  platform::runMainLoopFor(0.5);
  EXPECT_GE(window->width(), window->minimumSizeHint().width());
  EXPECT_GE(window->height(), window->minimumSizeHint().height());
  // Drawing may come a few turns after the expose on a busy machine.
  double share = 1.0;
  platform::runMainLoopFor(10, [&] {
    share = unlikeShare(window);
    return share < 0.02;
  });
  EXPECT_LT(share, 0.02) << "of the window differs from what it paints";
}

QWidget* topLevelTitled(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return w;
  return nullptr;
}

struct OneDevice : ports::PairedDevices {
  std::optional<std::vector<ports::PairedDevice>> list() override {
    return std::vector<ports::PairedDevice>{{"Test phone", 1.7e12, std::nullopt, "abcd1234"}};
  }
};

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (with-x11.sh)";
  }
};

TEST_F(Dialogs, TheAboutBoxAndANoteAreShownAsTheyPaint) {
  menubar::showAboutPanel();
  QWidget* about = topLevelTitled(QStringLiteral("About Murla"));
  expectShownAsPainted(about, "the About box");
  if (about) about->close();
  QWidget* note = menubar::showNote(QStringLiteral("Check for Updates"),
                                    QStringLiteral("Murla is updated by the package manager that installed it."));
  expectShownAsPainted(note, "a note");
  note->close();
}

TEST_F(Dialogs, TheRemovalAlertIsShownAsItPaints) {
  settings::PaneContext context;
  context.store = &ports::UserDefaultsStore::standard();
  context.devices = std::make_shared<OneDevice>();
  context.state = std::make_shared<FileStateReader>();
  settings::SettingsWindowController settings(context);
  settings.showSettings(ports::SettingsPane::devices);
  expectShownAsPainted(settings.window(), "the settings window");
  QPushButton* remove = settings.currentPane()->findChild<QPushButton*>("remove");
  ASSERT_NE(remove, nullptr);
  bool judged = false;
  // The alert runs a loop of its own: judged from inside it, then answered.
  QTimer::singleShot(0, [&] {
    QMessageBox* alert = nullptr;
    platform::runMainLoopFor(10, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) alert = box;
      return alert != nullptr;
    });
    expectShownAsPainted(alert, "the removal alert");
    judged = true;
    if (alert) alert->reject();
  });
  remove->click();
  EXPECT_TRUE(judged);
  settings.close();
}

TEST_F(Dialogs, ThePairingSheetIsShownAsItPaints) {
  using integrations::PairIPhoneModel;
  auto* sheet = new integrations::PairIPhoneSheet(PairIPhoneModel::forShowcase(PairIPhoneModel::Status::showingCode));
  sheet->present();
  expectShownAsPainted(sheet, "the pairing sheet");
  sheet->close();
}

}  // namespace
}  // namespace murla
