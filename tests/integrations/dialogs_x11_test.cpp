// The dialogs on a real X server (with-x11.sh), once without a window
// manager and once under openbox: the About box, a note of the menu, the
// removal alert of the Devices pane and the pairing sheet each come up at
// the size they ask for, and what the X server shows in their place is what
// they paint (a window that was mapped but never drawn reads black there).
// The windows we open come in front of the caption window, and the About
// box leaves its title whole. Every window a window manager shows carries
// Murla's icon, and no other window does. The welcome
// window fits the screen it opens on (the tests run on screens of several
// sizes, with-x11.sh --screen) and every control of it can be reached.
#include "captions/caption_window.h"
#include "core/state_store.h"
#include "dictation/model/setup_facts.h"
#include "integrations/connect_sheet.h"
#include "integrations/gemini_key_sheet.h"
#include "integrations/model/connect_sheet_model.h"
#include "integrations/model/pair_iphone_model.h"
#include "integrations/pair_iphone_sheet.h"
#include "integrations/terminal_skill_card_view.h"
#include "menubar/about_box.h"
#include "menubar/search_panel.h"
#include "platform/app_icon.h"
#include "platform/dispatch.h"
#include "platform/x11_window_facts.h"
#include "ports/defaults_store.h"
#include "ports/paired_devices.h"
#include "settings/settings_window.h"
#include "settings/welcome_window.h"
#include "tests/unit/memory_defaults_store.h"
#include "tests/unit/store_state_model.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would take the models' Status types
#undef Bool

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace murla {
namespace {

// The state file's keys as the windows set them, written at once.
std::shared_ptr<test_support::StoreStateModel> fileStateModel() {
  return std::make_shared<test_support::StoreStateModel>(std::make_shared<FileStateStore>(ServiceState::path()));
}

// How far what the server shows of `window` is from what it paints: the
// share of pixels whose colour is off by more than a few steps.
double unlikeShare(QWidget* window) {
  const QImage painted = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The screen's pixels where the server has the window, found by the
  // server itself: at two pixels per point a frame's odd pixel puts the
  // window half a point from where the toolkit's points say.
  const QImage shown =
      QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  if (shown.size() != painted.size()) return 1.0;
  long unlike = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) {
      const QColor a = shown.pixelColor(x, y), b = painted.pixelColor(x, y);
      if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24) ++unlike;
    }
  return double(unlike) / double(shown.width() * shown.height());
}

void expectMurlasIcon(QWidget* window);

