// The integration sheets as drawn and driven: every state rendered offscreen
// into PNG files (under the build folder) and checked by sampled pixels and
// geometry; the keys and buttons of each view; the real roads with the
// stand-in `claude` (companion/stand-ins/claude: install, detect, hang, fail),
// the companion tool's bridge daemon and a phone stand-in, and the Secret
// Service (the keyring group runs under tests/with-keyring.sh).
#include "core/bridge_keychain.h"
#include "core/file_sink.h"
#include "core/log.h"
#include "integrations/connect_sheet.h"
#include "integrations/gemini_key_sheet.h"
#include "integrations/pair_iphone_sheet.h"
#include "integrations/model/terminal_skill_card.h"
#include "integrations/terminal_skill_card_view.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "ports/defaults_store.h"
#include "tests/focus_walk.h"
#include "tests/pixel_probe.h"
#include "tests/tab_order.h"
#include "tests/url_catcher.h"
#include "tests/unit/memory_defaults_store.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

using namespace murla;
using namespace murla::integrations;
using namespace std::chrono_literals;

namespace {

QString captureDir() {
  QDir().mkpath(QStringLiteral(MURLA_CAPTURE_DIR));
  return QStringLiteral(MURLA_CAPTURE_DIR);
}

QImage capture(QWidget* window, const char* name) {
  window->show();
  QApplication::processEvents();
  QImage image = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_TRUE(image.save(captureDir() + "/" + name)) << name;
  return image;
}

// Where the sheets of this program remember what the user did.
const std::shared_ptr<ports::DefaultsStore>& sheetDefaults() {
  static const std::shared_ptr<ports::DefaultsStore> store = test_support::memoryDefaults();
  return store;
}

ConnectSheetSetup withDefaults(ConnectSheetSetup setup = {}) {
  setup.defaults = sheetDefaults();
  return setup;
}

std::unique_ptr<ClaudeCodeConnectSheetModel> showcase(ClaudeCodeStatus status) {
  return ClaudeCodeConnectSheetModel::forShowcase(std::move(status), withDefaults());
}

using test_support::accentLike;
using test_support::countPixels;
using test_support::darkPanel;

bool failureRed(QColor c) { return c.red() > 200 && c.green() > 80 && c.green() < 150 && c.blue() > 80 && c.blue() < 150; }
bool successGreen(QColor c) { return c.green() > 150 && c.red() < 120 && c.blue() < 140; }

QRect area(QWidget* child, QWidget* window) { return QRect(child->mapTo(window, QPoint(0, 0)), child->size()); }

template <typename W = QAbstractButton>
W* findByText(QWidget* root, const QString& text) {
  for (W* w : root->findChildren<W*>())
    if (w->text() == text && w->isVisibleTo(root)) return w;
  return nullptr;
}

bool hasLabel(QWidget* root, const QString& text) { return findByText<QLabel>(root, text) != nullptr; }

// The children of a class of ours (no meta-object of its own, so
// findChildren would take every widget) that are on screen.
template <typename W>
std::vector<W*> shown(QWidget* root) {
  std::vector<W*> out;
  for (QWidget* w : root->findChildren<QWidget*>())
    if (auto* typed = dynamic_cast<W*>(w); typed && w->isVisibleTo(root)) out.push_back(typed);
  return out;
}

// A child by object name among those on screen (a replaced view goes away
// only on a later turn of the event loop).
template <typename W>
W* findVisible(QWidget* root, const QString& name) {
  for (W* w : root->findChildren<W*>(name))
    if (w->isVisibleTo(root)) return w;
  return nullptr;
}

void press(QWidget* window, int key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(window, &down);
}

bool settle(const std::function<bool()>& until, double seconds = 30) { return platform::runMainLoopFor(seconds, until); }

bool processEnds(pid_t pid, double seconds) {
  return settle([pid] { return ::kill(pid, 0) != 0; }, seconds);
}

class Sheets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFontDatabase::families().contains("DejaVu Sans") || !QFontDatabase::families().contains("DejaVu Sans Mono"))
      GTEST_SKIP() << "DejaVu fonts are not installed (fonts-dejavu-core): text cannot be measured the same everywhere";
  }
};

// ---------------------------------------------------------------- connect sheet

struct ConnectCase {
  const char* file;
  ClaudeCodeStatus status;
  const char* title;
  const char* defaultButton;
};

TEST_F(Sheets, ConnectSheetStatesAsDrawn) {
  const ConnectCase cases[] = {
      {"connect-not-installed.png", ClaudeCodeStatus::notInstalled(), "Connect Murla to your AI tool", "Get Claude Code"},
      {"connect-install.png", ClaudeCodeStatus::pluginMissing(), "Connect Murla to Claude Code", "Install plugin"},
      {"connect-success.png", ClaudeCodeStatus::pluginPresent(), "Murla is connected to Claude Code", "Done"},
      {"connect-error.png",
       ClaudeCodeStatus::unknown("`claude` not on PATH; install Claude Code or add it to PATH and try again."),
       "We hit a snag", "Copy commands"},
  };
  int lastHeight = 0;
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto* sheet = new ClaudeCodeConnectSheet(showcase(c.status));
    const QImage image = capture(sheet, c.file);
    ASSERT_EQ(image.width(), 540);
    EXPECT_EQ(image.height(), sheet->height());
    // A title bar that closes the window and nothing else.
    EXPECT_TRUE(sheet->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(sheet->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(sheet->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_GT(image.height(), 150);
    EXPECT_NE(image.height(), lastHeight) << "the window follows its content";
    lastHeight = image.height();
    QLabel* heading = findByText<QLabel>(sheet, QString::fromUtf8(c.title));
    ASSERT_NE(heading, nullptr);
    EXPECT_GE(heading->width(), heading->fontMetrics().horizontalAdvance(heading->text())) << "the title is on one line";
    // The dark panel behind everything, the glow in the top left corner
    // warmer than the bottom right one.
    EXPECT_TRUE(darkPanel(image.pixelColor(530, image.height() - 3)));
    const QColor corner = image.pixelColor(2, 2);
    EXPECT_GT(corner.red(), image.pixelColor(537, image.height() - 2).red());
    EXPECT_GE(corner.red(), corner.blue());
    // The brand mark and the default button carry the accent.
    EXPECT_GT(countPixels(image, QRect(28, 28, 28, 30), accentLike), 200);
    QAbstractButton* button = findByText(sheet, QString::fromUtf8(c.defaultButton));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(sheet->defaultButton(), button);
    const QRect b = area(button, sheet);
    EXPECT_GT(countPixels(image, b, accentLike), b.width() * b.height() / 3);
    sheet->close();
  }
  // The error view shows the reason in its log block (a code span's words
  // without its backticks) and the two commands.
  const std::pair<const char*, const char*> reasons[] = {
      {"boom", "boom"},
      {"`claude` not on PATH; install Claude Code or add it to PATH and try again.",
       "claude not on PATH; install Claude Code or add it to PATH and try again."},
  };
  for (const auto& [reason, text] : reasons) {
    SCOPED_TRACE(reason);
    auto* error = new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::unknown(reason)));
    error->show();
    const auto blocks = shown<TerminalBlock>(error);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->toPlainText(), text);
    auto* commands = error->findChild<QLabel*>("installCommands");
    ASSERT_NE(commands, nullptr);
    EXPECT_EQ(commands->text().toStdString(), ClaudeCodeConnectSheetModel::installCommandsText());
    error->close();
  }
}

