/*
 * Opens the settings and welcome windows and supplies the settings panes with what they reach
 * outside themselves. The constructor configures the welcome window at once, while the settings
 * window waits for the first showSettings(), which has context() gather the parts, the shared
 * preview player and the actions filled in here.
 */
#include "settings/settings_windows.h"

#include "platform/dispatch.h"
#include "platform/paths.h"
#include "ports/login_item.h"
#include "settings/model/voice_preview.h"
#include "settings/settings_window.h"
#include "settings/welcome_window.h"

#include <QDesktopServices>
#include <QUrl>

#include <stdexcept>

namespace murla::settings {

SettingsWindows::SettingsWindows(std::shared_ptr<ports::StateModel> state, Parts parts)
    : state_(std::move(state)), parts_(std::move(parts)) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!parts_.previews) throw std::invalid_argument("the previews' synthesis queue is not set");
  WelcomeContext welcome;
  welcome.store = parts_.store;
  welcome.sheets = parts_.sheets;
  // Each call makes a new player, apart from the one the settings panes share.
  welcome.makePreview = [worker = parts_.worker, previews = parts_.previews] {
    auto preview = std::make_shared<VoicePreviewController>(previews);
    preview->setWorker(worker);
    return preview;
  };
  welcome.dictationSetup = parts_.dictationSetup;
  WelcomeWindow::configure(state_, std::move(welcome));
}

SettingsWindows::~SettingsWindows() = default;

void SettingsWindows::showSettings(std::optional<ports::SettingsPane> pane) {
  MURLA_ASSERT_MAIN_THREAD();
  // Made once, so the context is gathered a single time and later openings reuse it.
  if (!window_) window_ = std::make_unique<SettingsWindowController>(context());
  if (pane) {
    window_->showSettings(*pane);
  } else {
    window_->showSettings();
  }
}

void SettingsWindows::showWelcome() {
  MURLA_ASSERT_MAIN_THREAD();
  WelcomeWindow::presentNow();
}

QWidget* SettingsWindows::window() const { return window_ ? window_->window() : nullptr; }

PaneContext SettingsWindows::context() {
  ports::SettingsActions a = parts_.actions;
  a.dictationDownloadModel = [this] {
    // window() is asked when the action runs: window_ is still null while context() is being built
    // for it.
    if (parts_.downloadModel) parts_.downloadModel(window());
  };
  a.checkForUpdates = [this] {
    if (parts_.showUpdatesNote) parts_.showUpdatesNote(window());
  };
  // The entry is written off the main queue; the pane reads it back later.
  a.toggleStartAtLogin = [this] {
    // The setting is read and flipped in one job on a serial queue, so two quick clicks run in
    // turn: from off, the first turns it on and the second, once that has succeeded, off again.
    loginQueue_.async([] { (void)ports::LoginItem::setEnabled(!ports::LoginItem::isEnabled()); });
  };
  a.isStartAtLoginEnabled = &ports::LoginItem::isEnabled;
  // Nothing checks for updates by itself: no automatic-check switch is
  // offered.
  a.openLogFolder = [] {
    if (const auto dir = platform::logsDir()) {
      QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*dir)));
    }
  };
  PaneContext context;
  context.actions = std::move(a);
  context.preview = preview();
  context.store = parts_.store;
  context.sheets = parts_.sheets;
  context.showWelcome = [] { WelcomeWindow::presentNow(); };
  context.lexiconDir = parts_.lexiconDir;
  context.devices = parts_.devices;
  context.terminalSkill = parts_.terminalSkill;
  context.dictationSetup = parts_.dictationSetup;
  context.state = state_;
  return context;
}

std::shared_ptr<VoicePreviewController> SettingsWindows::preview() {
  if (!sharedPreview_) {
    sharedPreview_ = std::make_shared<VoicePreviewController>(parts_.previews);
    sharedPreview_->setWorker(parts_.worker);
  }
  return sharedPreview_;
}

}  // namespace murla::settings
