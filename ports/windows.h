#pragma once
// The windows and dialogs the status menu and the control commands open that
// are built in other folders (settings, welcome, the integration sheets, the
// hot-key picker, the dictation model's download, the About panel and the
// notes). The composition root names what implements each. Main queue only.

#include "ports/dictation_control.h"
#include "ports/settings.h"

#include <optional>

namespace murla::ports {

class AppWindows {
 public:
  virtual ~AppWindows() = default;
  // The settings window, on `pane` or the last pane shown.
  virtual void showSettings(std::optional<SettingsPane> pane) = 0;
  virtual void showWelcome() = 0;
  virtual void connectClaudeCode() = 0;
  virtual void pairIPhone() = 0;
  virtual void showAbout() = 0;
  // Nothing checks for updates here: a note says where they come from.
  virtual void checkForUpdates() = 0;
  virtual void openHotkeyPicker(HotkeyTarget target) = 0;
  // With a window that shows the progress and can cancel; a failure offers
  // a retry.
  virtual void dictationDownloadModel() = 0;
  // The same download without any window (the first start without a model);
  // a failure is only logged. Either does nothing while one runs.
  virtual void dictationDownloadModelQuietly() = 0;
  // The settings' list of what dictation lacks and what to do about it.
  virtual void dictationFinishSetup() = 0;
  virtual void dictationTestMic() = 0;
  virtual void dictationFixConflict() = 0;
};

}  // namespace murla::ports