TEST_F(Sheets, ConnectSheetOtherAgentsAndCommands) {
  auto* sheet = new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::notInstalled()));
  sheet->show();
  QStringList ids;
  for (QWidget* row : sheet->findChildren<QWidget*>())
    if (!row->objectName().isEmpty() && row->findChild<QLabel*>() && hasLabel(row, "tts on --source " + row->objectName()))
      ids << row->objectName();
  EXPECT_EQ(ids, QStringList({"codex", "gemini", "aider", "cline", "opencode", "pi"})) << "never Claude Code, in theme order";
  sheet->close();

  auto* install = new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::pluginMissing()));
  install->show();
  const int closedHeight = install->height();
  QAbstractButton* show = findByText(install, "Show me the commands");
  ASSERT_NE(show, nullptr);
  show->click();
  QApplication::processEvents();
  EXPECT_NE(findVisible<QLabel>(install, "installCommands"), nullptr);
  EXPECT_GT(install->height(), closedHeight) << "the commands block sits between the text and the buttons";
  capture(install, "connect-install-commands.png");
  QAbstractButton* hide = findByText(install, "Hide commands");
  ASSERT_NE(hide, nullptr);
  hide->click();
  QApplication::processEvents();
  EXPECT_EQ(findVisible<QLabel>(install, "installCommands"), nullptr);
  EXPECT_EQ(install->height(), closedHeight);
  install->close();
}

// `text` as laid out, spaces and word joiners between its characters
// allowed.
QRegularExpression laidOut(const QString& text) {
  QString pattern;
  for (const QChar c : text) {
    if (c == QLatin1Char(' ')) continue;
    if (!pattern.isEmpty()) pattern += QStringLiteral("[ \\x{00A0}\\x{2060}]*");
    pattern += QRegularExpression::escape(QString(c));
  }
  return QRegularExpression(pattern);
}

// Where the rich text `html` laid out `width` wide in `font` starts a line
// inside a run that `run` matches: the start of each such line, " | "
// between them; nothing when no run is found at all.
std::optional<std::string> linesStartingInside(const QString& html, const QFont& font, int width,
                                               const QRegularExpression& run) {
  QTextDocument document;
  document.setDefaultFont(font);
  document.setDocumentMargin(0);
  document.setHtml(html);
  document.setTextWidth(width);
  (void)document.size();  // laid out
  QStringList inside;
  bool found = false;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const QString text = block.text();
    for (auto matches = run.globalMatch(text); matches.hasNext();) {
      const auto match = matches.next();
      found = true;
      for (int line = 1; line < block.layout()->lineCount(); ++line) {
        const int start = block.layout()->lineAt(line).textStart();
        if (start > match.capturedStart() && start < match.capturedEnd()) inside << text.mid(start, 24);
      }
    }
  }
  if (!found) return std::nullopt;
  return inside.join(QStringLiteral(" | ")).toStdString();
}

// The Connect sheet's words never wrap a command within itself: `tts on
// --source <name>` stays on one line in the install view and the first one,
// at the sheet's own width and at any narrower one where it fits. It broke
// as "tts on --" / "source <name>".
TEST_F(Sheets, ConnectSheetNeverWrapsACommandWithinItself) {
  const QString command = QStringLiteral("tts on --source <name>");
  for (const ClaudeCodeStatus& status : {ClaudeCodeStatus::pluginMissing(), ClaudeCodeStatus::notInstalled()}) {
    auto* sheet = new ClaudeCodeConnectSheet(showcase(status));
    sheet->show();
    QApplication::processEvents();
    QLabel* words = nullptr;
    for (QLabel* label : sheet->findChildren<QLabel*>())
      if (label->isVisible() && label->textFormat() == Qt::RichText &&
          QString(label->text()).remove(QChar(0x2060)).contains("source"))
        words = label;
    ASSERT_NE(words, nullptr);
    SCOPED_TRACE(words->text().left(40).toStdString());
    const int own = words->contentsRect().width();
    EXPECT_EQ(linesStartingInside(words->text(), words->font(), own, laidOut(command)), "") << "at " << own;
    const int commandWidth = QFontMetrics(monoFont(13)).horizontalAdvance(command);
    for (int width = commandWidth + 2; width < own; ++width)
      EXPECT_EQ(linesStartingInside(words->text(), words->font(), width, laidOut(command)), "") << "at " << width;
    sheet->close();
  }
}

TEST_F(Sheets, ConnectSheetKeys) {
  // The error view: Return copies exactly the two commands.
  QGuiApplication::clipboard()->setText("something else");
  auto* error = new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::unknown("x")));
  error->show();
  press(error, Qt::Key_Return);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            "claude plugin marketplace add brindlecot/murla-plugin\nclaude plugin install tts@murla");
  QPointer<ClaudeCodeConnectSheet> errorWindow = error;
  // Escape is Skip: the step is recorded and the window goes.
  press(error, Qt::Key_Escape);
  EXPECT_TRUE(settle([&] { return errorWindow.isNull(); }, 5));
  EXPECT_EQ(sheetDefaults()->boolean(ClaudeCodeFirstRun::firstRunKey), true);
}

