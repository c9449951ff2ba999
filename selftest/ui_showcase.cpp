// The interface showcase: the capture table, the run that walks it, and the
// capture itself.
#include "selftest/ui_showcase.h"

#include "app/composition/composition_root.h"
#include "app/coordinator/state_file.h"
#include "captions/caption_panel_view.h"
#include "captions/caption_window.h"
#include "core/state_store.h"
#include "core/activation_policy.h"
#include "core/ids.h"
#include "dictation/dictation_overlay.h"
#include "dictation/model/dictation_pill.h"
#include "dictation/model/setup_facts.h"
#include "integrations/connect_sheet.h"
#include "integrations/gemini_key_sheet.h"
#include "integrations/model/gemini_key_model.h"
#include "integrations/model/terminal_skill_card.h"
#include "integrations/pair_iphone_sheet.h"
#include "menubar/about_box.h"
#include "narration/text/lexicon.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"
#include "playback/fft_bands.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"
#include "ports/settings.h"
#include "settings/model/settings_policy.h"
#include "settings/model/voice_preview.h"
#include "settings/settings_window.h"
#include "settings/welcome_window.h"
#include "transcripts/harness_theme.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unistd.h>

namespace murla::selftest {

namespace {

constexpr std::string_view kLong =
    "Root cause: nothing narrated because the daemon was never running and the installed app can't start it. "
    "A second cause hid behind it: the hook wrote its events to the stale socket path. "
    "Both are fixed now, and the live path works end to end once again.";
static_assert(kLong.size() == 252, "three sentences that wrap over several lines of the long panel");

// Stands for a stored key in the "saved" capture: no credential, shown masked.
constexpr const char* kPlaceholderKey = "not-a-real-api-key";
static_assert(std::string_view(kPlaceholderKey).size() == 18);

// Text is measured with the same family on every machine.
const QString kFont = QStringLiteral("DejaVu Sans");
const QString kMonoFont = QStringLiteral("DejaVu Sans Mono");

void writeLine(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// The key sheet's store in the showcase: holds nothing, so neither capture
// can show a key from the desktop's keyring, and keeps nothing it is given.
class NoStoredKey final : public integrations::GeminiKeyStore {
 public:
  std::optional<std::string> unavailableReason() override { return std::nullopt; }
  std::optional<std::string> read() override { return std::nullopt; }
  Status write(const std::string&) override { return Status(); }
  void remove() override {}
};

}  // namespace

struct ShowcaseStage {
  // This run's defaults store, the one every window of the stage is handed.
  std::shared_ptr<ports::DefaultsStore> defaults = app::makeDefaultsStore();
  std::unique_ptr<CaptionWindow> caption;
  std::shared_ptr<integrations::GeminiKeyStore> keyStore = std::make_shared<NoStoredKey>();
  // Made by the first pill capture, at the bottom-left corner.
  std::unique_ptr<dictation::DictationOverlay> overlay;
  // Made by the first settings capture, shown on each pane in turn.
  std::unique_ptr<settings::SettingsWindowController> settings;
};

namespace {

// ------------------------------------------------------------ caption rows

// Moves the caption panel to a frame of `width` x `height` whose origin lies
// (dx, dy) from the middle of the main screen's visible area (y up). Without
// a screen the panel keeps the frame it chose itself.
void placeCaption(ShowcaseStage& stage, double dx, double dy, double width, double height) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const CaptionRect visible = CaptionWindow::visibleFrame(screen);
  const double midX = visible.x + visible.width / 2;
  const double midY = visible.y + visible.height / 2;
  stage.caption->window()->setGeometry(CaptionWindow::toToolkit(CaptionRect{midX + dx, midY + dy, width, height}));
}

void firstCaptionState(ShowcaseStage& stage, const HarnessTheme& theme) {
  CaptionWindow& c = *stage.caption;
  c.setText(kShowcaseCaption);
  c.setCounter("2/4");
  c.updateProgress(0.58);
  c.viewModel().setTheme(theme);
  placeCaption(stage, -410, -100, 820, 280);
}

QWidget* captionFirst(ShowcaseStage& stage) {
  firstCaptionState(stage, HarnessTheme::claude());
  return stage.caption->window();
}

QWidget* captionLong(ShowcaseStage& stage) {
  CaptionWindow& c = *stage.caption;
  c.setText(kLong);
  c.setCounter("8/19");
  c.updateProgress(0.42);
  placeCaption(stage, -380, -115, 760, 230);
  return c.window();
}

std::function<QWidget*(ShowcaseStage&)> captionThemed(const HarnessTheme& theme) {
  return [theme](ShowcaseStage& stage) {
    firstCaptionState(stage, theme);
    return stage.caption->window();
  };
}

// ------------------------------------------------------------ pill rows

// The pill in `state`, centred across the main screen, 200 points below its
// middle (measured to the pill's bottom edge).
std::function<QWidget*(ShowcaseStage&)> pill(ports::DictationState state) {
  return [state](ShowcaseStage& stage) {
    if (!stage.overlay) {
      ports::DefaultsStore& store = *stage.defaults;
      store.setString(ports::kOverlayPositionKey, "bottomLeft");
      stage.overlay = std::make_unique<dictation::DictationOverlay>(store);
    }
    dictation::DictationOverlay& overlay = *stage.overlay;
    overlay.update(state);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QPoint middle = screen->availableGeometry().center();
      overlay.move(middle.x() - dictation::OverlayGeometry::kWidth / 2,
                   middle.y() + 200 - dictation::OverlayGeometry::kHeight);
    }
    return &overlay;
  };
}

// ------------------------------------------------------------ sheet rows

// A sheet in a window of its own, centred on the main screen, shown without
// taking the focus from whatever the user is doing.
QWidget* showSheet(integrations::SheetWindow* sheet) {
  sheet->setAttribute(Qt::WA_ShowWithoutActivating);
  sheet->fit();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    sheet->move(screen->availableGeometry().center() - QPoint(sheet->width() / 2, sheet->height() / 2));
  sheet->show();
  return sheet;
}

integrations::ConnectSheetSetup connectSetup(ShowcaseStage& stage) {
  integrations::ConnectSheetSetup setup;
  setup.defaults = stage.defaults;
  return setup;
}

std::function<QWidget*(ShowcaseStage&)> connectSheet(integrations::ClaudeCodeStatus status) {
  return [status](ShowcaseStage& stage) {
    using integrations::ClaudeCodeConnectSheetModel;
    return showSheet(new integrations::ClaudeCodeConnectSheet(
        ClaudeCodeConnectSheetModel::forShowcase(status, connectSetup(stage))));
  };
}

std::function<QWidget*(ShowcaseStage&)> pairSheet(integrations::PairIPhoneModel::Status status) {
  return [status](ShowcaseStage&) {
    using integrations::PairIPhoneModel;
    return showSheet(new integrations::PairIPhoneSheet(PairIPhoneModel::forShowcase(status)));
  };
}

std::function<QWidget*(ShowcaseStage&)> keySheet(std::optional<std::string> storedKey) {
  return [storedKey](ShowcaseStage& stage) {
    using integrations::GeminiKeyModel;
    integrations::GeminiKeySetup setup;
    setup.store = stage.keyStore;
    auto model = GeminiKeyModel::forShowcase(GeminiKeyModel::Phase::loaded, storedKey, {}, storedKey.value_or(""),
                                             std::move(setup));
    return showSheet(new integrations::GeminiKeySheet(std::move(model)));
  };
}

// The Connect Claude Code sheet opened as the user opens it (it takes the
// focus), while the caption window stands across its lower half.
QWidget* connectOverCaptions(ShowcaseStage& stage) {
  using integrations::ClaudeCodeConnectSheetModel;
  firstCaptionState(stage, HarnessTheme::claude());
  auto* sheet = new integrations::ClaudeCodeConnectSheet(
      ClaudeCodeConnectSheetModel::forShowcase(integrations::ClaudeCodeStatus::pluginMissing(), connectSetup(stage)));
  sheet->present();
  return sheet;
}

// ------------------------------------------------------------ about row

QWidget* aboutBox(ShowcaseStage&) {
  menubar::showAboutPanel();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == QStringLiteral("About Murla")) return w;
  return nullptr;
}

