// Typing into another program on a real X server (Xvfb, with-x11.sh, no
// window manager): the focused window's WM_CLASS and id, from the X input
// focus and from _NET_ACTIVE_WINDOW; a paste into a separate process with
// the chord its kind of program takes, read back from it; the user's
// clipboard (every format) back once the paste was served, whether this
// process or another one held it; an owner that never answers, or a
// clipboard too large to keep, left alone with nothing typed and the text
// waiting in PRIMARY; a held modifier waited out; Return only after a
// served paste.
#include "dictation/model/input_sinks.h"
#include "dictation/x11_paste_backend.h"
#include "platform/dispatch.h"
#include "platform/x11_input.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryDir>
#include <QWidget>

#include "paste_target_client.h"
#include "selection_owner_client.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    backend = X11PasteBackend::create(std::make_shared<platform::SerialQueue>("murla.test.paste.snapshot"));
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

  // Another program owns `selection` ("clipboard" or "primary") with `args`.
  std::unique_ptr<test_support::SelectionOwner> own(const std::string& selection, std::vector<std::string> args) {
    auto owner = std::make_unique<test_support::SelectionOwner>(selection, args);
    EXPECT_TRUE(owner->ready()) << selection;
    return owner;
  }
  // TYPE=FILE for the owner, with `bytes` in a file of the test's own.
  std::string offer(const std::string& type, const std::string& bytes) {
    const std::string path = dir.path().toStdString() + "/offer-" + std::to_string(++offers);
    std::ofstream(path, std::ios::binary) << bytes;
    return type + "=" + path;
  }
  // Whether Qt has read a fresh server time, waiting as long as a loaded
  // machine may need.
  static bool refreshQtServerTime() {
    std::optional<bool> refreshed;
    platform::refreshQtServerTime(std::chrono::seconds(30), [&](bool r) { refreshed = r; });
    platform::runMainLoopFor(60, [&] { return refreshed.has_value(); });
    return refreshed.value_or(false);
  }
  Window ownerOf(const char* selection) { return XGetSelectionOwner(client.display(), XInternAtom(client.display(), selection, False)); }

  test_support::X11TestClient client;
  std::shared_ptr<X11PasteBackend> backend;
  QTemporaryDir dir;
  int offers = 0;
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
    EXPECT_TRUE(platform::runMainLoopFor(30, [&] { return userClipboardIsBack(); }));
  }
}

TEST_F(X11Inject, AnotherProgramsClipboardComesBackWithEveryFormat) {
  const std::string binary("\x01\x00\x02\xff", 4);
  struct Row {
    const char* wmClass;
    const char* kind;
    bool primary;  // the chord pastes PRIMARY, which is kept too
  };
  for (const Row& r : {Row{"Gedit", "plain", false}, Row{"XTerm", "xterm", true}}) {
    SCOPED_TRACE(r.wmClass);
    Target target(r.wmClass, r.kind);
    ASSERT_TRUE(target.ready());
    auto clipboard = own("clipboard", {offer("UTF8_STRING", "copied caf\u00e9"), offer("application/x-murla-test", binary)});
    auto primary = r.primary ? own("primary", {offer("UTF8_STRING", "selected words")}) : nullptr;
    Paster::paste("typed by dictation");
    EXPECT_EQ(target.waitFor("typed by dictation"), "typed by dictation");
    const auto holds = [](QClipboard::Mode mode, const QString& text, const QByteArray& extra) {
      const QMimeData* d = QGuiApplication::clipboard()->mimeData(mode);
      return d && d->text() == text && (extra.isNull() || d->data("application/x-murla-test") == extra);
    };
    EXPECT_TRUE(platform::runMainLoopFor(30, [&] {
      return holds(QClipboard::Clipboard, "copied caf\u00e9", QByteArray::fromStdString(binary)) &&
             (!r.primary || holds(QClipboard::Selection, "selected words", QByteArray()));
    }));
  }
}

// Qt stamps a claim with the newest server time it has read; when another
// program took the clipboard after that, the server ignores the claim while
// Qt still believes it holds the clipboard. The server is asked instead, and
// a fresh time makes the claim hold.
TEST_F(X11Inject, AClaimTheServerIgnoredIsSeenAndHoldsWithAFreshTime) {
  ASSERT_TRUE(refreshQtServerTime());  // Qt's newest time: now
  Display* d = client.display();
  const Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // The server's clock counts milliseconds: let it move past Qt's time
  // before the other program claims the clipboard at the server's own time.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), other, CurrentTime);
  XSync(d, False);

  QGuiApplication::clipboard()->setText("ours", QClipboard::Clipboard);  // no event read in between
  EXPECT_EQ(ownerOf("CLIPBOARD"), other);
  EXPECT_EQ(platform::qtOwnsSelection("CLIPBOARD"), std::optional<bool>(false));

  ASSERT_TRUE(refreshQtServerTime());
  QGuiApplication::clipboard()->setText("ours", QClipboard::Clipboard);
  EXPECT_EQ(platform::qtOwnsSelection("CLIPBOARD"), std::optional<bool>(true));
  EXPECT_NE(ownerOf("CLIPBOARD"), other);
  XDestroyWindow(d, other);
  XSync(d, False);
}

