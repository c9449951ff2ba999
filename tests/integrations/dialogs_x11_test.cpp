// The dialogs on a real X server (with-x11.sh), once without a window
// manager and once under openbox: the About box, a note of the menu, the
// removal alert of the Devices pane and the pairing sheet each come up at
// the size they ask for, and what the X server shows in their place is what
// they paint (a window that was mapped but never drawn reads black there).
// The windows we open come in front of the caption window, and the About
// box leaves its title whole.
#include "captions/caption_window.h"
#include "core/state_store.h"
#include "dictation/model/setup_facts.h"
#include "integrations/connect_sheet.h"
#include "integrations/model/connect_sheet_model.h"
#include "integrations/model/pair_iphone_model.h"
#include "integrations/pair_iphone_sheet.h"
#include "menubar/about_box.h"
#include "platform/dispatch.h"
#include "ports/defaults_store.h"
#include "ports/paired_devices.h"
#include "settings/settings_window.h"
#include "settings/welcome_window.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would take the models' Status types
#undef Bool

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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
  // Drawing (and under a window manager, the placing of the frame) may come
  // many turns after the expose on a busy machine.
  double share = 1.0;
  platform::runMainLoopFor(30, [&] {
    share = unlikeShare(window);
    return share < 0.02;
  });
  EXPECT_LT(share, 0.02) << "of the window differs from what it paints";
}

// Writes what the server shows in `area` to the build folder's
// dialog-captures/ (one set per kind of run: with and without a window
// manager), for a reviewer to see.
void keepScreen(const QRect& area, const QString& name, bool managed) {
  QDir().mkpath(QStringLiteral(MURLA_CAPTURE_DIR));
  const QString path = QStringLiteral(MURLA_CAPTURE_DIR "/") + name + (managed ? "-openbox.png" : "-bare.png");
  const QImage shown = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                           .toImage();
  EXPECT_TRUE(shown.save(path)) << path.toStdString();
}

QWidget* topLevelTitled(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return w;
  return nullptr;
}

// A second client of the server: what the window manager says of the
// windows, and a window of another program that can take the focus.
class XView {
 public:
  XView() : d_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (!d_) return;
    if (other_) XDestroyWindow(d_, other_);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  bool managed() { return !longs(DefaultRootWindow(d_), "_NET_SUPPORTING_WM_CHECK").empty(); }

  // The managed windows, bottom to top.
  std::vector<unsigned long> stacking() { return longs(DefaultRootWindow(d_), "_NET_CLIENT_LIST_STACKING"); }
  // Whether `upper` stands above `lower` among them.
  bool above(unsigned long upper, unsigned long lower) {
    const auto order = stacking();
    const auto u = std::find(order.begin(), order.end(), upper);
    const auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
  }
  bool keptAbove(unsigned long w) {
    const Atom aboveAtom = XInternAtom(d_, "_NET_WM_STATE_ABOVE", False);
    for (unsigned long a : longs(w, "_NET_WM_STATE"))
      if (a == aboveAtom) return true;
    return false;
  }
  // The width of the frame the window manager put around `w`, and the height
  // of its title bar; 0 without one.
  std::pair<long, long> frame(unsigned long w) {
    const auto extents = longs(w, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    XWindowAttributes a{};
    if (extents.size() != 4 || !XGetWindowAttributes(d_, w, &a)) return {0, 0};
    return {a.width + long(extents[0]) + long(extents[1]), long(extents[2])};
  }
  // The window with that frame, on the screen.
  QRect framed(QWidget* window) {
    const auto extents = longs(window->winId(), "_NET_FRAME_EXTENTS");
    const QRect content(window->mapToGlobal(QPoint(0, 0)), window->size());
    if (extents.size() != 4) return content;
    return content.adjusted(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
  }

  // A plain window of another program, given the focus as a user would
  // (through the window manager when there is one).
  void focusAnotherProgram() {
    other_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 50, 50, 1300, 780, 0, 0, 0xFFFFFF);
    XStoreName(d_, other_, "another program");
    XMapWindow(d_, other_);
    XSync(d_, False);
    platform::runMainLoopFor(10, [&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(d_, other_, &a) && a.map_state == IsViewable;
    });
    if (managed()) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = other_;
      e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // as a pager or a click on the window would
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
      XSetInputFocus(d_, other_, RevertToParent, CurrentTime);
    }
    XSync(d_, False);
  }
  unsigned long other() const { return other_; }

 private:
  std::vector<unsigned long> longs(unsigned long w, const char* property) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      if (format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
      }
      XFree(data);
    }
    return out;
  }

  Display* d_;
  Window other_ = 0;
};

struct OneDevice : ports::PairedDevices {
  std::optional<std::vector<ports::PairedDevice>> list() override {
    return std::vector<ports::PairedDevice>{{"Test phone", 1.7e12, std::nullopt, "abcd1234"}};
  }
};