// Waits until `window` is mapped and exposed at its size, and has had time
// to draw, then judges what the server shows, and its icon.
void expectShownAsPainted(QWidget* window, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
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
  expectMurlasIcon(window);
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

// The X server counts in device pixels, our windows in points: two of
// those to a point where QT_SCALE_FACTOR=2 says so.
double pixelsPerPoint() { return QGuiApplication::primaryScreen()->devicePixelRatio(); }

QRect inPixels(const QRect& points) {
  const double r = pixelsPerPoint();
  return QRectF(points.x() * r, points.y() * r, points.width() * r, points.height() * r).toRect();
}

QRect inPoints(const QRect& pixels) {
  const double r = pixelsPerPoint();
  return QRectF(pixels.x() / r, pixels.y() / r, pixels.width() / r, pixels.height() / r).toAlignedRect();
}

// The screen's size in its own pixels and how many make a point, for the
// run's log (a run at two pixels per point that runs at one fails on it).
std::string screenTrace(QScreen* screen) {
  const QRect pixels = inPixels(screen->geometry());
  return QStringLiteral("screen %1x%2 at %3 device pixels per point")
      .arg(pixels.width())
      .arg(pixels.height())
      .arg(pixelsPerPoint())
      .toStdString();
}

// "<W>x<H>" of the screen in its pixels, "@2x" after it at two per point:
// the captures' names.
QString screenName(QScreen* screen) {
  const QRect pixels = inPixels(screen->geometry());
  const double ratio = pixelsPerPoint();
  return QStringLiteral("%1x%2").arg(pixels.width()).arg(pixels.height()) +
         (ratio == 1.0 ? QString() : QStringLiteral("@%1x").arg(ratio));
}

// How far the centre of the content the server shows for a window (`client`)
// lies from the centre of `area`, both in the server's pixels: the larger of
// the two directions. A few pixels at most, whatever the scale: the frame's
// size is guessed before the window shows.
int centreOff(const QRect& client, const QRect& area) {
  return std::max(std::abs(client.center().x() - area.center().x()), std::abs(client.center().y() - area.center().y()));
}
constexpr int kCentredWithin = 8;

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
  // Where the server has the window's content on the screen, as xwininfo
  // reports it (absolute upper-left corner, width, height).
  QRect client(unsigned long w) {
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    if (!XGetWindowAttributes(d_, w, &a) || !XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child))
      return {};
    return QRect(x, y, a.width, a.height);
  }
  // The window with that frame, on the screen.
  QRect framed(QWidget* window) {
    const auto extents = longs(window->winId(), "_NET_FRAME_EXTENTS");
    const QRect content = client(window->winId());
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
    platform::runMainLoopFor(60, [&] {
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

  // The largest image of the window's _NET_WM_ICON (width, height, then
  // ARGB pixels row by row, for each image); a null image without one.
  QImage icon(unsigned long w) {
    const auto values = longs(w, "_NET_WM_ICON", 1 << 20);
    QImage largest;
    for (std::size_t at = 0; at + 2 <= values.size();) {
      const unsigned long width = values[at], height = values[at + 1];
      if (width == 0 || height == 0 || values.size() - at - 2 < width * height) break;
      if (int(width) > largest.width()) {
        largest = QImage(int(width), int(height), QImage::Format_ARGB32);
        for (unsigned long i = 0; i < width * height; ++i)
          largest.setPixel(int(i % width), int(i / width), QRgb(values[at + 2 + i] & 0xFFFFFFFFul));
      }
      at += 2 + width * height;
    }
    return largest;
  }

 private:
  std::vector<unsigned long> longs(unsigned long w, const char* property, long most = 1024) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, most, False, AnyPropertyType, &type, &format,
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

// What the server shows of a placed window, in its pixels: the content
// (`client`) and the content with its frame (`framed`).
struct Placement {
  QRect framed, client;
};

// Waits until the server shows `window` placed for the size it has now: the
// content at that size, framed inside `area` and, under a window manager,
// centred there. A resize and the move after it reach the server as two
// requests, many turns apart on a busy machine: in between the content has
// its new size at the old place. Gives what it read last, which is what the
// test judges (read again, it could be another moment's).
Placement placedOnScreen(XView& x, QWidget* window, const QRect& area) {
  Placement p;
  platform::runMainLoopFor(60, [&] {
    p.framed = x.framed(window);
    p.client = x.client(window->winId());
    return p.client.size() == inPixels(QRect(QPoint(0, 0), window->size())).size() && area.contains(p.framed) &&
           (!x.managed() || centreOff(p.client, area) <= kCentredWithin);
  });
  return p;
}

// What the X server holds as the window's icon is Murla's own picture
// (packaging/icons/murla.svg), not the toolkit's generic one.
void expectMurlasIcon(QWidget* window) {
  XView x;
  ASSERT_TRUE(x.ok());
  const QImage shown = x.icon(window->winId());
  ASSERT_FALSE(shown.isNull()) << "no _NET_WM_ICON";
  EXPECT_GE(shown.width(), 32);
  QImageReader reader(QStringLiteral(MURLA_ICON_SVG), "svg");
  reader.setScaledSize(shown.size());
  const QImage ours = reader.read().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(ours.size(), shown.size()) << reader.errorString().toStdString();
  // Coverage alike everywhere, colour alike where the picture is opaque.
  const auto unlike = [](QColor a, QColor b) {
    const int colour = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    return std::abs(a.alpha() - b.alpha()) > 8 || (b.alpha() > 128 && colour > 24);
  };
  int differing = 0;
  for (int row = 0; row < ours.height(); ++row)
    for (int column = 0; column < ours.width(); ++column)
      differing += unlike(shown.pixelColor(column, row), ours.pixelColor(column, row)) ? 1 : 0;
  EXPECT_LT(differing, ours.width() * ours.height() / 100) << "of the icon's pixels are not Murla's";
}

struct OneDevice : ports::PairedDevices {
  std::optional<std::vector<ports::PairedDevice>> list() override {
    return std::vector<ports::PairedDevice>{{"Test phone", 1.7e12, std::nullopt, "abcd1234"}};
  }
};

class Dialogs : public ::testing::Test {
 protected:
  // The welcome window's setup list asks for the microphone on the queue
  // the program would hand out; the program's icon is set as the entry
  // point sets it.
  static void SetUpTestSuite() {
    dictation::SetupFacts::useQueue(dictation::SetupFacts::makeQueue());
    platform::useApplicationIcon();
  }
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
  context.state = fileStateModel();
  settings::SettingsWindowController settings(context);
  settings.showSettings(ports::SettingsPane::devices);
  expectShownAsPainted(settings.window(), "the settings window");
  QPushButton* remove = settings.currentPane()->findChild<QPushButton*>("remove");
  ASSERT_NE(remove, nullptr);
  bool judged = false;
  // The alert runs a loop of its own: judged from inside it, then answered.
  QTimer::singleShot(0, [&] {
    QMessageBox* alert = nullptr;
    platform::runMainLoopFor(60, [&] {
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
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return caption.window()->windowHandle()->isExposed(); }));
  EXPECT_TRUE(caption.keptAbove());
  const unsigned long captionId = caption.window()->winId();
  expectMurlasIcon(caption.window());

  settings::PaneContext context;
  context.store = defaults.get();
  context.state = fileStateModel();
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
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] {
      return window->windowHandle() && QGuiApplication::focusWindow() == window->windowHandle();
    })) << "never had the focus";
    EXPECT_FALSE(caption.keptAbove());
    if (x.managed()) {
      const unsigned long id = window->winId();
      EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return x.above(id, captionId) && !x.keptAbove(captionId); }))
          << "the window manager keeps the caption window on top";
    }
    expectShownAsPainted(window, opener.what);
    QString name = QString::fromUtf8(opener.what).remove(QStringLiteral("the ")).replace(' ', '-').toLower();
    keepScreen(x.framed(window).united(caption.window()->frameGeometry()), name + "-over-captions", x.managed());
    window->close();
  }

  x.focusAnotherProgram();
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return QGuiApplication::focusWindow() == nullptr; }));
  EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return caption.keptAbove(); }));
  if (x.managed()) {
    EXPECT_TRUE(platform::runMainLoopFor(60, [&] { return x.keptAbove(captionId) && x.above(captionId, x.other()); }))
        << "the caption window stays under the other program's window";
  }
  // The captions were never hidden or made anew on the way.
  EXPECT_TRUE(caption.isVisible());
  EXPECT_EQ(caption.window()->winId(), captionId);
  caption.hide();
}

