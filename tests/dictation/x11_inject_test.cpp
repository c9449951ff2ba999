// Typing into another program on a real X server (Xvfb, with-x11.sh, no
// window manager): the focused window's WM_CLASS and id, from the X input
// focus and from _NET_ACTIVE_WINDOW; a paste into a separate process with
// the chord its kind of program takes, read back from it; the user's
// clipboard (every format) back once the paste was served; a held modifier
// waited out; Return only after a served paste.
#include "dictation/model/input_sinks.h"
#include "dictation/x11_paste_backend.h"
#include "platform/dispatch.h"
#include "platform/x11_input.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QWidget>

#include "paste_target_client.h"

#include <chrono>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../x11_test_client.h"  // Xlib: after Qt's headers

using namespace murla;
using namespace murla::dictation;

namespace {

using Target = test_support::PasteTarget;

class X11Inject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb" || !client.ok()) GTEST_SKIP() << "needs an X server";
    backend = X11PasteBackend::create();
    Paster::install(backend);
    FocusTarget::setSnapshotSource({});
  }
  void TearDown() override { Paster::install(nullptr); }

  // The user's clipboard: text and a format of another program's own.
  void userClipboard() {
    auto* data = new QMimeData;
    data->setText("the user's own words");
    data->setData("application/x-murla-test", QByteArray("\x01\x02\x03", 3));
    QGuiApplication::clipboard()->setMimeData(data);
  }
  bool userClipboardIsBack() {
    const QMimeData* d = QGuiApplication::clipboard()->mimeData();
    return d && d->text() == "the user's own words" &&
           d->data("application/x-murla-test") == QByteArray("\x01\x02\x03", 3);
  }

  test_support::X11TestClient client;
  std::shared_ptr<X11PasteBackend> backend;
};

TEST_F(X11Inject, FocusIsTheWindowWithTheKeyboardOrTheActiveOne) {
  Target target("Gedit", "plain");
  ASSERT_TRUE(target.ready());
  FocusTarget now = FocusTarget::snapshotFrontmost();
  EXPECT_EQ(now.bundleId, std::optional<std::string>("Gedit"));
  EXPECT_EQ(now.windowId, std::optional<std::uint32_t>(target.window()));

  // A window manager's word wins over the X input focus.
  QWidget other;
  other.show();
  platform::runMainLoopFor(0.2);
  Display* d = client.display();
  XClassHint hint{const_cast<char*>("other"), const_cast<char*>("Other-app")};
  XSetClassHint(d, static_cast<Window>(other.winId()), &hint);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const unsigned long id = other.winId();
  XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  XSync(d, False);
  now = FocusTarget::snapshotFrontmost();
  EXPECT_EQ(now.bundleId, std::optional<std::string>("Other-app"));
  EXPECT_EQ(now.windowId, std::optional<std::uint32_t>(static_cast<std::uint32_t>(id)));
  XDeleteProperty(d, DefaultRootWindow(d), active);
  XSync(d, False);
  EXPECT_EQ(FocusTarget::snapshotFrontmost().bundleId, std::optional<std::string>("Gedit"));
}

TEST_F(X11Inject, EachKindOfProgramGetsItsChordAndTheClipboardComesBack) {
  struct Row {
    const char* wmClass;
    const char* kind;
  };
  for (const Row& r : {Row{"Gedit", "plain"}, Row{"Gnome-terminal", "terminal"}, Row{"XTerm", "xterm"}}) {
    SCOPED_TRACE(r.wmClass);
    Target target(r.wmClass, r.kind);
    ASSERT_TRUE(target.ready());
    userClipboard();
    Paster::paste("hello from dictation");
    EXPECT_EQ(target.waitFor("hello from dictation"), "hello from dictation");
    EXPECT_TRUE(platform::runMainLoopFor(1.0, [&] { return userClipboardIsBack(); }));
  }
}

TEST_F(X11Inject, AHeldModifierIsWaitedOut) {
  Target target("Gedit", "plain");
  ASSERT_TRUE(target.ready());
  client.key(XK_Alt_L, true);  // the user still holds Alt from the hot key
  Paster::paste("after the key");
  platform::runMainLoopFor(0.4);
  EXPECT_EQ(target.text(), "") << "nothing is typed while Alt is down";
  client.key(XK_Alt_L, false);
  EXPECT_EQ(target.waitFor("after the key"), "after the key");
}

TEST_F(X11Inject, ReturnFollowsOnlyAServedPaste) {
  Target target("Gnome-terminal", "terminal");
  ASSERT_TRUE(target.ready());
  TerminalAgentSink sink([] { return true; });
  sink.inject("run the tests", true);
  EXPECT_EQ(target.waitFor("run the tests\n"), "run the tests\n");
}

TEST_F(X11Inject, NoReturnWhenNobodyTookThePaste) {
  // A terminal whose paste key is another: the chord does nothing there.
  Target target("Gnome-terminal", "xterm");
  ASSERT_TRUE(target.ready());
  userClipboard();
  TerminalAgentSink sink([] { return true; });
  sink.inject("rm -rf build", true);
  platform::runMainLoopFor(1.0);
  EXPECT_EQ(target.text(), "") << "an unread paste is never followed by Return";
  EXPECT_TRUE(userClipboardIsBack());
}

}  // namespace