// The stand-in `claude` on the search path, in this test's scratch home.
struct StandinClaude {
  StandinClaude() {
    state = platform::homeDir() + "/.claude/standin-claude.json";
    std::filesystem::remove(state);
    std::filesystem::remove(state + ".hung");
  }
  ~StandinClaude() {
    ::unsetenv("CLAUDE_STANDIN_MODE");
    for (pid_t pid : hung()) ::kill(pid, SIGKILL);
  }
  void mode(const char* modes) { ::setenv("CLAUDE_STANDIN_MODE", modes, 1); }
  ConnectSheetSetup setup(std::chrono::milliseconds detectLimit = 20s) const {
    ConnectSheetSetup s;
    s.makeRunner = [] {
      return std::make_shared<SystemRunner>(std::string(MURLA_SOURCE_DIR) + "/companion/stand-ins:/usr/bin:/bin",
                                            platform::homeDir());
    };
    s.detectLimit = detectLimit;
    return withDefaults(std::move(s));
  }
  std::vector<pid_t> hung() const {
    std::vector<pid_t> pids;
    std::ifstream in(state + ".hung");
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
  }
  std::string state;
};

bool viewIs(ClaudeCodeConnectSheet* sheet, ClaudeCodeConnectSheetModel::View view) {
  return sheet->model().view() == view;
}

TEST_F(Sheets, ConnectSheetInstallsThePluginWithTheStandin) {
  using View = ClaudeCodeConnectSheetModel::View;
  StandinClaude claude;
  QPointer<ClaudeCodeConnectSheet> sheet = ClaudeCodeConnectSheet::presentNow(claude.setup());
  EXPECT_EQ(sheet->model().view(), View::loading);
  capture(sheet, "connect-loading.png");
  ASSERT_TRUE(settle([&] { return viewIs(sheet, View::install); }));
  // Return starts the installation.
  press(sheet, Qt::Key_Return);
  EXPECT_EQ(sheet->model().view(), View::installing);
  ASSERT_TRUE(settle([&] { return sheet->model().state().installFinished; }));
  EXPECT_FALSE(sheet->model().state().installError);
  ASSERT_NE(sheet->installLog(), nullptr);
  const QString log = sheet->installLog()->toPlainText();
  EXPECT_TRUE(log.startsWith("$ claude plugin marketplace add brindlecot/murla-plugin\nSuccessfully added marketplace: murla\n"
                             "$ claude plugin install tts@murla\n"))
      << log.toStdString();
  EXPECT_TRUE(log.endsWith("Successfully installed plugin: tts@murla"));
  EXPECT_TRUE(hasLabel(sheet, "Plugin installed"));
  EXPECT_TRUE(hasLabel(sheet, "Murla is connected to Claude Code."));
  const QImage done = capture(sheet, "connect-installed.png");
  EXPECT_GT(countPixels(done, area(findByText(sheet, "Done"), sheet), accentLike), 100);
  press(sheet, Qt::Key_Return);
  EXPECT_TRUE(settle([&] { return sheet.isNull(); }, 5)) << "Done closes the window";

  // Opened again, the check finds the plugin.
  QPointer<ClaudeCodeConnectSheet> again = ClaudeCodeConnectSheet::presentNow(claude.setup());
  ASSERT_TRUE(settle([&] { return viewIs(again, View::success); }));
  again->close();
}