// What xprop reads of a window's _NET_WM_STATE (the window manager's word
// once the window is mapped); empty when it cannot be run.
std::string wmStateByXprop(unsigned long window) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_STATE")});
  if (!xprop.waitForFinished(10000)) {
    xprop.kill();
    xprop.waitForFinished(2000);
    return {};
  }
  return xprop.readAllStandardOutput().toStdString();
}

// The caption window and the search panel are tool windows: the taskbar,
// the pager and the window switcher leave them out (their _NET_WM_STATE
// holds SKIP_TASKBAR and SKIP_PAGER, as xprop reads it), at every showing,
// under a window manager (which drops the state when a window is hidden)
// and without one. They were listed in the window switcher and the taskbar.
TEST_F(Dialogs, TheCaptionWindowAndTheSearchPanelStayOutOfTheWindowLists) {
  if (QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty())
    GTEST_SKIP() << "xprop is not installed (Debian package x11-utils)";
  XView x;
  ASSERT_TRUE(x.ok());
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  CaptionWindow caption(defaults);
  menubar::SearchPanelController panel;
  struct Tool {
    const char* what;
    std::function<void()> show, hide;
    std::function<QWidget*()> window;
  };
  const Tool tools[] = {
      {"the caption window", [&] { caption.show(); }, [&] { caption.hide(); }, [&] { return caption.window(); }},
      {"the search panel", [&] { panel.open(); }, [&] { panel.hide(); }, [&] { return panel.window(); }},
  };
  for (const Tool& tool : tools) {
    for (int showing = 1; showing <= 2; ++showing) {
      SCOPED_TRACE(std::string(tool.what) + ", showing " + std::to_string(showing));
      tool.show();
      QWidget* window = tool.window();
      ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
      std::string state;
      const bool skips = platform::runMainLoopFor(60, [&] {
        state = wmStateByXprop(window->winId());
        return state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
               state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
      });
      EXPECT_TRUE(skips) << "xprop: " << state;
      tool.hide();
      ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return !platform::x11WindowFacts(window->winId()).viewable; }));
      if (x.managed()) {
        // Withdrawn, the window manager has let go of the window's state.
        platform::runMainLoopFor(60, [&] { return wmStateByXprop(window->winId()).find("SKIP") == std::string::npos; });
      }
    }
  }
}