class Dialogs : public ::testing::Test {
 protected:
  // The welcome window's setup list asks for the microphone on the queue
  // the program would hand out.
  static void SetUpTestSuite() { dictation::SetupFacts::useQueue(dictation::SetupFacts::makeQueue()); }
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (with-x11.sh)";
    // As the service names itself: the desktop shows "About Murla" as it stands.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Murla"));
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
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  settings::PaneContext context;
  context.store = defaults.get();
  context.devices = std::make_shared<OneDevice>();
  context.state = std::make_shared<FileStateStore>(ServiceState::path());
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

// Each window we open comes in front of the caption window standing across
// the middle of the screen, where they open: while it has the focus the
// caption window gives up its place above the rest (under openbox the
// window manager stacks it below the focused window), and what the server
// shows in the window's place is what it paints, its buttons included. Once
// another program has the focus, the caption window is above that program.
TEST_F(Dialogs, OurWindowsComeInFrontOfTheCaptionWindow) {
  XView x;
  ASSERT_TRUE(x.ok());
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  CaptionWindow caption(defaults);
  caption.setText("A reply that goes on over the middle of the screen, where our windows open.");
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  caption.window()->setGeometry(QRect(screen.center() - QPoint(600, 200), QSize(1200, 400)));
  caption.show();
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return caption.window()->windowHandle()->isExposed(); }));
  EXPECT_TRUE(caption.keptAbove());
  const unsigned long captionId = caption.window()->winId();

  settings::PaneContext context;
  context.store = defaults.get();
  context.state = std::make_shared<FileStateStore>(ServiceState::path());
  settings::SettingsWindowController settings(context);
  settings::WelcomeWindow::configure(
      context.state, {context.store, nullptr, {}, std::make_shared<dictation::StoredKeySetupFacts>(*context.store)});

  struct Opener {
    const char* what;
    std::function<QWidget*()> open;
  };
  const Opener openers[] = {
      {"the settings window",
       [&] {
         settings.showSettings();
         return settings.window();
       }},
      {"the Connect Claude Code sheet",
       [&defaults] {
         using integrations::ClaudeCodeConnectSheetModel;
         integrations::ConnectSheetSetup setup;
         setup.defaults = defaults;
         auto* sheet = new integrations::ClaudeCodeConnectSheet(
             ClaudeCodeConnectSheetModel::forShowcase(integrations::ClaudeCodeStatus::pluginMissing(), setup));
         sheet->present();
         return sheet;
       }},
      {"the welcome window",
       [] {
         settings::WelcomeWindow::presentNow();
         return settings::WelcomeWindow::window();
       }},
      {"the About box",
       [] {
         menubar::showAboutPanel();
         return topLevelTitled(QStringLiteral("About Murla"));
       }},
      {"a note", [] { return menubar::showUpdatesNote(); }},
  };
  for (const Opener& opener : openers) {
    SCOPED_TRACE(opener.what);
    QWidget* window = opener.open();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(platform::runMainLoopFor(10, [&] {
      return window->windowHandle() && QGuiApplication::focusWindow() == window->windowHandle();
    })) << "never had the focus";
    EXPECT_FALSE(caption.keptAbove());
    if (x.managed()) {
      const unsigned long id = window->winId();
      EXPECT_TRUE(platform::runMainLoopFor(10, [&] { return x.above(id, captionId) && !x.keptAbove(captionId); }))
          << "the window manager keeps the caption window on top";
    }
    expectShownAsPainted(window, opener.what);
    QString name = QString::fromUtf8(opener.what).remove(QStringLiteral("the ")).replace(' ', '-').toLower();
    keepScreen(x.framed(window).united(caption.window()->frameGeometry()), name + "-over-captions", x.managed());
    window->close();
  }

  x.focusAnotherProgram();
  EXPECT_TRUE(platform::runMainLoopFor(10, [&] { return QGuiApplication::focusWindow() == nullptr; }));
  EXPECT_TRUE(platform::runMainLoopFor(10, [&] { return caption.keptAbove(); }));
  if (x.managed()) {
    EXPECT_TRUE(platform::runMainLoopFor(10, [&] { return x.keptAbove(captionId) && x.above(captionId, x.other()); }))
        << "the caption window stays under the other program's window";
  }
  // The captions were never hidden or made anew on the way.
  EXPECT_TRUE(caption.isVisible());
  EXPECT_EQ(caption.window()->winId(), captionId);
  caption.hide();
}

// Under a window manager the About box is wide enough that its title bar
// holds "About Murla" whole in the window manager's title font (openbox's
// default: bold sans at 8 points) beside the title bar's buttons (square, as
// high as the title bar, four of them with the icon) and their padding, also
// where the toolkit's font is small (without the mend: "Ab… rla").
TEST_F(Dialogs, TheAboutBoxLeavesItsTitleWhole) {
  XView x;
  ASSERT_TRUE(x.ok());
  if (!x.managed()) GTEST_SKIP() << "no window manager draws a title here";
  // The toolkit's own default on a desktop without a platform theme (as
  // under openbox): 9 points; the box's texts are short in it.
  const QFont before = QApplication::font();
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
  menubar::showAboutPanel();
  QWidget* about = topLevelTitled(QStringLiteral("About Murla"));
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(platform::runMainLoopFor(10, [&] { return x.frame(about->winId()).second > 0; }));
  const auto [frameWidth, titleBar] = x.frame(about->winId());
  QFont titleFont(QStringLiteral("DejaVu Sans"));
  titleFont.setPixelSize(11);  // 8 points at the 96 dots per inch the window manager draws with
  titleFont.setBold(true);
  const int title = QFontMetrics(titleFont).horizontalAdvance(QStringLiteral("About Murla"));
  EXPECT_GE(frameWidth, title + 4 * titleBar + 6 * 4) << "title " << title << ", title bar " << titleBar;
  platform::runMainLoopFor(0.3);
  keepScreen(x.framed(about), QStringLiteral("about-box"), true);
  about->close();
  QApplication::setFont(before);
}

}  // namespace
}  // namespace murla
