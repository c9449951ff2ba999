#pragma once
// The one settings window: a sidebar of panes beside the chosen pane. Made
// once and kept: closing hides it, and the next opening shows the pane it
// closed on. It comes back at its saved frame when enough of that frame is on
// a screen, holds the application "regular" while it is shown, and Ctrl+W
// closes it while it has the focus. Main queue only.

#include "ports/defaults_store.h"
#include "ports/settings.h"
#include "settings/settings_ui.h"

#include <QRect>

#include <memory>

class QListWidget;
class QWidget;

namespace murla::settings {

class SettingsWindowController {
 public:
  // `actions.closeWindow` is made here; whatever the caller put there is
  // replaced. Throws std::invalid_argument when `context.state` is unset.
  SettingsWindowController(PaneContext context);
  ~SettingsWindowController();
  SettingsWindowController(const SettingsWindowController&) = delete;
  SettingsWindowController& operator=(const SettingsWindowController&) = delete;

  void showSettings();
  void showSettings(ports::SettingsPane pane);
  void close();

  QWidget* window() const;
  ports::SettingsPane selection() const;
  QWidget* currentPane() const;
  QListWidget* sidebar() const;
  bool hasKeyMonitor() const;

  // Whether a saved frame keeps at least 120 x 80 on some screen's
  // available area.
  static bool isOnScreen(const QRect& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murla::settings