// The welcome window on the screen it opens on: at its own 520 x 640 where
// the screen has room for it and a title bar, lower where it has not, and
// whole inside the screen's free area, frame included. Its column is taller
// than the window: a scroll bar shows so, and moving it (as a drag or the
// wheel does) brings every control of the column into the window on the
// screen, "Get started" with its Set up and Pair buttons included, while
// Done stays in view. Without the mend the column scrolled with no cue, and
// the window ran off screens lower than itself.
TEST_F(Dialogs, EveryControlOfTheWelcomeWindowCanBeReachedOnTheScreen) {
  XView x;
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("murla"));
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  settings::WelcomeWindow::configure(fileStateModel(),
                                     {defaults.get(), nullptr, {}, std::make_shared<dictation::StoredKeySetupFacts>(*defaults)});
  settings::WelcomeWindow::presentNow();
  QWidget* w = settings::WelcomeWindow::window();
  ASSERT_NE(w, nullptr);
  expectShownAsPainted(w, "the welcome window");
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect available = screen->availableGeometry();
  std::cout << screenTrace(screen) << std::endl;
  SCOPED_TRACE(screenTrace(screen));
  if (x.managed()) {
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return x.frame(w->winId()).second > 0; }));
  }
  // What the server shows, in its pixels, once placed.
  const QRect room = inPixels(available);
  const Placement placed = placedOnScreen(x, w, room);
  const QRect framed = placed.framed;
  EXPECT_TRUE(room.contains(framed)) << "frame " << framed.x() << "," << framed.y() << " " << framed.width() << "x"
                                     << framed.height() << " on " << room.width() << "x" << room.height();
  if (x.managed()) {
    const QRect client = placed.client;
    EXPECT_LE(centreOff(client, room), kCentredWithin)
        << "centre " << client.center().x() << "," << client.center().y() << ", the screen's " << room.center().x()
        << "," << room.center().y();
  }
  EXPECT_EQ(w->width(), 520);
  if (available.height() >= 720) {
    EXPECT_EQ(w->height(), 640) << "the page's own size, where there is room for it";
  }

  auto* scroll = w->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  const auto global = [](QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); };
  // Where the column's content can be seen: its view, on the screen.
  const QRect view = global(scroll->viewport()).intersected(available);
  ASSERT_GT(scroll->widget()->height(), view.height()) << "the column fits: nothing to scroll";
  // The cue: the bar is there, inside the window, and the server shows its
  // handle (lighter than the dark panel) beside the column's top.
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(bar->isEnabled());
  EXPECT_TRUE(global(w).contains(global(bar)));
  bar->setValue(bar->minimum());
  platform::runMainLoopFor(0.3);
  const QRect lane = global(bar);
  const QImage shownLane =
      screen->grabWindow(0, lane.x(), lane.y(), lane.width(), lane.height()).toImage().convertToFormat(QImage::Format_RGB32);
  int lit = 0;
  for (int row = 0; row < shownLane.height(); ++row)
    for (int column = 0; column < shownLane.width(); ++column)
      lit += shownLane.pixelColor(column, row).lightness() > 55 ? 1 : 0;
  EXPECT_GT(lit, 4 * 36) << "no scroll bar handle on the screen";

  QLabel* heading = nullptr;
  for (QLabel* label : w->findChildren<QLabel*>())
    if (label->text() == QStringLiteral("Get started")) heading = label;
  struct Control {
    const char* what;
    QWidget* widget;
  };
  const Control controls[] = {{"the hear button", w->findChild<QPushButton*>("hear")},
                              {"the voice picker", w->findChild<QWidget*>("voicePicker")},
                              {"the Get started heading", heading},
                              {"Set up", w->findChild<QPushButton*>("setUp")},
                              {"Pair", w->findChild<QPushButton*>("pair")}};
  QPushButton* done = w->findChild<QPushButton*>("done");
  ASSERT_NE(done, nullptr);
  std::vector<bool> reached(std::size(controls), false);
  for (int value = bar->minimum();; value = std::min(value + std::max(1, bar->pageStep() / 2), bar->maximum())) {
    bar->setValue(value);
    platform::runMainLoopFor(0.05);
    for (std::size_t i = 0; i < std::size(controls); ++i)
      if (controls[i].widget && view.contains(global(controls[i].widget))) reached[i] = true;
    // Done stands below the column, on the screen, wherever the column is.
    EXPECT_TRUE(view.intersected(global(done)).isEmpty());
    EXPECT_TRUE(available.contains(global(done))) << "Done out of the screen at " << value;
    if (value == bar->maximum()) break;
  }
  for (std::size_t i = 0; i < std::size(controls); ++i) {
    EXPECT_NE(controls[i].widget, nullptr) << controls[i].what;
    EXPECT_TRUE(reached[i]) << controls[i].what << " never comes into the window on the screen";
  }
  // Scrolled to its end, the server shows what the window paints there.
  expectShownAsPainted(w, "the welcome window scrolled to its end");
  keepScreen(inPoints(framed), QStringLiteral("welcome-") + screenName(screen), x.managed());
  w->close();
}
// A `claude` for the Connect sheet that answers at once: missing, or there
// without the plugin and failing its install with a long log (a clone the
// network refused, retried), which makes the sheet's tallest view.
class ScriptedClaude : public integrations::ClaudeCodeRunner {
 public:
  explicit ScriptedClaude(bool installed) : installed_(installed) {}
  Result<integrations::CliOutput> run(const std::vector<std::string>& argv, const integrations::CliLimits&) override {
    const auto has = [&](const char* word) { return std::find(argv.begin(), argv.end(), word) != argv.end(); };
    if (!argv.empty() && argv[0] == "which") return integrations::CliOutput{installed_ ? 0 : 1, "/usr/bin/claude\n", ""};
    if (has("list")) return integrations::CliOutput{0, "[]\n", ""};
    if (has("marketplace")) return integrations::CliOutput{0, "Successfully added marketplace: murla\n", ""};
    std::string err;
    for (int attempt = 1; attempt <= 4; ++attempt)
      err += "Cloning into '/home/user/.claude/plugins/marketplaces/murla/tts'...\n"
             "fatal: unable to access 'https://github.com/brindlecot/murla-plugin.git/': Could not resolve host: "
             "github.com\nRetrying (" + std::to_string(attempt) + " of 4) in 2 s\n";
    return integrations::CliOutput{1, "Installing plugin \"tts@murla\"...\n", err + "Plugin \"tts\" could not be fetched."};
  }

