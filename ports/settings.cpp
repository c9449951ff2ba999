#include "ports/settings.h"

namespace murla::ports {

const std::vector<SettingsPaneRow>& settingsPaneTable() {
  using P = SettingsPane;
  static const std::vector<SettingsPaneRow> rows = {
      {P::general, "general", "General", "preferences-system"},
      {P::voice, "voice", "Voices", "audio-volume-high"},
      {P::captions, "captions", "Captions", "insert-text"},
      {P::dictation, "dictation", "Dictation", "audio-input-microphone"},
      {P::agents, "agents", "Agents", "system-users"},
      {P::devices, "devices", "Devices", "phone"},
  };
  return rows;
}

const SettingsPaneRow& settingsPaneRow(SettingsPane pane) {
  for (const SettingsPaneRow& row : settingsPaneTable())
    if (row.pane == pane) return row;
  return settingsPaneTable().front();
}

const SettingsPaneRow* findSettingsPane(std::string_view id) {
  for (const SettingsPaneRow& row : settingsPaneTable())
    if (row.id == id) return &row;
  return nullptr;
}

}  // namespace murla::ports
