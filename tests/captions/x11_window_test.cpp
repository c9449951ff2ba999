// The caption window on a real X server (Xvfb, started by xvfb-window-test.sh
// with a 1440 × 900 screen): what the window tells the window manager (stay
// above, a utility window, no decorations, never give it the input focus),
// that showing it takes no focus and paints it once, that its frame comes
// back after a restart, and that a frame outside the screen is pulled back
// into it.
//
// Run as "x11_window_test --place X Y W H" it is the first run of a restart:
// it puts the window there, lets it store its frame and ends.
#include "captions/caption_panel_view.h"
#include "captions/caption_window.h"
#include "captions/model/caption_frame.h"
#include "core/user_defaults.h"
#include "platform/dispatch.h"
#include "platform/process_exit.h"
#include "platform/qt_x11.h"
#include "tests/captions/show_passes.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QFont>
#include <QGuiApplication>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace murla;

namespace {

std::string self;  // this program's path, for the restart

// A connection of our own to the same server, to see the window as the
// window manager would.
class XView {
 public:
  XView() : display_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  std::vector<std::string> atomList(Window w, const char* property) {
    std::vector<std::string> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(display_, atoms[i]);
        out.emplace_back(name ? name : "");
        if (name) XFree(name);
      }
      XFree(data);
    }
    return out;
  }

  // The Motif hints' decorations field; -1 when the window sets none.
  long motifDecorations(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    long decorations = -1;
    if (XGetWindowProperty(display_, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      auto* hints = reinterpret_cast<long*>(data);
      if (count >= 3 && (hints[0] & 2)) decorations = hints[2];
      XFree(data);
    }
    return decorations;
  }

  // Whether the window asks never to be given the input focus.
  bool refusesInput(Window w) {
    XWMHints* hints = XGetWMHints(display_, w);
    if (!hints) return false;
    const bool refuses = (hints->flags & InputHint) && !hints->input;
    XFree(hints);
    return refuses;
  }

  // The window's _NET_WM_USER_TIME (on the window its
  // _NET_WM_USER_TIME_WINDOW names, when it names one); -1 when unset.
  long userTime(Window w) {
    if (auto holder = cardinal(w, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW)) w = static_cast<Window>(*holder);
    return cardinal(w, "_NET_WM_USER_TIME", XA_CARDINAL).value_or(-1);
  }

  std::optional<long> cardinal(Window w, const char* property, Atom wanted) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 1, False, wanted, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      if (count == 1) out = *reinterpret_cast<long*>(data);
      XFree(data);
    }
    return out;
  }

  Window focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  // Position on the screen and size.
  QRect geometry(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a)) return {};
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return QRect(x, y, a.width, a.height);
  }

  void sync() { XSync(display_, False); }

 private:
  Display* display_;
};

Window xid(CaptionWindow& w) { return static_cast<Window>(w.window()->winId()); }

bool waitViewable(XView& x, CaptionWindow& w) {
  return platform::runMainLoopFor(3.0, [&] {
    x.sync();
    return x.viewable(xid(w));
  });
}

int runPlacePhase(int x, int y, int w, int h) {
  CaptionWindow window(test_support::standardDefaults());
  window.show();
  window.window()->setGeometry(x, y, w, h);
  platform::runMainLoopFor(0.3);
  // Leave the way the service does: the defaults reach the disk on the way out.
  platform::exitProcess(0);
}

}  // namespace

class CaptionX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the xcb platform (run by xvfb-window-test.sh)";
    ASSERT_TRUE(x.ok()) << "no X display";
    UserDefaults::standard().remove(CaptionFrame::positionKey);
    UserDefaults::standard().remove(CaptionFrame::sizeKey);
    ASSERT_TRUE(UserDefaults::standard().flush().ok());
  }
  XView x;
};