 private:
  bool installed_;
};

// A keyring that holds a key.
struct KeptKey : integrations::GeminiKeyStore {
  std::optional<std::string> unavailableReason() override { return std::nullopt; }
  std::optional<std::string> read() override { return std::string("AIzaSyD-kept-for-the-test"); }
  Status write(const std::string&) override { return {}; }
  void remove() override {}
};

QAbstractButton* buttonTitled(QWidget* window, const QString& text) {
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
    if (button->isVisible() && button->text() == text) return button;
  return nullptr;
}

// Every sheet the program opens, in each of its sizes (the pairing sheet
// before and after it shows a code; the Connect sheet as the tray opens it,
// and after a failed install, its tallest), and the settings window, on the
// screen they open on, as the X server has them once the window manager
// placed them (xwininfo's figures): wholly inside the screen's free area,
// frame included, centred there, and every button of theirs reachable on
// the screen, scrolled into view where the window is lower than its
// content. Without the mend a sheet was centred on its size before its body
// was laid out and grew downward off a low screen, kept where it was when
// its content grew, and ran off a screen lower than its content.
TEST_F(Dialogs, TheSheetsAndSettingsOpenWholeAndCentredOnTheScreen) {
  XView x;
  ASSERT_TRUE(x.ok());
  // Without a window manager there is no frame to make room for.
  if (!x.managed()) GTEST_SKIP() << "placing is judged under a window manager (with-x11.sh --wm)";
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  settings::PaneContext context;
  context.store = defaults.get();
  context.state = fileStateModel();
  settings::SettingsWindowController settings(context);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen->availableGeometry();
  // The free area as the server counts it: the windows are judged there.
  const QRect available = inPixels(area);
  const double ratio = pixelsPerPoint();
  std::cout << screenTrace(screen) << std::endl;
  SCOPED_TRACE(screenTrace(screen));

  // The pairing files in a folder of the test's; "Start daemon" starts a
  // daemon that is this process.
  QTemporaryDir tts;
  ASSERT_TRUE(tts.isValid());
  const integrations::BridgePairing pairing(tts.path().toStdString());
  integrations::PairIPhoneSetup pair;
  pair.pairing = &pairing;
  pair.resolveCtl = [] { return CtlInvocation::Resolved{"/usr/bin/node", "/opt/murla/ctl.js"}; };
  pair.startDaemon = [&pairing](const CtlInvocation::Resolved&, std::stop_token) {
    std::ofstream(pairing.pidPath()) << ::getpid() << "\n";
    return std::string();
  };
  const auto connect = [&defaults](bool installed) {
    integrations::ConnectSheetSetup setup;
    setup.defaults = defaults;
    setup.makeRunner = [installed] { return std::make_shared<ScriptedClaude>(installed); };
    return integrations::ClaudeCodeConnectSheet::presentNow(setup);
  };
  using ConnectView = integrations::ClaudeCodeConnectSheetModel::View;
  const auto connectShows = [](ConnectView view) {
    return [view](QWidget* w) { return static_cast<integrations::ClaudeCodeConnectSheet*>(w)->model().view() == view; };
  };

  // A window opened, or the one before it after a press: when it shows what
  // it will keep showing.
  struct Step {
    const char* what;
    std::function<QWidget*()> open;  // none: the press is on the window before
    QString press;
    std::function<bool(QWidget*)> settled;
    bool tallest = false;  // taller than a 600 pixel screen's room
  };
  const Step steps[] = {
      {"the Connect Claude Code sheet", [&] { return connect(false); }, {}, connectShows(ConnectView::notInstalled)},
      {"the Gemini key sheet",
       [] {
         integrations::GeminiKeySetup setup;
         setup.store = std::make_shared<KeptKey>();
         return integrations::GeminiKeySheet::presentNow(setup);
       },
       {},
       [](QWidget* w) {
         const auto& s = static_cast<integrations::GeminiKeySheet*>(w)->model().state();
         return !s.loading && s.currentKey.has_value();
       }},
      {"the pairing sheet", [&] { return integrations::PairIPhoneSheet::presentNow(pair); }, {},
       [](QWidget* w) {
         return static_cast<integrations::PairIPhoneSheet*>(w)->model().state().status ==
                integrations::PairIPhoneModel::Status::daemonNotRunning;
       }},
      {"the pairing sheet with its code", nullptr, QStringLiteral("Start daemon"),
       [](QWidget* w) {
         return static_cast<integrations::PairIPhoneSheet*>(w)->model().state().status ==
                integrations::PairIPhoneModel::Status::showingCode;
       }},
      {"the terminal skill sheet", [] { return integrations::TerminalSkillWindow::presentNow(); }, {},
       [](QWidget*) { return true; }},
      {"the Connect sheet with the plugin missing", [&] { return connect(true); }, {},
       connectShows(ConnectView::install)},
      {"the Connect sheet after a failed install", nullptr, QStringLiteral("Install plugin"),
       [](QWidget* w) {
         auto* sheet = static_cast<integrations::ClaudeCodeConnectSheet*>(w);
         return sheet->model().state().installFinished && sheet->model().state().installError.has_value();
       },
       true},
      {"the settings window",
       [&] {
         settings.showSettings();
         return settings.window();
       },
       {}, [](QWidget*) { return true; }},
  };
  QPointer<QWidget> window;
  // However the steps end, the window last opened closes.
  const auto closeLast = qScopeGuard([&] {
    if (window) window->close();
  });
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.what);
    if (step.open) {
      window = step.open();
    } else {
      QAbstractButton* button = window ? buttonTitled(window, step.press) : nullptr;
      ASSERT_NE(button, nullptr) << "no \"" << step.press.toStdString() << "\" button";
      button->click();
    }
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return window && step.settled(window); })) << "it never settled";
    expectShownAsPainted(window, step.what);
    ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return x.frame(window->winId()).second > 0; }));
    const Placement placed = placedOnScreen(x, window, available);
    const QRect framed = placed.framed;
    const QRect client = placed.client;
    EXPECT_TRUE(available.contains(framed)) << "frame " << framed.x() << "," << framed.y() << " " << framed.width() << "x"
                                            << framed.height() << " on " << available.width() << "x" << available.height();
    EXPECT_LE(centreOff(client, available), kCentredWithin)
        << "centre " << client.center().x() << "," << client.center().y() << ", the screen's " << available.center().x()
        << "," << available.center().y();
    // Shrunk as far as it lets itself be, it is whole there too.
    const QSize least = window->minimumSize() * ratio;
    EXPECT_LE(least.width() + framed.width() - client.width(), available.width()) << "least width " << least.width();
    EXPECT_LE(least.height() + framed.height() - client.height(), available.height()) << "least height " << least.height();
    // Where the server shows a child of the window.
    const auto onScreen = [&](QWidget* child) {
      return QRect(client.topLeft() + child->mapTo(window, QPoint(0, 0)) * ratio, child->size() * ratio);
    };
    int buttons = 0;
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
      if (!button->isVisible()) continue;
      ++buttons;
      // Brought into view as the Tab key or the scroll bar brings it (the
      // scroll area moves its content at once).
      QRect view = available;
      for (QWidget* up = button->parentWidget(); up && up != window; up = up->parentWidget())
        if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
          scroll->ensureWidgetVisible(button, 0, 0);
          view = view.intersected(onScreen(scroll->viewport()));
        }
      EXPECT_TRUE(view.contains(onScreen(button))) << "\"" << button->text().toStdString() << "\" cannot be brought onto the screen";
    }
    EXPECT_GT(buttons, 0);
    // A sheet shows its whole content where the screen has room for it; the
    // tallest is taller than a 600 pixel screen's room and keeps inside by
    // scrolling, its scroll bar on the screen.
    if (dynamic_cast<integrations::SheetWindow*>(window.data())) {
      auto* scroll = window->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
      ASSERT_NE(scroll, nullptr);
      QScrollBar* bar = scroll->verticalScrollBar();
      const bool low = step.tallest && area.height() <= 600;
      EXPECT_EQ(bar->maximum() > 0, low) << "scrolls by " << bar->maximum() << " in a window " << window->height()
                                         << " high";
      if (low) {
        EXPECT_TRUE(bar->isEnabled());
        EXPECT_TRUE(available.contains(onScreen(bar)));
      }
    }
    keepScreen(inPoints(framed),
               QStringLiteral("placed-%1-%2")
                   .arg(QString::fromUtf8(step.what).remove(QStringLiteral("the ")).replace(' ', '-').toLower(),
                        screenName(screen)),
               x.managed());
    const bool more = i + 1 < std::size(steps) && !steps[i + 1].open;
    if (!more) window->close();
  }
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
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return x.frame(about->winId()).second > 0; }));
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