TEST_F(Sheets, ConnectSheetShowsAFailedInstall) {
  using View = ClaudeCodeConnectSheetModel::View;
  StandinClaude claude;
  claude.mode("fail-install");
  QPointer<ClaudeCodeConnectSheet> sheet = ClaudeCodeConnectSheet::presentNow(claude.setup());
  ASSERT_TRUE(settle([&] { return viewIs(sheet, View::install); }));
  findByText(sheet, "Install plugin")->click();
  ASSERT_TRUE(settle([&] { return sheet->model().state().installFinished; }));
  EXPECT_EQ(sheet->model().state().installError,
            "`claude plugin install tts@murla` exited with code 1.\nPlugin \"tts\" not found in marketplace \"murla\"");
  EXPECT_TRUE(hasLabel(sheet, QString::fromUtf8("Installing Murla plugin\u2026")));
  const QImage image = capture(sheet, "connect-install-failed.png");
  QLabel* failed = findByText<QLabel>(sheet, "Install failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_GT(countPixels(image, area(failed, sheet), failureRed), 20);
  EXPECT_EQ(shown<Spinner>(sheet).size(), 0) << "no spinner once it ended";
  EXPECT_EQ(shown<SuccessBadge>(sheet).size(), 0);
  EXPECT_NE(findByText(sheet, "Done"), nullptr);
  sheet->close();
}

TEST_F(Sheets, AHungClaudeEndsTheCheckWithAMessage) {
  using View = ClaudeCodeConnectSheetModel::View;
  StandinClaude claude;
  claude.mode("hang-list");
  QPointer<ClaudeCodeConnectSheet> sheet = ClaudeCodeConnectSheet::presentNow(claude.setup(1500ms));
  ASSERT_TRUE(settle([&] { return viewIs(sheet, View::error); }));
  const auto message = sheet->model().state().status->message;
  EXPECT_EQ(message.rfind("`claude plugin list --json` did not answer within 2 s and was stopped.", 0), 0u) << message;
  for (pid_t pid : claude.hung()) EXPECT_TRUE(processEnds(pid, 10)) << "the hung claude was left running";
  capture(sheet, "connect-check-timed-out.png");
  sheet->close();
}

TEST_F(Sheets, CancelStopsTheInstallationItStartedAndChecksAgain) {
  using View = ClaudeCodeConnectSheetModel::View;
  StandinClaude claude;
  claude.mode("hang-install,grandchild");
  QPointer<ClaudeCodeConnectSheet> sheet = ClaudeCodeConnectSheet::presentNow(claude.setup());
  ASSERT_TRUE(settle([&] { return viewIs(sheet, View::install); }));
  findByText(sheet, "Install plugin")->click();
  ASSERT_TRUE(settle([&] { return claude.hung().size() == 2; })) << "the install step never started";
  capture(sheet, "connect-installing.png");
  EXPECT_EQ(shown<Spinner>(sheet).size(), 1);
  // A held Return (its repeats) does nothing while it installs.
  QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(sheet, &held);
  EXPECT_TRUE(sheet->model().state().installing) << "a held Return stopped the installation";
  // Return on the focused Cancel stops it. "Stopping…" is busy: it keeps the
  // keyboard focus (disabled, it lost it) and takes no second press.
  ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
  QAbstractButton* cancel = findByText(sheet, "Cancel");
  ASSERT_NE(cancel, nullptr);
  cancel->setFocus(Qt::TabFocusReason);
  // A window's activation is delivered later than asked for on a busy
  // machine; until it lands the key would go elsewhere.
  ASSERT_TRUE(settle([&] { return QApplication::focusWidget() == cancel; })) << "Cancel never took the focus";
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  EXPECT_TRUE(sheet->model().state().cancelling);
  QAbstractButton* stopping = findByText(sheet, "Stopping\u2026");
  ASSERT_NE(stopping, nullptr);
  EXPECT_EQ(QApplication::focusWidget(), stopping) << "the busy button lost the focus";
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  EXPECT_FALSE(sheet.isNull());
  for (pid_t pid : claude.hung()) EXPECT_TRUE(processEnds(pid, 10)) << "the installation's group was left running";
  // The marketplace was added, the plugin not: the check shows the install view.
  ASSERT_TRUE(settle([&] { return viewIs(sheet, View::install); }));
  EXPECT_FALSE(sheet.isNull()) << "Cancel keeps the sheet open on what is installed";
  sheet->close();

  // Closing the window stops an installation too.
  std::filesystem::remove(claude.state + ".hung");
  QPointer<ClaudeCodeConnectSheet> second = ClaudeCodeConnectSheet::presentNow(claude.setup());
  ASSERT_TRUE(settle([&] { return viewIs(second, View::install); }));
  findByText(second, "Install plugin")->click();
  ASSERT_TRUE(settle([&] { return claude.hung().size() == 2; }));
  const auto pids = claude.hung();
  second->close();
  for (pid_t pid : pids) EXPECT_TRUE(processEnds(pid, 10));
}

// ---------------------------------------------------------------- the keyboard

// Text the user can select and copy (a command).
bool selectableText(QWidget* w) {
  auto* label = qobject_cast<QLabel*>(w);
  return label && (label->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

// The control a sheet opens with: where a reader starts, its first control
// in reading order (text to select too), a link and a button that only
// cancels aside where there is anything else; none (the window holds the
// focus) where there is nothing.
QWidget* openingFocus(SheetWindow* sheet) {
  QWidget* first = nullptr;
  QWidget* firstAside = nullptr;
  for (QWidget* w : sheet->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractScrollArea*>(w) || !w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus))
      continue;
    const bool cancelOnly = w == sheet->cancelButton() && sheet->cancelButton() != sheet->defaultButton();
    QWidget*& best = cancelOnly || w->property("murlaLink").toBool() ? firstAside : first;
    if (!best || test_support::readsAfter(w, best, sheet)) best = w;
  }
  return first ? first : firstAside;
}

// Every sheet in each of its views, walked by the keyboard: it opens with
// its first control focused (a link, a Close or a Cancel only once the user
// Tabs to it), and each control Tab reaches (the buttons, the
// commands the user can select and copy, the key field) marks its focus at
// 3:1 or more against what it covers. The sheets' buttons drew no focus:
// eight Tabs on the Connect sheet changed no pixel; the commands took the
// focus only from a click, so Tab passed them by.
TEST_F(Sheets, EveryTabStopOfEverySheetShowsAFocusMark) {
  using P = GeminiKeyModel::Phase;
  using S = PairIPhoneModel::Status;
  struct Case {
    const char* name;
    std::function<SheetWindow*()> make;
    bool commands = false;  // shows commands to select and copy (others may too)
    int height = 0;         // lower than its content, or as it fits
  };
  const auto connect = [](ClaudeCodeStatus status) {
    return [status] { return new ClaudeCodeConnectSheet(showcase(status)); };
  };
  const auto pair = [](S status) { return [status] { return new PairIPhoneSheet(PairIPhoneModel::forShowcase(status)); }; };
  const Case cases[] = {
      {"connect-not-installed", connect(ClaudeCodeStatus::notInstalled()), true},
      {"connect-install", connect(ClaudeCodeStatus::pluginMissing())},
      {"connect-install-commands",
       [] {
         auto* sheet = new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::pluginMissing()));
         sheet->model().toggleCommands();
         return sheet;
       },
       true},
      {"connect-success", connect(ClaudeCodeStatus::pluginPresent())},
      {"connect-error", connect(ClaudeCodeStatus::unknown("`claude` not on PATH")), true},
      {"key-form", [] { return new GeminiKeySheet(GeminiKeyModel::forShowcase(P::loaded, std::nullopt, "", "AIza-typed")); }},
      {"key-form-with-key",
       [] { return new GeminiKeySheet(GeminiKeyModel::forShowcase(P::loaded, "AIza-kept", "", "AIza-kept")); }},
      {"key-error", [] { return new GeminiKeySheet(GeminiKeyModel::forShowcase(P::error, std::nullopt, "test")); }},
      {"pair-daemon-off", pair(S::daemonNotRunning)},
      {"pair-code", pair(S::showingCode)},
      {"pair-expired", pair(S::codeExpired)},
      {"pair-error", pair(S::error)},
      // As on a screen too low for it: the body scrolls, and is a Tab stop.
      {"connect-error-scrolling", connect(ClaudeCodeStatus::unknown("`claude` not on PATH")), true, 340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPointer<SheetWindow> sheet = c.make();
    sheet->present();
    if (c.height) sheet->setFixedHeight(c.height);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    auto* body = sheet->findChild<QScrollArea*>();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->verticalScrollBar()->maximum() > 0, c.height > 0) << "the body scrolls";
    QWidget* opening = openingFocus(sheet);
    EXPECT_EQ(QApplication::focusWidget(), opening ? opening : sheet.data())
        << "the sheet opens without its first control focused";
    const auto reached = test_support::expectFocusMarkAtEveryTabStop(sheet, captureDir() + "/" + c.name);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), body), c.height ? 1 : 0) << "the scrolling body as a Tab stop";
    int commands = 0;
    for (QLabel* text : sheet->findChildren<QLabel*>()) {
      if (!text->isVisible() || !selectableText(text)) continue;
      ++commands;
      EXPECT_EQ(std::count(reached.begin(), reached.end(), text), 1)
          << test_support::describeControl(text) << " is never reached by Tab";
    }
    if (c.commands) {
      EXPECT_GT(commands, 0) << "the commands are not shown";
    }
    sheet->close();
  }
}