TEST_F(X11Inject, AnOwnerThatNeverAnswersKeepsItsClipboardAndNothingIsTyped) {
  struct Row {
    const char* wmClass;
    const char* kind;
    const char* silent;  // the selection whose owner never answers
  };
  for (const Row& r : {Row{"Gedit", "plain", "clipboard"}, Row{"XTerm", "xterm", "primary"}}) {
    SCOPED_TRACE(r.wmClass);
    Target target(r.wmClass, r.kind);
    ASSERT_TRUE(target.ready());
    const bool silentPrimary = std::string(r.silent) == "primary";
    auto silent = own(r.silent, {"--hang", offer("UTF8_STRING", "never sent")});
    auto answering = silentPrimary ? own("clipboard", {offer("UTF8_STRING", "copied")}) : nullptr;
    const Window clipboardOwner = ownerOf("CLIPBOARD");
    const Window primaryOwner = ownerOf("PRIMARY");

    // What happened, in order. The silent owner is let go by a watchdog
    // much later than any bounded wait; a paste that waited for it would
    // come after "released".
    std::mutex lock;
    std::vector<std::string> order;
    const auto note = [&](const std::string& what) {
      std::lock_guard guard(lock);
      order.push_back(what);
    };
    std::condition_variable done;
    bool finished = false;
    const qint64 silentPid = silent->pid();
    std::thread watchdog([&] {
      std::unique_lock wait(lock);
      if (done.wait_for(wait, std::chrono::seconds(20), [&] { return finished; })) return;
      ::kill(static_cast<pid_t>(silentPid), SIGKILL);
      order.push_back("released");
    });

    bool settled = false;
    bool served = true;
    std::optional<PasteRefusal> refused;
    Paster::paste("must not be typed", [&](const PasteRefusal& r) { refused = r; });
    note("returned");
    backend->runAfterPaste([&](bool s) {
      note("settled");
      served = s;
      settled = true;
    });
    const bool settledInTime = platform::runMainLoopFor(30, [&] { return settled && refused; });
    {
      std::lock_guard guard(lock);
      finished = true;
    }
    done.notify_all();
    watchdog.join();
    ASSERT_TRUE(settledInTime);
    EXPECT_EQ(order, (std::vector<std::string>{"returned", "settled"}));
    EXPECT_FALSE(served) << "the paste is dropped";
    EXPECT_TRUE(silent->running());
    EXPECT_EQ(ownerOf("CLIPBOARD"), clipboardOwner) << "the clipboard was not taken over";
    // The text is not lost: PRIMARY holds it, for a middle click.
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->keptInSelection);
    EXPECT_NE(refused->why.find("did not answer"), std::string::npos) << refused->why;
    EXPECT_NE(ownerOf("PRIMARY"), primaryOwner);
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), "must not be typed");
    platform::runMainLoopFor(0.5);
    EXPECT_EQ(target.text(), "") << "nothing was typed";
  }
}

TEST_F(X11Inject, AClipboardTooLargeToKeepStaysAndTheTextWaitsInPrimary) {
  Target target("Gedit", "plain");
  ASSERT_TRUE(target.ready());
  // An owner that announces 100 MB: past what is kept, so it is never read.
  auto clipboard = own("clipboard", {"--chunk", "4096", "--announce", "100000000",
                                     offer("UTF8_STRING", std::string(20000, 'c'))});
  const Window clipboardOwner = ownerOf("CLIPBOARD");
  std::optional<PasteRefusal> refused;
  Paster::paste("a long dictated thought", [&](const PasteRefusal& r) { refused = r; });
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return refused.has_value(); }));
  EXPECT_EQ(*refused, (PasteRefusal{"the clipboard holds more than 32 MiB, which could not be put back", true}));
  EXPECT_EQ(ownerOf("CLIPBOARD"), clipboardOwner) << "the user's clipboard stays";
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), "a long dictated thought");
  platform::runMainLoopFor(0.5);
  EXPECT_EQ(target.text(), "") << "nothing was typed";
  // Middle-click pastes it: the target reads PRIMARY on Shift+Insert.
  Target xterm("XTerm", "xterm");
  ASSERT_TRUE(xterm.ready());
  client.chord({XK_Shift_L}, XK_Insert);
  EXPECT_EQ(xterm.waitFor("a long dictated thought"), "a long dictated thought");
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
  std::optional<bool> served;
  backend->runAfterPaste([&](bool s) { served = s; });
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return served.has_value(); }));
  EXPECT_FALSE(*served);
  platform::runMainLoopFor(0.3);  // a Return, were one sent, would arrive by now
  EXPECT_EQ(target.text(), "") << "an unread paste is never followed by Return";
  EXPECT_TRUE(userClipboardIsBack());
}

// The user copies something while a paste nobody read is still out: the
// newer copy stays, and the saved one is not put back over it.
TEST_F(X11Inject, AClipboardTakenDuringThePasteIsNotOverwritten) {
  Target target("Gnome-terminal", "xterm");  // the chord does nothing there
  ASSERT_TRUE(target.ready());
  userClipboard();
  Paster::paste("dictated words");
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return QGuiApplication::clipboard()->text() == "dictated words"; }));
  auto newer = own("clipboard", {offer("UTF8_STRING", "copied later")});
  const Window owner = ownerOf("CLIPBOARD");
  std::optional<bool> served;
  backend->runAfterPaste([&](bool s) { served = s; });
  ASSERT_TRUE(platform::runMainLoopFor(60, [&] { return served.has_value(); }));
  EXPECT_FALSE(*served);
  EXPECT_EQ(ownerOf("CLIPBOARD"), owner) << "the clipboard copied later is still its owner's";
  EXPECT_EQ(target.text(), "");
}

}  // namespace