// Murla's icon is for the windows a window manager shows. A window that
// bypasses the manager (as a tray's icon window does) and a popup menu
// carry none, so that nothing draws it for them (without the mend, every
// window made took it at all its sizes); a plain window shown beside them
// carries it.
TEST_F(Dialogs, OnlyWindowsAManagerShowsCarryMurlasIcon) {
  XView x;
  ASSERT_TRUE(x.ok());
  QWidget bypassing(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
  bypassing.setGeometry(10, 10, 24, 24);
  QMenu popup;
  popup.addAction(QStringLiteral("A row"));
  QWidget plain;
  plain.setWindowTitle(QStringLiteral("Plain"));
  plain.resize(200, 120);
  plain.show();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return plain.windowHandle()->isExposed(); }));
  bypassing.show();
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return bypassing.windowHandle()->isExposed(); }));
  popup.popup(QPoint(60, 60));
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return popup.windowHandle() && popup.windowHandle()->isExposed(); }));
  EXPECT_TRUE(x.icon(bypassing.winId()).isNull()) << "the window that bypasses the manager carries an icon";
  EXPECT_TRUE(x.icon(popup.winId()).isNull()) << "the popup menu carries an icon";
  expectMurlasIcon(&plain);
  popup.hide();
  bypassing.hide();
  plain.hide();
}

}  // namespace
}  // namespace murla
