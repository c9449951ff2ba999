#pragma once
// The settings window's panes. Each is made afresh when its entry is chosen,
// reads its values then, and writes each change where its control says: the
// shared state file (bounded lock wait), the user's defaults, the lexicon,
// or an action of the window.

#include "settings/settings_ui.h"

#include <memory>

namespace murla::settings {

std::unique_ptr<QWidget> makePane(ports::SettingsPane pane, const PaneContext& context);

std::unique_ptr<QWidget> makeGeneralPane(const PaneContext& context);
std::unique_ptr<QWidget> makeVoicesPane(const PaneContext& context);
std::unique_ptr<QWidget> makeCaptionsPane(const PaneContext& context);
std::unique_ptr<QWidget> makeDictationPane(const PaneContext& context);
std::unique_ptr<QWidget> makeAgentsPane(const PaneContext& context);
std::unique_ptr<QWidget> makeDevicesPane(const PaneContext& context);

// Intervals of the panes' refreshes.
inline constexpr int kVoicesRefreshMillis = 1500;
inline constexpr int kDictationRefreshMillis = 2000;
// The start-at-login switch is read back this long after a change.
inline constexpr int kLoginRecheckMillis = 1200;

}  // namespace murla::settings