// A click marks nothing on a sheet: not its buttons, which draw their own
// ring (filled or outlined), nor a command the click puts the focus in. The
// next Tab marks the control it reaches. Each of these clicks drew the mark.
TEST_F(Sheets, AClickDrawsNoFocusMarkAndTheNextTabDoes) {
  const auto first = [](auto found) -> QWidget* { return found.empty() ? nullptr : found.front(); };
  const struct {
    const char* name;
    std::function<QWidget*(SheetWindow*)> target;
  } cases[] = {
      {"a filled button", [&](SheetWindow* s) { return first(shown<BrandedButton>(s)); }},
      {"an outlined button", [&](SheetWindow* s) { return first(shown<GhostButton>(s)); }},
      {"a command",
       [](SheetWindow* s) -> QWidget* {
         for (QLabel* text : shown<QLabel>(s))
           if (selectableText(text)) return text;
         return nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QPointer<SheetWindow> sheet = new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::notInstalled()));
    sheet->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QWidget* target = c.target(sheet);
    ASSERT_NE(target, nullptr);
    sheet->findChild<QScrollArea*>()->ensureWidgetVisible(target);
    // A button let go off is not clicked; a command clicked in place selects nothing.
    if (qobject_cast<QAbstractButton*>(target))
      test_support::pressAndSlideOff(target, target->rect().center());
    else
      QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    test_support::expectNoMarkFromTheClickButFromTheNextKey(sheet, target);
    sheet->close();
  }
}

// A new view puts the focus on its button by itself: marked when a key
// brought the view, not when a click did. "Show me the commands" pressed
// with Return after a click on it; then clicked.
TEST_F(Sheets, TheFocusANewViewGivesIsMarkedOnlyAfterAKey) {
  QPointer<ClaudeCodeConnectSheet> sheet =
      new ClaudeCodeConnectSheet(ClaudeCodeConnectSheetModel::forShowcase(ClaudeCodeStatus::pluginMissing(), withDefaults()));
  sheet->present();
  ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
  for (const bool byKey : {true, false}) {
    SCOPED_TRACE(byKey ? "Return" : "a click");
    auto* show = findByText(sheet, "Show me the commands");
    ASSERT_NE(show, nullptr);
    if (byKey) {
      test_support::pressAndSlideOff(show, show->rect().center());
      ASSERT_EQ(QApplication::focusWidget(), show);
      QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
    } else {
      QTest::mouseClick(show, Qt::LeftButton, {}, show->rect().center());
    }
    QAbstractButton* hide = findByText(sheet, "Hide commands");
    ASSERT_NE(hide, nullptr) << "the commands were not shown";
    ASSERT_EQ(QApplication::focusWidget(), hide);
    const auto mark = test_support::countFocusMark(sheet, hide, byKey ? Qt::TabFocusReason : Qt::MouseFocusReason);
    if (byKey)
      EXPECT_GE(mark.marked, mark.outline) << "the new view's button is not marked";
    else
      EXPECT_EQ(mark.marked, 0) << "the new view's button is marked after a click";
    hide->click();  // back to the first view
    ASSERT_FALSE(sheet->model().state().showCommands);
  }
  sheet->close();
}

// A `claude` whose every step fails at once.
struct FailingClaude : ClaudeCodeRunner {
  Result<CliOutput> run(const std::vector<std::string>&, const CliLimits&) override { return CliOutput{1, "", "no"}; }
};

// Return presses the button that has the focus; the default button only
// where no button has it. On the Connect sheet's install view, Return with
// "Skip for now" focused installed the plugin.
TEST_F(Sheets, ReturnPressesTheFocusedButton) {
  const struct {
    const char* focused;  // none: the commands text, shown
    bool installs, commandsShown, closes;
  } cases[] = {
      {"Skip for now", false, false, true},
      {"Show me the commands", false, true, false},
      {nullptr, true, true, false},  // no button focused: the default button
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focused ? c.focused : "the commands text");
    ConnectSheetSetup setup = withDefaults();
    setup.makeRunner = [] { return std::make_shared<FailingClaude>(); };
    QPointer<ClaudeCodeConnectSheet> sheet =
        new ClaudeCodeConnectSheet(ClaudeCodeConnectSheetModel::forShowcase(ClaudeCodeStatus::pluginMissing(), setup));
    // Closed however the case ends, so that no sheet stays up for the next.
    const struct Closing {
      QPointer<ClaudeCodeConnectSheet>& sheet;
      ~Closing() {
        if (!sheet.isNull()) sheet->close();
      }
    } closing{sheet};
    if (!c.focused) sheet->model().toggleCommands();
    sheet->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QWidget* target = c.focused ? static_cast<QWidget*>(findByText(sheet, c.focused)) : findVisible<QLabel>(sheet, "installCommands");
    ASSERT_NE(target, nullptr);
    target->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), target);
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
    const auto started = [&] {
      return !sheet.isNull() && (sheet->model().state().installing || sheet->model().state().installFinished);
    };
    EXPECT_EQ(started(), c.installs);
    EXPECT_EQ(!sheet.isNull() && sheet->model().state().showCommands, c.commandsShown);
    EXPECT_EQ(settle([&] { return sheet.isNull(); }, c.closes ? 5 : 0.2), c.closes);
    if (c.focused && c.commandsShown) {
      // The toggle keeps the focus in the new view: Return shows, then hides.
      ASSERT_FALSE(sheet.isNull()) << "Return closed the sheet";
      QWidget* hide = findByText(sheet, "Hide commands");
      ASSERT_NE(hide, nullptr) << "Return did not show the commands";
      EXPECT_EQ(QApplication::focusWidget(), hide);
      QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
      ASSERT_FALSE(sheet.isNull()) << "Return closed the sheet";
      EXPECT_FALSE(sheet->model().state().showCommands);
      EXPECT_FALSE(started());
    }
  }
}