// ------------------------------------------------------------ settings rows

// One shared preview controller (its default cache) and actions that do
// nothing: start at login off, automatic updates on.
settings::PaneContext settingsContext(ports::DefaultsStore& store) {
  settings::PaneContext context;
  context.store = &store;
  context.preview =
      std::make_shared<settings::VoicePreviewController>(settings::VoicePreviewController::makeSynthesisQueue());
  context.lexiconDir = Lexicon::defaultDirectory();
  context.state = std::make_shared<app::StateFile>(app::makeStateStore());
  ports::SettingsActions& a = context.actions;
  a.connectClaudeCode = [] {};
  a.pairIPhone = [] {};
  a.unpairDevice = [](const std::string&) {};
  a.openHotkeyPicker = [](ports::HotkeyTarget) {};
  a.dictationDownloadModel = [] {};
  a.dictationTestMic = [] {};
  a.toggleStartAtLogin = [] {};
  a.isStartAtLoginEnabled = [] { return false; };
  a.checkForUpdates = [] {};
  a.openLogFolder = [] {};
  context.showWelcome = [] {};
  context.terminalSkill = integrations::TerminalSkillCard::content();
  context.dictationSetup = std::make_shared<dictation::StoredKeySetupFacts>(*context.store);
  return context;
}

std::function<QWidget*(ShowcaseStage&)> settingsPane(ports::SettingsPane pane) {
  return [pane](ShowcaseStage& stage) {
    if (!stage.settings)
      stage.settings = std::make_unique<settings::SettingsWindowController>(settingsContext(*stage.defaults));
    stage.settings->showSettings(pane);
    QWidget* window = stage.settings->window();
    window->resize(settings::SettingsWindowPolicy::defaultWidth, settings::SettingsWindowPolicy::defaultHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen())
      window->move(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
    return window;
  };
}

// The Dictation pane scrolled to its setup list.
QWidget* dictationSetup(ShowcaseStage& stage) {
  QWidget* window = settingsPane(ports::SettingsPane::dictation)(stage);
  for (QScrollArea* scroll : window->findChildren<QScrollArea*>())
    if (scroll->isVisible()) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  return window;
}

// ------------------------------------------------------------ welcome row

QWidget* welcome(ShowcaseStage& stage) {
  settings::WelcomeContext context;
  context.store = stage.defaults.get();
  context.dictationSetup = std::make_shared<dictation::StoredKeySetupFacts>(*context.store);
  settings::WelcomeWindow::configure(std::make_shared<app::StateFile>(app::makeStateStore()), context);
  settings::WelcomeWindow::presentNow();
  QWidget* window = settings::WelcomeWindow::window();
  if (window && QGuiApplication::primaryScreen())
    window->move(QGuiApplication::primaryScreen()->availableGeometry().center() - QPoint(260, 320));
  return window;
}

std::vector<ShowcaseCapture> makeCaptures() {
  using integrations::ClaudeCodeStatus;
  using Pair = integrations::PairIPhoneModel::Status;
  const QSize firstFrame(820, 280);
  const QSize sheet(integrations::SheetWindow::kWidth, 0);
  std::vector<ShowcaseCapture> rows;
  // The caption window: first drawn 0.8 s after it was set up.
  rows.push_back({"caption-window.png", firstFrame, CaptureLook::captionPanel, 0.0, captionFirst});
  rows.push_back({"caption-window-long.png", QSize(760, 230), CaptureLook::captionPanel, 0.35, captionLong});
  for (const HarnessTheme& theme : HarnessTheme::all())
    rows.push_back({"caption-window-" + theme.id + ".png", firstFrame, CaptureLook::captionPanel, 0.1,
                    captionThemed(theme)});
  // The dictation pill while it listens and while it transcribes.
  const QSize pillSize(dictation::OverlayGeometry::kWidth, dictation::OverlayGeometry::kHeight);
  rows.push_back({"dictation-pill-recording.png", pillSize, CaptureLook::pill, 0.3,
                  pill(ports::DictationState::recording())});
  rows.push_back({"dictation-pill-transcribing.png", pillSize, CaptureLook::pill, 0.2,
                  pill(ports::DictationState::transcribing())});
  rows.push_back({"dictation-pill-error.png", pillSize, CaptureLook::pill, 0.2,
                  pill(ports::DictationState::error("Whisper model not downloaded"))});
  // The connect sheet in each of its states.
  rows.push_back({"connect-sheet-not-installed.png", sheet, CaptureLook::sheet, 0.3,
                  connectSheet(ClaudeCodeStatus::notInstalled())});
  rows.push_back({"connect-sheet-install.png", sheet, CaptureLook::sheet, 0.3,
                  connectSheet(ClaudeCodeStatus::pluginMissing())});
  rows.push_back({"connect-sheet-success.png", sheet, CaptureLook::sheet, 0.3,
                  connectSheet(ClaudeCodeStatus::pluginPresent())});
  rows.push_back({"connect-sheet-error.png", sheet, CaptureLook::sheet, 0.3,
                  connectSheet(ClaudeCodeStatus::unknown(
                      "`claude` not on PATH; install Claude Code or add it to PATH and try again."))});
  // The sheet opened while the caption window shows: in front of it.
  rows.push_back({"connect-sheet-over-captions.png", QSize(820, 0), CaptureLook::sheetOverCaptions, 0.3,
                  connectOverCaptions});
  // The pairing sheet, with its sample code, expiry and phone.
  rows.push_back({"pair-iphone-code.png", sheet, CaptureLook::sheet, 0.3, pairSheet(Pair::showingCode)});
  rows.push_back({"pair-iphone-expired.png", sheet, CaptureLook::sheet, 0.3, pairSheet(Pair::codeExpired)});
  rows.push_back({"pair-iphone-paired.png", sheet, CaptureLook::sheet, 0.3, pairSheet(Pair::paired)});
  rows.push_back({"pair-iphone-daemon-off.png", sheet, CaptureLook::sheet, 0.3, pairSheet(Pair::daemonNotRunning)});
  rows.push_back({"pair-iphone-starting-daemon.png", sheet, CaptureLook::sheet, 0.3, pairSheet(Pair::startingDaemon)});
  // The Gemini key sheet, empty and with a (placeholder) key stored.
  rows.push_back({"gemini-key-empty.png", sheet, CaptureLook::sheet, 0.3, keySheet(std::nullopt)});
  rows.push_back({"gemini-key-saved.png", sheet, CaptureLook::sheet, 0.3, keySheet(std::string(kPlaceholderKey))});
  // The settings window on each pane, in sidebar order.
  for (const ports::SettingsPaneRow& pane : ports::settingsPaneTable())
    rows.push_back({"settings-" + std::string(pane.id) + ".png", QSize(820, 580), CaptureLook::settingsWindow, 0.3,
                    settingsPane(pane.pane)});
  // What dictation stands on in this session, and the first start's page.
  rows.push_back({"settings-dictation-setup.png", QSize(820, 580), CaptureLook::settingsWindow, 0.6, dictationSetup});
  rows.push_back({"welcome.png", QSize(520, 640), CaptureLook::welcome, 0.3, welcome});
  // The About box, as wide as its title needs.
  rows.push_back({"about-box.png", QSize(), CaptureLook::note, 0.2, aboutBox});
  return rows;
}

// ------------------------------------------------------------ the run

// Points HOME and the XDG folders at a fresh folder of the temporary
// directory, before anything reads them: the pictures show no user data
// (saved caption frame and appearance, pairing files, agent settings), and
// the windows the showcase moves never store their frames over the user's.
std::string isolateHome() {
  namespace fs = std::filesystem;
  const std::string root = platform::tempDir() + "murla-ui-showcase-" + ids::uuid();
  const std::pair<const char*, const char*> folders[] = {{"HOME", "/home"},
                                                         {"XDG_CONFIG_HOME", "/config"},
                                                         {"XDG_DATA_HOME", "/data"},
                                                         {"XDG_STATE_HOME", "/state"},
                                                         {"XDG_CACHE_HOME", "/cache"}};
  for (const auto& [variable, sub] : folders) {
    std::error_code ec;
    fs::create_directories(root + sub, ec);
    ::setenv(variable, (root + sub).c_str(), 1);
  }
  // A dictation model pinned elsewhere is not the fresh home's either: the
  // pages show a first start, before the model is downloaded.
  ::unsetenv("TTS_WHISPER_MODEL");
  return root;
}

struct Run {
  std::string folder;
  std::vector<ShowcaseCapture> rows;
  int deadlineSeconds = kShowcaseDeadlineSeconds;
  std::string scratch;
  std::shared_ptr<ShowcaseStage> stage;
  std::atomic<std::size_t> next{0};  // the first row not yet captured
  std::atomic<bool> ending{false};   // the final line is being written
};

[[noreturn]] void finish(Run& run, bool byDeadline) {
  if (run.ending.exchange(true)) {
    // The other side (main queue or deadline) is already ending the process.
    for (;;) ::pause();
  }
  if (byDeadline) {
    for (std::size_t i = run.next.load(); i < run.rows.size(); ++i)
      writeLine("[ui-showcase] not captured within " + std::to_string(run.deadlineSeconds) +
                " s: " + capturePath(run.folder, run.rows[i].file));
  }
  std::error_code ec;
  std::filesystem::remove_all(run.scratch, ec);
  writeLine("[ui-showcase] wrote captures to " + run.folder);
  platform::exitProcess(0);
}

void captureRow(Run& run, std::size_t index) {
  const auto& rows = run.rows;
  if (index >= rows.size()) {
    run.stage->caption->hide();
    if (run.stage->overlay) run.stage->overlay->update(ports::DictationState::idle());
    finish(run, false);
  }
  const ShowcaseCapture& row = rows[index];
  QWidget* window = row.build(*run.stage);
  if (row.settleSeconds > 0) platform::runMainLoopFor(row.settleSeconds);
  const std::string path = capturePath(run.folder, row.file);
  std::optional<std::string> failure;
  if (row.look == CaptureLook::sheetOverCaptions) {
    // In the window manager's order: the caption window on top only while
    // it keeps itself above the rest.
    CaptionWindow& caption = *run.stage->caption;
    failure = caption.keptAbove() ? captureStack({window, caption.window()}, path)
                                  : captureStack({caption.window(), window}, path);
  } else {
    failure = captureWindow(window, path);
  }
  if (failure) writeLine(*failure);
  // A sheet or the settings window lives for its own capture only; the
  // caption panel and the pill go on to their next states.
  const bool shared = window == run.stage->caption->window() || window == run.stage->overlay.get();
  if (window && !shared) window->close();
  run.next = index + 1;
  platform::postMain([&run, index] { captureRow(run, index + 1); });
}

}  // namespace

