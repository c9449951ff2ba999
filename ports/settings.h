#pragma once
// The settings window as data: its panes in sidebar order (an id, which is
// also what the last-pane key stores, and a title), and the actions through
// which a pane reaches the rest of the program. Panes never call the
// coordinator: the coordinator fills the actions when it builds the window.

#include "ports/dictation_control.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::ports {

enum class SettingsPane { general, voice, captions, dictation, agents, devices };

struct SettingsPaneRow {
  SettingsPane pane;
  std::string_view id;     // exact, case-sensitive
  std::string_view title;  // the sidebar's label
  std::string_view icon;   // the sidebar's icon: packaging/icons/<icon>.svg, compiled in
};

// Every pane, in sidebar order.
const std::vector<SettingsPaneRow>& settingsPaneTable();
const SettingsPaneRow& settingsPaneRow(SettingsPane pane);
// The row whose id equals `id` exactly; null for any other text (callers
// fall back to general).
const SettingsPaneRow* findSettingsPane(std::string_view id);

// Each returns at once; what it starts reports through its own window or the
// state file, never back to the pane.
struct SettingsActions {
  std::function<void()> connectClaudeCode;
  std::function<void()> pairIPhone;
  std::function<void(const std::string& deviceId)> unpairDevice;
  std::function<void(HotkeyTarget)> openHotkeyPicker;
  std::function<void()> dictationDownloadModel;
  std::function<void()> dictationTestMic;
  std::function<void()> toggleStartAtLogin;
  std::function<bool()> isStartAtLoginEnabled;
  std::function<void()> checkForUpdates;
  std::function<bool()> isAutoUpdateEnabled;
  std::function<void(bool)> setAutoUpdateEnabled;
  std::function<void()> openLogFolder;
  std::function<void()> closeWindow;
};

}  // namespace murla::ports