// ---------------------------------------------------------------- pairing sheet

TEST_F(Sheets, PairSheetStatesAsDrawn) {
  using S = PairIPhoneModel::Status;
  struct Case {
    const char* file;
    S status;
    const char* text;
  };
  const Case cases[] = {
      {"pair-code.png", S::showingCode, "Pair with iPhone"},
      {"pair-expired.png", S::codeExpired, "Code expired"},
      {"pair-paired.png", S::paired, "Paired with Jamie's iPhone"},
      {"pair-daemon-off.png", S::daemonNotRunning, "The Murla daemon isn\u2019t running"},
      {"pair-starting-daemon.png", S::startingDaemon, "Starting daemon\u2026"},
      {"pair-error.png", S::error, "test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto* sheet = new PairIPhoneSheet(PairIPhoneModel::forShowcase(c.status));
    const QImage image = capture(sheet, c.file);
    ASSERT_EQ(image.width(), 540);
    EXPECT_TRUE(hasLabel(sheet, QString::fromUtf8(c.text)));
    EXPECT_TRUE(darkPanel(image.pixelColor(530, image.height() - 3)));
    if (c.status == S::showingCode) {
      auto* code = findVisible<QWidget>(sheet, "pairCode") ? dynamic_cast<GradientText*>(findVisible<QWidget>(sheet, "pairCode")) : nullptr;
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(code->text(), QString::fromUtf8("428\u2009193"));
      const QRect box = area(code->parentWidget(), sheet);
      EXPECT_GE(box.width(), 480) << "the code box spans the sheet";
      EXPECT_GT(countPixels(image, area(code, sheet), accentLike), 300) << "the digits in the accent gradient";
      EXPECT_TRUE(darkPanel(image.pixelColor(box.left() + 6, box.center().y())));
      EXPECT_EQ(sheet->findChild<QLabel*>("countdown")->text(), "Expires in 4:12");
    }
    if (c.status == S::paired) {
      ASSERT_EQ(shown<CheckCircle>(sheet).size(), 1u);
      CheckCircle* check = shown<CheckCircle>(sheet).front();
      EXPECT_GT(countPixels(image, area(check, sheet), successGreen), 100);
      QLabel* title = findByText<QLabel>(sheet, QString::fromUtf8(c.text));
      EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(title->text())) << "the title is on one line";
    }
    if (c.status == S::error) {
      EXPECT_GT(countPixels(image, area(findByText<QLabel>(sheet, "test"), sheet), failureRed), 5);
    }
    sheet->close();
  }
}

TEST_F(Sheets, PairingEndToEndWithTheCompanionToolAndAPhone) {
  using S = PairIPhoneModel::Status;
  const std::string node = "/usr/bin/node";
  if (::access(node.c_str(), X_OK) != 0) GTEST_SKIP() << "node is not installed";
  const std::string ctl = std::string(MURLA_SOURCE_DIR) + "/companion/scripts/ctl.js";
  const BridgePairing& pairing = BridgePairing::shared();
  ASSERT_EQ(pairing.ttsDir(), platform::homeDir() + "/.claude/tts");
  struct StopDaemon {
    std::string node, ctl;
    ~StopDaemon() {
      platform::ChildOptions stop;
      stop.program = node;
      stop.args = {ctl, "stop-daemon"};
      platform::RunOptions bounded;
      bounded.timeout = 10s;
      platform::runChild(stop, bounded);
    }
  } stopAtEnd{node, ctl};

  PairIPhoneSetup setup;
  setup.resolveCtl = [&] { return std::optional<CtlInvocation::Resolved>(CtlInvocation::Resolved{node, ctl}); };
  setup.closeDelay = 200ms;
  QPointer<PairIPhoneSheet> sheet = PairIPhoneSheet::presentNow(setup);
  ASSERT_EQ(sheet->model().state().status, S::daemonNotRunning);
  // Return presses "Start daemon": the companion tool starts the daemon.
  press(sheet, Qt::Key_Return);
  ASSERT_TRUE(settle([&] { return sheet->model().state().status != S::startingDaemon; }));
  ASSERT_EQ(sheet->model().state().status, S::showingCode) << sheet->model().state().errorMessage;
  const std::string code = *sheet->model().state().code;
  EXPECT_EQ(test_support::readFile(pairing.activeCodePath()).find("\"code\":\"" + code + "\""), 1u);
  capture(sheet, "pair-live-code.png");

  platform::ChildOptions phone;
  phone.program = node;
  phone.args = {std::string(MURLA_SOURCE_DIR) + "/tests/e2e/phone_standin.js", pairing.ttsDir(), code, "Test iPhone"};
  platform::RunOptions bounded;
  bounded.timeout = 10s;
  const platform::ChildResult paired = platform::runChild(phone, bounded);
  ASSERT_EQ(paired.exit.code, 0) << paired.output;
  // The sheet's own ticks notice the new device, then the window closes.
  ASSERT_TRUE(settle([&] { return sheet.isNull() || sheet->model().state().status == S::paired; }));
  ASSERT_FALSE(sheet.isNull());
  EXPECT_EQ(sheet->model().state().pairedDeviceLabel, "Test iPhone");
  EXPECT_TRUE(hasLabel(sheet, "Paired with Test iPhone"));
  EXPECT_TRUE(settle([&] { return sheet.isNull(); }, 10));
}

// ---------------------------------------------------------------- key sheet

