/*
 * Keeps the pane rows in one function-local static and finds them by linear scan, by enum value or
 * by exact id, so the references and pointers handed out stay valid until the program ends.
 */
#include "ports/settings.h"

namespace murla::ports {

const std::vector<SettingsPaneRow>& settingsPaneTable() {
  using P = SettingsPane;
  static const std::vector<SettingsPaneRow> rows = {
      {P::general, "general", "General", "gearshape"},
      {P::voice, "voice", "Voices", "waveform"},
      {P::captions, "captions", "Captions", "captions-bubble"},
      {P::dictation, "dictation", "Dictation", "mic"},
      {P::agents, "agents", "Agents", "person-wave"},
      {P::devices, "devices", "Devices", "iphone"},
  };
  return rows;
}

const SettingsPaneRow& settingsPaneRow(SettingsPane pane) {
  for (const SettingsPaneRow& row : settingsPaneTable())
    if (row.pane == pane) return row;
  // Reached only for a value without a row; general, the first, stands in.
  return settingsPaneTable().front();
}

const SettingsPaneRow* findSettingsPane(std::string_view id) {
  for (const SettingsPaneRow& row : settingsPaneTable())
    if (row.id == id) return &row;
  return nullptr;
}

}  // namespace murla::ports