TEST_F(CaptionX11, ShownOnTopAsAnUndecoratedUtilityWindowWithoutTakingFocus) {
  CaptionWindow window(test_support::standardDefaults());
  const Window before = x.focus();
  window.setText("hello from the caption window");
  window.show();
  ASSERT_TRUE(waitViewable(x, window));
  platform::runMainLoopFor(0.2);
  x.sync();
  const Window w = xid(window);

  const auto state = x.atomList(w, "_NET_WM_STATE");
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end()) << "stays on top";
  const auto types = x.atomList(w, "_NET_WM_WINDOW_TYPE");
  EXPECT_NE(std::find(types.begin(), types.end(), "_NET_WM_WINDOW_TYPE_UTILITY"), types.end());
  EXPECT_EQ(x.motifDecorations(w), 0) << "no window-manager frame";
  const auto desktop = x.cardinal(w, "_NET_WM_DESKTOP", XA_CARDINAL);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(static_cast<unsigned long>(*desktop) & 0xFFFFFFFFul, 0xFFFFFFFFul) << "on every desktop";
  // What a window manager reads before it focuses a new window: no input
  // wanted, and a user time of 0 ("do not focus on map").
  EXPECT_TRUE(x.refusesInput(w)) << "the window manager is told never to focus it";
  EXPECT_EQ(x.userTime(w), 0) << "the window manager is told not to focus it when it appears";
  EXPECT_NE(x.focus(), w);
  EXPECT_EQ(x.focus(), before) << "showing moved no focus";
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
  EXPECT_FALSE(window.window()->isActiveWindow());
  EXPECT_EQ(window.window()->windowTitle().toStdString(), CaptionFrame::title);
  EXPECT_TRUE(window.isVisible());
  window.hide();
  platform::runMainLoopFor(0.2);
  x.sync();
  EXPECT_FALSE(x.viewable(w));
}

using test_support::showWatchingPasses;

// The first show, built in passes with the fonts loaded on a queue, sets
// the window's states for the window manager (every desktop, out of the
// window lists; each a round trip to the server) in a pass before the one
// that maps it, and the mapping keeps them.
TEST_F(CaptionX11, TheFirstShowSetsTheWindowStatesInAPassBeforeTheMapping) {
  CaptionWindow window(test_support::standardDefaults());
  window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
  window.setText("hello from the caption window");
  auto skipsLists = [&](Window w) {
    const auto state = x.atomList(w, "_NET_WM_STATE");
    return std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR") != state.end() &&
           std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_PAGER") != state.end();
  };
  struct Pass {
    bool states = false, shown = false;
  };
  std::vector<Pass> seen;
  showWatchingPasses(window, [&] {
    // The server takes each client's requests in its own time: a round
    // trip on the toolkit's connection makes sure what it has sent so far
    // is in before this connection reads it back.
    if (xcb_connection_t* c = platform::qtXcbConnection())
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    Pass pass;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->testAttribute(Qt::WA_WState_Created)) continue;
      pass.states = skipsLists(static_cast<Window>(w->winId())) &&
                    x.cardinal(static_cast<Window>(w->winId()), "_NET_WM_DESKTOP", XA_CARDINAL).has_value();
      pass.shown = w->isVisible();
    }
    seen.push_back(pass);
    return pass.shown;
  });
  const auto shown = std::find_if(seen.begin(), seen.end(), [](const Pass& p) { return p.shown; });
  ASSERT_NE(shown, seen.end()) << "the window was never shown";
  ASSERT_NE(shown, seen.begin());
  std::string passes;
  for (const Pass& p : seen) passes += std::string(p.states ? "S" : "-") + (p.shown ? "V " : "- ");
  EXPECT_TRUE((shown - 1)->states) << "the states were not set in the pass before the mapping: " << passes;
  ASSERT_TRUE(waitViewable(x, window));
  x.sync();
  EXPECT_TRUE(skipsLists(xid(window))) << "the mapping lost the states";
}