TEST_F(Sheets, KeySheetMasksTheKeyOnScreen) {
  using P = GeminiKeyModel::Phase;
  // Two keys of one length draw the same pixels: nothing of either is readable.
  auto render = [](const std::string& key, const char* file) {
    auto* sheet = new GeminiKeySheet(GeminiKeyModel::forShowcase(P::loaded, key, "", key));
    const QImage image = capture(sheet, file);
    QLineEdit* field = sheet->keyField();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->text().toStdString(), key);
    EXPECT_EQ(field->displayText().toStdString().find(key.substr(0, 4)), std::string::npos);
    const QImage shown = image.copy(area(field, sheet));
    const QRect box = area(field, sheet);
    EXPECT_TRUE(darkPanel(image.pixelColor(box.right() - 12, box.center().y()))) << "the field sits dark on the sheet";
    EXPECT_NE(findByText(sheet, "Remove key"), nullptr);
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    sheet->close();
    return shown;
  };
  const QImage first = render("AIzaSyA-first-secret-0001", "key-loaded-a.png");
  const QImage second = render("QQQQ-entirely-other-9999x", "key-loaded-b.png");
  EXPECT_EQ(first, second) << "the key can be read off the screen";

  auto* empty = new GeminiKeySheet(GeminiKeyModel::forShowcase(P::loaded, std::nullopt, "", ""));
  empty->show();
  EXPECT_EQ(findByText(empty, "Remove key"), nullptr);
  EXPECT_FALSE(empty->saveButton()->isEnabled()) << "nothing typed";
  empty->close();
  for (auto [phase, file, text] : {std::tuple{P::saved, "key-saved.png", "Key saved to keyring"},
                                   std::tuple{P::saving, "key-saving.png", "Saving to keyring\u2026"},
                                   std::tuple{P::error, "key-error.png", "test"}}) {
    auto* sheet = new GeminiKeySheet(GeminiKeyModel::forShowcase(phase, std::nullopt, "test"));
    capture(sheet, file);
    EXPECT_TRUE(hasLabel(sheet, QString::fromUtf8(text))) << file;
    sheet->close();
  }
}

// The key field's hint ("Paste your key here") reads as text, 4.5:1 or more
// against the field under it: with a keyring, and without one, where the
// field is disabled and its hint was 1.97:1.
TEST_F(Sheets, TheKeyFieldsHintIsReadable) {
  ASSERT_TRUE(platform::SecretStore::unavailableReason().has_value()) << "this group runs without a session bus";
  for (const bool keyring : {true, false}) {
    SCOPED_TRACE(keyring ? "with a keyring" : "without a keyring");
    QPointer<GeminiKeySheet> sheet =
        keyring ? new GeminiKeySheet(GeminiKeyModel::forShowcase(GeminiKeyModel::Phase::loaded, "AIza-kept", "", ""))
                : GeminiKeySheet::presentNow();
    if (keyring) sheet->present();
    ASSERT_TRUE(settle([&] { return !sheet->model().state().loading; }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QLineEdit* field = sheet->keyField();
    ASSERT_TRUE(field->text().isEmpty());
    EXPECT_EQ(field->isEnabled(), keyring);
    // Unfocused (a caret would stand among the glyphs).
    findByText(sheet, "Cancel")->setFocus(Qt::TabFocusReason);
    const QImage image = capture(sheet, keyring ? "key-hint.png" : "key-hint-no-keyring.png");
    // Inside the outline: the field's own fill at its right end, the hint
    // from its left.
    const QRect inside = area(field, sheet).adjusted(4, 4, -4, -4);
    const QColor fill = image.pixelColor(inside.right() - 2, inside.center().y());
    double best = 1;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x < inside.left() + inside.width() / 2; ++x)
        best = std::max(best, test_support::contrast(image.pixelColor(x, y), fill));
    EXPECT_GE(best, 4.5) << "the hint's strongest pixel against the field";
    EXPECT_LT(best, test_support::contrast(QColor(235, 235, 235), fill)) << "the hint reads as typed text";
    sheet->close();
  }
}

TEST_F(Sheets, KeySheetWithoutASecretServiceStoresNothing) {
  ASSERT_TRUE(platform::SecretStore::unavailableReason().has_value()) << "this group runs without a session bus";
  QPointer<GeminiKeySheet> sheet = GeminiKeySheet::presentNow();
  ASSERT_TRUE(settle([&] { return !sheet->model().state().loading; }));
  EXPECT_TRUE(sheet->model().state().storeUnavailable);
  EXPECT_FALSE(sheet->keyField()->isEnabled());
  sheet->model().setInput("AIza-typed-anyway");
  press(sheet, Qt::Key_Return);
  platform::runMainLoopFor(0.1);
  EXPECT_EQ(sheet->model().state().phase, GeminiKeyModel::Phase::loaded) << "nothing was saved";
  const QImage image = capture(sheet, "key-no-secret-service.png");
  EXPECT_GT(countPixels(image, image.rect(), failureRed), 50) << "the sheet says why";
  sheet->close();
}

// Under tests/with-keyring.sh: a throwaway gnome-keyring.
TEST_F(Sheets, KeyringSavesLoadsAndRemovesTheKey) {
  ASSERT_EQ(platform::SecretStore::unavailableReason(), std::nullopt) << "run under tests/with-keyring.sh";
  const std::string secret = "AIzaSyB-test-key-for-the-sheet-42";
  BridgeKeychain::remove();
  QPointer<GeminiKeySheet> sheet = GeminiKeySheet::presentNow({nullptr, 100ms, 100ms});
  ASSERT_TRUE(settle([&] { return !sheet->model().state().loading; }));
  EXPECT_FALSE(sheet->model().state().storeUnavailable);
  QTest::keyClicks(sheet->keyField(), QString::fromStdString("  " + secret + " "));
  EXPECT_EQ(sheet->model().state().input, "  " + secret + " ");
  // Return in the field saves through the default button.
  QTest::keyClick(sheet->keyField(), Qt::Key_Return);
  ASSERT_TRUE(settle([&] { return sheet.isNull(); }, 10)) << "the sheet closes after saving";
  EXPECT_EQ(BridgeKeychain::read(), secret);

  const auto& sink = Log::shared()->fileSink();
  ASSERT_TRUE(sink);
  sink->flush();
  const std::string log = test_support::readFile(sink->filePath());
  EXPECT_NE(log.find("key saved"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos) << "the key reached the log";
  EXPECT_EQ(log.find("AIzaSyB"), std::string::npos);

  QPointer<GeminiKeySheet> again = GeminiKeySheet::presentNow({nullptr, 100ms, 100ms});
  ASSERT_TRUE(settle([&] { return again->model().state().currentKey.has_value(); }));
  EXPECT_EQ(again->keyField()->text().toStdString(), secret);
  QAbstractButton* remove = findByText(again, "Remove key");
  ASSERT_NE(remove, nullptr);
  remove->click();
  ASSERT_TRUE(settle([&] { return again.isNull(); }, 10));
  EXPECT_EQ(BridgeKeychain::read(), std::nullopt);
}

// ---------------------------------------------------------------- terminal card

TEST_F(Sheets, TerminalSkillCardCopiesAndResets) {
  auto* window = new TerminalSkillWindow;
  const QImage image = capture(window, "terminal-skill.png");
  EXPECT_EQ(image.width(), 540);
  for (const auto& row : TerminalSkillCard::usageRows())
    EXPECT_NE(window->findChild<QWidget*>(QString::fromStdString(row.command)), nullptr) << row.command;
  CommandBlock* block = window->card()->installBlock();
  QAbstractButton* copy = block->copyButton();
  EXPECT_GT(countPixels(image, area(copy, window), [](QColor c) { return c.lightness() > 150; }), 20)
      << "the Copy title can be read on the dark sheet";
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), TerminalSkillCard::installCommands());
  EXPECT_EQ(copy->text(), "Copied");
  // A later press starts the 1.5 s again.
  ASSERT_TRUE(settle([&] { return block->resetTimer()->remainingTime() < 900; }, 5));
  const int before = block->resetTimer()->remainingTime();
  copy->click();
  EXPECT_GT(block->resetTimer()->remainingTime(), before);
  EXPECT_EQ(copy->text(), "Copied");
  EXPECT_TRUE(settle([&] { return copy->text() == "Copy"; }, 5));
  window->close();
}

