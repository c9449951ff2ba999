/*
 * Maps a settings pane to the function that builds it and passes the new widget to the caller, who
 * owns it.
 */
#include "settings/panes.h"

namespace murla::settings {

std::unique_ptr<QWidget> makePane(ports::SettingsPane pane, const PaneContext& context) {
  switch (pane) {
    case ports::SettingsPane::general: return makeGeneralPane(context);
    case ports::SettingsPane::voice: return makeVoicesPane(context);
    case ports::SettingsPane::captions: return makeCaptionsPane(context);
    case ports::SettingsPane::dictation: return makeDictationPane(context);
    case ports::SettingsPane::agents: return makeAgentsPane(context);
    case ports::SettingsPane::devices: return makeDevicesPane(context);
  }
  // Reached only by a value outside the cases above.
  return makeGeneralPane(context);
}

}  // namespace murla::settings
