#include "ports/settings.h"

namespace murla::ports {

const std::vector<SettingsPaneRow>& settingsPaneTable() {
  using P = SettingsPane;
  static const std::vector<SettingsPaneRow> rows = {
      {P::general, "general", "General"},       {P::voice, "voice", "Voices"},
      {P::captions, "captions", "Captions"},    {P::dictation, "dictation", "Dictation"},
      {P::agents, "agents", "Agents"},          {P::devices, "devices", "Devices"},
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