const char* const kShowcaseCaption =
    "Sure, I can refactor that handler to stream the response back incrementally instead of buffering it all in "
    "memory first.";
const char* const kShowcaseLongCaption = kLong.data();

const std::vector<ShowcaseCapture>& showcaseCaptures() {
  static const std::vector<ShowcaseCapture> rows = makeCaptures();
  return rows;
}

std::string capturePath(const std::string& folder, const std::string& file) { return folder + "/" + file; }

namespace {

std::optional<std::string> writePng(const QImage& image, const std::string& path) {
  QImageWriter writer(QString::fromStdString(path), "png");
  if (!writer.write(image)) {
    if (writer.error() == QImageWriter::DeviceError)
      return "[ui-showcase] write failed (" + path + "): " + writer.errorString().toStdString();
    return "[ui-showcase] png encode failed: " + path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> captureWindow(QWidget* window, const std::string& path) {
  if (!window || !window->isVisible()) return "[ui-showcase] window not visible: " + path;
  // The content: what the window draws, without the frame the desktop adds.
  const QPixmap pixmap = window->grab();
  if (window->width() <= 0 || window->height() <= 0 || pixmap.isNull())
    return "[ui-showcase] could not allocate bitmap: " + path;
  return writePng(pixmap.toImage(), path);
}

std::optional<std::string> captureStack(const std::vector<QWidget*>& bottomToTop, const std::string& path) {
  QRect area;
  for (QWidget* window : bottomToTop) {
    if (!window || !window->isVisible()) return "[ui-showcase] window not visible: " + path;
    area = area.united(window->geometry());
  }
  QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
  if (area.isEmpty() || image.isNull()) return "[ui-showcase] could not allocate bitmap: " + path;
  image.fill(Qt::transparent);
  QPainter painter(&image);
  for (QWidget* window : bottomToTop) painter.drawPixmap(window->geometry().topLeft() - area.topLeft(), window->grab());
  painter.end();
  return writePng(image, path);
}

float sampleSpectrumLevel(int band, int bandCount) {
  const float i = static_cast<float>(band);
  const float last = static_cast<float>(bandCount - 1);
  float level = std::pow(1.0f - i / last, 0.8f) * 0.85f + 0.1f +
                (std::sin(1.7f * i) * 0.18f + std::sin(0.6f * i) * 0.1f);
  level = std::min(level, 1.0f);
  return std::max(level, 0.04f);
}

float sampleSpectrumPeak(float level) { return std::min(level + 0.08f, 1.0f); }

std::shared_ptr<ShowcaseStage> makeShowcaseStage() {
  auto stage = std::make_shared<ShowcaseStage>();
  stage->caption = std::make_unique<CaptionWindow>(stage->defaults);
  CaptionWindow& caption = *stage->caption;
  caption.view()->setFontFamilies(kFont, kMonoFont);
  caption.viewModel().setSpeed(1.25);
  std::vector<float> levels;
  std::vector<float> peaks;
  for (int i = 0; i < SpectrumConfig::bandCount; ++i) {
    levels.push_back(sampleSpectrumLevel(i, SpectrumConfig::bandCount));
    peaks.push_back(sampleSpectrumPeak(levels.back()));
  }
  caption.updateSpectrum(levels, peaks);
  return stage;
}

QWidget* showcaseCaptionWindow(ShowcaseStage& stage) { return stage.caption->window(); }

int runUiShowcase(const std::string& folder) { runShowcase(folder, showcaseCaptures(), kShowcaseDeadlineSeconds); }

void runShowcase(const std::string& folder, std::vector<ShowcaseCapture> rows, int deadlineSeconds) {
  // Runs once per process and never returns: finish() ends it.
  static Run run;
  run.folder = folder;
  run.rows = std::move(rows);
  run.deadlineSeconds = deadlineSeconds;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // an existing folder is fine; a failure shows per capture
  run.scratch = isolateHome();
  QApplication::setFont(QFont(kFont));
  QApplication::setCursorFlashTime(0);  // a caret that does not blink: the same picture every run
  ActivationPolicyCoordinator::shared().acquireRegular();

  run.stage = makeShowcaseStage();
  run.stage->caption->show();
  firstCaptionState(*run.stage, HarnessTheme::claude());

  // A capture that never completes must not hold the run: past the
  // deadline the rows not reached are named and the run ends as usual.
  platform::armWatchdog(std::chrono::seconds(deadlineSeconds), [] { finish(run, true); });
  platform::postMainAfter(platform::Millis(600), [] {
    platform::postMainAfter(platform::Millis(200), [] { captureRow(run, 0); });
  });
  for (;;) platform::runMainLoopFor(3600);
}

}  // namespace murla::selftest