// In the installing view, a view with no control but Cancel, Cancel has
// the focus from the start, as the other views give theirs to their first
// button: Tab stays on it, Return stops the installation. The Return that
// started it, held, does not (its repeats press nothing). The view had no
// focused control until Tab.
TEST_F(Sheets, TheInstallingViewGivesCancelTheFocus) {
  using View = ClaudeCodeConnectSheetModel::View;
  StandinClaude claude;
  claude.mode("hang-install");
  QPointer<ClaudeCodeConnectSheet> sheet = ClaudeCodeConnectSheet::presentNow(claude.setup());
  const struct Closing {
    QPointer<ClaudeCodeConnectSheet>& sheet;
    ~Closing() {
      if (!sheet.isNull()) sheet->close();
    }
  } closing{sheet};
  ASSERT_TRUE(settle([&] { return viewIs(sheet, View::install); }));
  ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
  ASSERT_EQ(QApplication::focusWidget(), findByText(sheet, "Install plugin"));
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  ASSERT_EQ(sheet->model().view(), View::installing);
  QAbstractButton* cancel = findByText(sheet, "Cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(QApplication::focusWidget(), cancel) << "the installing view has no focused control";
  QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(cancel, &held);
  EXPECT_FALSE(sheet->model().state().cancelling) << "a held Return stopped the installation";
  EXPECT_EQ(sheet->model().view(), View::installing) << "a held Return stopped the installation";
  EXPECT_EQ(test_support::pressTab(), cancel) << "Tab left the only control";
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  // A stopped installation may end at once and the sheet check again: the
  // stop shows as either.
  EXPECT_TRUE(settle([&] { return sheet->model().state().cancelling || sheet->model().view() != View::installing; }))
      << "Return on Cancel did not stop the installation";
}

// Tab through each view of the Connect sheet follows the order a reader
// sees, from the control the view opens with: the commands (the agents'
// commands) shown above the buttons come before them, the buttons left to
// right. The sheet opened on its first button and visited the buttons
// before the commands shown above them.
TEST_F(Sheets, ConnectSheetTabFollowsTheReadingOrder) {
  const struct {
    const char* view;
    std::function<ClaudeCodeConnectSheet*()> make;
  } cases[] = {
      {"not installed", [] { return new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::notInstalled())); }},
      {"install, commands shown",
       [] {
         auto* sheet = new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::pluginMissing()));
         sheet->model().toggleCommands();
         return sheet;
       }},
      {"error", [] { return new ClaudeCodeConnectSheet(showcase(ClaudeCodeStatus::unknown("`claude` not on PATH"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    QPointer<ClaudeCodeConnectSheet> sheet = c.make();
    sheet->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QWidget* body = sheet->findChild<QScrollArea*>()->widget();
    // From the control the view opens with, one round.
    QWidget* opening = QApplication::focusWidget();
    const auto stops = test_support::tabRound(opening);
    ASSERT_GE(stops.size(), 3u);
    EXPECT_EQ(stops.front(), opening);
    EXPECT_EQ(test_support::stepsAgainstReading(stops, body), "");
    sheet->close();
  }
}

// The key sheet's link to the provider's page and the terminal skill
// card's "Docs" are Tab stops: Return or Space opens the page, as a click
// does; the key sheet still opens with its field focused. Only a click
// reached them.
TEST_F(Sheets, TheSheetsLinksOpenByTheKeyboard) {
  test_support::UrlCatcher browser;
  const struct {
    const char* name;
    std::function<SheetWindow*()> make;
    const char* link;
    std::string page;
  } cases[] = {
      {"key sheet",
       [] { return new GeminiKeySheet(GeminiKeyModel::forShowcase(GeminiKeyModel::Phase::loaded, std::nullopt, "", "AIza-typed")); },
       "keyPageLink", GeminiKeyModel::kApiKeyPage},
      {"terminal skill", [] { return new TerminalSkillWindow; }, "docs", TerminalSkillCard::docsURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    browser.opened.clear();
    QPointer<SheetWindow> sheet = c.make();
    sheet->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QWidget* opening = QApplication::focusWidget();
    QWidget* link = sheet->findChild<QWidget*>(c.link);
    ASSERT_NE(link, nullptr);
    EXPECT_NE(opening, link) << "the sheet opens on its link";
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
      ASSERT_EQ(test_support::tabUntil([&](QWidget* at) { return at == link; }, 20), link) << "Tab never reaches the link";
      QTest::keyClick(static_cast<QWidget*>(nullptr), key);
    }
    EXPECT_EQ(browser.opened, QStringList({QString::fromStdString(c.page), QString::fromStdString(c.page)}));
    EXPECT_FALSE(sheet.isNull()) << "a key on the link pressed a button";
    if (auto* key = dynamic_cast<GeminiKeySheet*>(sheet.data())) {
      EXPECT_EQ(key->model().state().phase, GeminiKeyModel::Phase::loaded);
    }
    if (!sheet.isNull()) sheet->close();
  }
}

}  // namespace
