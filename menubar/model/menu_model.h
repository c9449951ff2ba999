#pragma once
// The status menu as data: its rows in order (built once, never rebuilt),
// what each row shows for a reflected state (title, enabled, ticked,
// visible), the steps of the volume and speed submenus that stand in for
// sliders, the dictation section, and the status icon's marks and tooltip.
// Everything is a pure function of what the coordinator hands over
// (ports::MenuReflection, ports::DictationStatus); the window only copies the
// results into its menu and paints the icon.

#include "ports/dictation_control.h"
#include "ports/menu.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::menubar {

enum class RowId {
  header,
  playPause,
  skip,
  stop,
  mute,
  volume,
  speed,
  captions,
  showCaptions,
  search,
  narrating,
  attach,
  dictation,
  startAtLogin,
  player,
  welcome,
  connectClaudeCode,
  useInTerminal,
  pairIPhone,
  checkForUpdates,
  settings,
  about,
  quit,
  // Inside the dictation submenu.
  dictationStatus,
  dictationModel,
  dictationDownloadModel,
  dictationRecognizer,
  dictationFinishSetup,
  dictationHotkey,
  dictationSetHotkey,
  dictationFixConflict,
  dictationTestMic,
  dictationDuck,
  dictationVoiceCommands,
  dictationOverlay,
  speakHotkey,
};

enum class RowKind {
  action,     // runs its action
  toggle,     // runs its action; shows a tick
  submenu,    // opens a submenu
  label,      // disabled text
  separator,
};

// A key chord shown beside a row (never grabbed by the menu itself).
enum class RowShortcut { none, search, settings, quit };

struct RowSpec {
  std::optional<RowId> id;  // none for a separator
  RowKind kind;
  std::string_view title;  // as built, before any reflection
  RowShortcut shortcut = RowShortcut::none;
  bool enabled = true;
};

// The top level, in order.
const std::vector<RowSpec>& menuLayout();
// The dictation submenu, in order.
const std::vector<RowSpec>& dictationLayout();

// What a row shows now.
struct RowState {
  std::string title;
  bool enabled = true;
  bool checked = false;
  bool visible = true;
  std::string icon;  // a bundled image's name; empty: none
  bool operator==(const RowState&) const = default;
};

// What the coordinator hands over, in one piece, plus the dictation section.
struct MenuInputs {
  ports::MenuReflection reflection;
  ports::DictationStatus dictation;
};

// The row's state for `inputs`; a row with nothing to reflect keeps its
// built title, enabled and unticked.
RowState rowState(RowId id, const MenuInputs& inputs);

// The volume readout: the percentage followed by "%".
std::string formatVolume(int percent);
// The slider values: volume truncated toward zero into 0…100, speed rounded
// to one decimal.
int volumeFromSlider(double value);
double speedFromSlider(double value);

// One checkable value of a submenu standing in for a slider or a choice.
struct Step {
  std::string title;
  std::string value;  // as passed to the action: "40", "1.5", "mpv", "bottomLeft"
  bool checked = false;
  bool operator==(const Step&) const = default;
};

// 0 % to 100 % by tens; the current value ticks its step, or none when it
// lies between them.
std::vector<Step> volumeSteps(int current);
// 0.5x to 2.5x by tenths; likewise.
std::vector<Step> speedSteps(double current);
// The players the companion tool knows, the stored one ticked (added when it
// is none of them).
std::vector<Step> playerSteps(const std::string& current);
// The dictation indicator's places, the stored one ticked.
std::vector<Step> overlaySteps(const std::string& current);

// The status icon: one narration mark (muted wins, then synthesising, then
// playing) and one dictation mark.
enum class NarrationMark { none, muted, synthesizing, playing };
enum class DictationMark { none, recording, transcribing };

struct StatusIcon {
  NarrationMark narration = NarrationMark::none;
  DictationMark dictation = DictationMark::none;
  std::string toolTip;
  bool operator==(const StatusIcon&) const = default;
};

StatusIcon statusIcon(bool playing, bool muted, const ports::DictationState& dictation, bool synthesizing);

}  // namespace murla::menubar