// The first build makes the window's backing store (a shared memory segment
// the server attaches) before the show, and touches its fresh pages a band
// of rows a pass: no pass takes the page faults of most of it.
TEST_F(CaptionX11, TheFirstBuildTouchesTheBackingStoreABandAPass) {
  CaptionWindow window(test_support::standardDefaults());
  window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
  window.setText("hello from the caption window");
  const auto faultsSoFar = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  struct Pass {
    bool store = false, shown = false;
    long faults = 0;
  };
  std::vector<Pass> seen;
  long before = faultsSoFar();
  QSize size;
  showWatchingPasses(window, [&] {
    Pass pass;
    pass.faults = faultsSoFar() - before;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (QBackingStore* store = w->backingStore()) pass.store = !w->size().isEmpty() && store->size() == w->size();
      pass.shown = w->isVisible();
      size = w->size() * w->devicePixelRatioF();
    }
    seen.push_back(pass);
    before = faultsSoFar();
    return pass.shown;
  });
  const auto shown = std::find_if(seen.begin(), seen.end(), [](const Pass& p) { return p.shown; });
  ASSERT_NE(shown, seen.end()) << "the window was never shown";
  const auto made = std::find_if(seen.begin(), shown, [](const Pass& p) { return p.store; });
  ASSERT_NE(made, shown) << "the backing store was not made before the show";
  const long pages = static_cast<long>(size.width()) * size.height() * 4 / 4096;
  ASSERT_GT(pages, 100) << "a window too small to tell";
  long most = 0, all = 0;
  std::string passes;
  for (auto pass = made; pass != shown; ++pass) {
    most = std::max(most, pass->faults);
    all += pass->faults;
    passes += std::to_string(pass->faults) + " ";
  }
  EXPECT_GE(all, pages * 3 / 4) << "the store's pages were not touched before the show: " << passes;
  EXPECT_LT(most, pages / 2) << "one pass took most of the store's " << pages << " pages: " << passes;
}

// Showing the window paints it once, when the server first exposes it; the
// toolkit's own request to repaint a widget it shows adds no second paint of
// the whole panel. Shown again after a hide, it is painted afresh.
TEST_F(CaptionX11, AShowPaintsThePanelOnce) {
  CaptionWindow window(test_support::standardDefaults());
  window.loadFontsOn(std::make_shared<platform::SerialQueue>("test.caption.fonts"));
  window.setText("hello from the caption window");
  const auto paintsOfAShow = [&] {
    const std::int64_t before = window.view()->paintCount();
    window.show();
    EXPECT_TRUE(waitViewable(x, window));
    // Whatever the show queued has its turn.
    platform::runMainLoopFor(0.3);
    return window.view()->paintCount() - before;
  };
  EXPECT_EQ(paintsOfAShow(), 1) << "the first show";
  window.hide();
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(paintsOfAShow(), 1) << "shown again";
  // A change after the show is still drawn.
  const std::int64_t before = window.view()->paintCount();
  window.setText("a change after the show");
  platform::runMainLoopFor(0.3);
  EXPECT_GT(window.view()->paintCount(), before);
}

TEST_F(CaptionX11, TheFrameComesBackAfterARestart) {
  ASSERT_FALSE(self.empty());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(self.c_str(), self.c_str(), "--place", "100", "200", "640", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Stored as the bottom-left origin on a 900-high screen: 900 - (200 + 300).
  UserDefaults stored(*UserDefaults::standardPath());
  EXPECT_EQ(stored.string(CaptionFrame::positionKey), "{100, 400}");
  EXPECT_EQ(stored.string(CaptionFrame::sizeKey), "{640, 300}");

  CaptionWindow window(test_support::standardDefaults());
  EXPECT_EQ(window.window()->geometry(), QRect(100, 200, 640, 300));
  window.show();
  ASSERT_TRUE(waitViewable(x, window));
  x.sync();
  EXPECT_EQ(x.geometry(xid(window)), QRect(100, 200, 640, 300));
}

TEST_F(CaptionX11, AFrameOutsideTheScreenIsPulledBackIntoIt) {
  UserDefaults::standard().setString(CaptionFrame::positionKey, "{5000, 5000}");
  UserDefaults::standard().setString(CaptionFrame::sizeKey, "{600, 300}");
  CaptionWindow window(test_support::standardDefaults());
  // 1440 × 900 screen, 10 to spare on each side: x 1440 - 600 - 10, top 10.
  EXPECT_EQ(window.window()->geometry(), QRect(830, 10, 600, 300));
  window.show();
  ASSERT_TRUE(waitViewable(x, window));
  // Moved off the screen while shown, then shown again: back inside.
  window.hide();
  window.window()->setGeometry(-400, 850, 600, 300);
  window.show();
  ASSERT_TRUE(waitViewable(x, window));
  platform::runMainLoopFor(0.2);
  x.sync();
  EXPECT_EQ(x.geometry(xid(window)), QRect(10, 590, 600, 300));
}

int main(int argc, char** argv) {
  self = argv[0];
  auto* app = new QApplication(argc, argv);
  app->setFont(QFont("DejaVu Sans"));
  if (argc == 6 && std::strcmp(argv[1], "--place") == 0) {
    return runPlacePhase(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
