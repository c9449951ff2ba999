/*
 * Turns plain state into what the tray menu shows: two fixed row lists, the title, tick and flags
 * of a row, the entries of the step submenus, and the marks and tooltip of the tray icon. A row's
 * state starts from its layout entry, and the reflection or dictation status then overwrites the
 * parts that change, so layout titles double as defaults. The step builders pair a label with a
 * plain value and tick the current one. Nothing is kept between calls except the two lists, which
 * are built on first use.
 */
#include "menubar/model/menu_model.h"

#include "core/text.h"
#include "menubar/model/session_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace murla::menubar {

namespace {

constexpr std::string_view kBullet = "  \u2022  ";
constexpr std::size_t kSnippetCap = 48;
constexpr std::size_t kDictationErrorCap = 60;
// Players a Linux desktop has (PulseAudio's, PipeWire's, ALSA's, two media
// players); the stored default comes first.
constexpr std::array<std::string_view, 5> kPlayers = {"paplay", "pw-play", "aplay", "mpv", "ffplay"};

// Labels start disabled because they only inform; other kinds start enabled, and rowState may
// still turn them off.
RowSpec row(RowId id, RowKind kind, std::string_view title, RowShortcut shortcut = RowShortcut::none) {
  return RowSpec{id, kind, title, shortcut, kind != RowKind::label};
}
// A separator has no id, so a lookup by id can never match one.
RowSpec separator() { return RowSpec{std::nullopt, RowKind::separator, {}, RowShortcut::none, true}; }

// Searches both layouts in order. The pointer stays valid because it points into function-local
// static vectors that are never changed. Null means the id stands in neither layout.
const RowSpec* findLayoutRow(RowId id) {
  for (const auto* layout : {&menuLayout(), &dictationLayout()})
    for (const RowSpec& layoutRow : *layout)
      if (layoutRow.id == id) return &layoutRow;
  return nullptr;
}

int clampedVolume(int volume) { return std::clamp(volume, 0, 100); }

std::string dictationStatusTitle(const ports::DictationState& state) {
  using K = ports::DictationState::Kind;
  switch (state.kind) {
    // Fixed texts need no escaping; the error message comes from outside the menu, so it is made
    // menu-safe, capped and then escaped.
    case K::idle: return "Dictation: idle";
    case K::recording: return "Dictation: recording\u2026";
    case K::transcribing: return "Dictation: transcribing\u2026";
    case K::error: return escapeMnemonics("Dictation: " + menuSafe(state.message, kDictationErrorCap));
  }
  // Reached only if the state holds a value outside the listed kinds; the title is then empty.
  return {};
}

std::string hotkeyTitle(const ports::DictationStatus& d) {
  // An empty label reads "none", so the row never shows a bare "Hotkey: ".
  const std::string label = d.hotkeyLabel.empty() ? std::string("none") : menuSafe(d.hotkeyLabel, 32);
  // A hotkey that is not heard replaces the hold or toggle hint. The choice between the two
  // warnings rests on the words "X11 window" in hotkeyProblem, so rewording that message where it
  // is made changes which one appears here.
  std::string how = d.holdToTalk ? " (hold to talk)" : " (press to toggle)";
  // A key that is not heard says what to do instead of how it works.
  if (!d.hotkeyHeard)
    how = d.hotkeyProblem.find("X11 window") != std::string::npos ? " (heard in X11 windows only)"
                                                                    : " (not heard: choose another key)";
  return escapeMnemonics("Hotkey: " + label + how);
}

// Something dictation stands on is missing: the setup list says what to do.
bool needsSetup(const ports::DictationStatus& d) {
  return !d.canTypeIntoWindows || !d.hasMicrophone || !d.hasRecognizer || !d.hotkeyHeard;
}

}  // namespace

const std::vector<RowSpec>& menuLayout() {
  using K = RowKind;
  // The order here is the order of the rows. Titles such as "Volume: 100%" are starting values
  // that rowState replaces from the reflection.
  static const std::vector<RowSpec> rows = {
      row(RowId::header, K::label, "Murla"),
      separator(),
      row(RowId::playPause, K::action, "Pause"),
      row(RowId::skip, K::action, "Skip"),
      row(RowId::stop, K::action, "Stop"),
      separator(),
      row(RowId::mute, K::toggle, "Mute"),
      row(RowId::volume, K::submenu, "Volume: 100%"),
      row(RowId::speed, K::submenu, "Speed: 1.5x"),
      separator(),
      row(RowId::captions, K::toggle, "Captions"),
      row(RowId::showCaptions, K::action, "Show caption window"),
      separator(),
      row(RowId::search, K::action, "Search\u2026", RowShortcut::search),
      row(RowId::narrating, K::submenu, "Narrating: (none)"),
      row(RowId::attach, K::submenu, "Attach session\u2026"),
      separator(),
      row(RowId::dictation, K::submenu, "Dictation"),
      row(RowId::startAtLogin, K::toggle, "Start at login"),
      row(RowId::player, K::submenu, "Player: paplay"),
      separator(),
      row(RowId::welcome, K::action, "Welcome\u2026"),
      row(RowId::connectClaudeCode, K::action, "Connect Claude Code\u2026"),
      row(RowId::useInTerminal, K::action, "Use in terminal\u2026"),
      row(RowId::pairIPhone, K::action, "Pair iPhone\u2026"),
      row(RowId::checkForUpdates, K::action, "Check for Updates\u2026"),
      separator(),
      row(RowId::settings, K::action, "Settings\u2026", RowShortcut::settings),
      row(RowId::about, K::action, "About Murla"),
      separator(),
      row(RowId::quit, K::action, "Quit Murla", RowShortcut::quit),
  };
  return rows;
}

const std::vector<RowSpec>& dictationLayout() {
  using K = RowKind;
  // The model label and the download row are both listed, but rowState shows one or the other by
  // hasModel, which is why "Model: ready" can be a fixed title.
  static const std::vector<RowSpec> rows = {
      row(RowId::dictationStatus, K::label, "Dictation: idle"),
      row(RowId::dictationModel, K::label, "Model: ready"),
      row(RowId::dictationDownloadModel, K::action, "Download model"),
      row(RowId::dictationRecognizer, K::label, "whisper-cli missing: build it from whisper.cpp (see README)"),
      row(RowId::dictationFinishSetup, K::action, "Finish setup\u2026"),
      row(RowId::dictationHotkey, K::label, "Hotkey: none"),
      row(RowId::dictationSetHotkey, K::action, "Set hotkey\u2026"),
      row(RowId::dictationFixConflict, K::action, "Fix hotkey conflict\u2026"),
      row(RowId::dictationTestMic, K::action, "Test microphone"),
      separator(),
      row(RowId::dictationDuck, K::toggle, "Pause narration while dictating"),
      row(RowId::dictationVoiceCommands, K::toggle, "Voice commands"),
      row(RowId::dictationOverlay, K::submenu, "Indicator position"),
      separator(),
      row(RowId::speakHotkey, K::action, "Speak-selection hotkey\u2026"),
  };
  return rows;
}

// Works out one row from the inputs alone, so equal inputs give equal states and a caller can
// compare them.
RowState rowState(RowId id, const MenuInputs& inputs) {
  const RowSpec* layoutRow = findLayoutRow(id);
  RowState s;
  // An id found in neither layout keeps RowState's own defaults.
  if (layoutRow) {
    s.title = std::string(layoutRow->title);
    s.enabled = layoutRow->enabled;
  }
  const ports::MenuReflection& r = inputs.reflection;
  const ServiceState& state = r.state;
  const ports::DictationStatus& d = inputs.dictation;
  switch (id) {
    case RowId::header:
      // The snippet is narrated text, so it is shortened and escaped; otherwise an ampersand in it
      // could be read by Qt as a mnemonic mark.
      s.title = r.isPlaying ? escapeMnemonics(std::string("Narrating") + std::string(kBullet) +
                                              menuPrefix(r.currentSnippet.value_or(""), kSnippetCap))
                            : "Murla" + std::string(kBullet) + "idle";
      break;
    case RowId::playPause:
      // Paused wins over playing: the row reads "Resume" and stays enabled even when isPlaying is
      // false. Unpaused with nothing playing, it reads "Play" but is disabled.
      if (state.paused) {
        s.title = "Resume";
      } else {
        s.title = r.isPlaying ? "Pause" : "Play";
        s.enabled = r.isPlaying;
      }
      s.icon = !state.paused && r.isPlaying ? "pause" : "play";
      break;
    case RowId::skip:
    case RowId::stop: s.enabled = r.isPlaying; break;
    case RowId::mute: s.checked = state.muted; break;
    case RowId::captions: s.checked = state.captions; break;
    case RowId::volume: s.title = "Volume: " + formatVolume(state.volume); break;
    case RowId::speed: s.title = "Speed: " + text::formatSpeed(state.speed); break;
    case RowId::narrating:
      s.title = r.sessions.empty() ? "Narrating: (none)" : "Narrating: " + std::to_string(r.sessions.size());
      break;
    case RowId::attach:
      // Only the title tells that there is nothing to attach; the row keeps its enabled flag from
      // the layout.
      s.title = anyAttachCandidate(r.discovered, r.recent, r.sessions) ? "Attach session\u2026"
                                                                        : "Attach session\u2026  (none)";
      break;
    case RowId::startAtLogin: s.checked = r.startAtLogin; break;
    case RowId::player: s.title = escapeMnemonics("Player: " + menuSafe(state.player, 32)); break;
    case RowId::dictationStatus: s.title = dictationStatusTitle(d.state); break;
    case RowId::dictationModel: s.visible = d.hasModel; break;
    case RowId::dictationDownloadModel: s.visible = !d.hasModel; break;
    case RowId::dictationRecognizer: s.visible = !d.hasRecognizer; break;
    case RowId::dictationFinishSetup: s.visible = needsSetup(d); break;
    case RowId::dictationHotkey: s.title = hotkeyTitle(d); break;
    case RowId::dictationFixConflict: s.visible = d.hasHotkeyConflict; break;
    case RowId::dictationDuck: s.checked = state.duckOnDictation; break;
    case RowId::dictationVoiceCommands: s.checked = state.voiceCommandsEnabled; break;
    // Rows not named above, such as search or quit, show their layout entry unchanged.
    default: break;
  }
  return s;
}

// Clamps before printing, so a stored 130 reads "100%" and -5 reads "0%".
std::string formatVolume(int percent) { return std::to_string(clampedVolume(percent)) + "%"; }

int volumeFromSlider(double value) {
  // Infinity gives 0 as NaN does, not 100. Clamping before the cast keeps the value within int,
  // and the fraction is dropped: 47.9 becomes 47.
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::trunc(std::clamp(value, 0.0, 100.0)));
}

double speedFromSlider(double value) {
  if (!std::isfinite(value)) return 1.5;
  // Rounds to the nearest tenth within 0.5 to 2.5: 1.26 becomes 12.6, then 13, then 1.3. A
  // non-finite value falls back to 1.5.
  return std::round(std::clamp(value, 0.5, 2.5) * 10.0) / 10.0;
}

std::vector<Step> volumeSteps(int current) {
  std::vector<Step> steps;
  // Eleven steps from 0 to 100. The tick needs an exact match, so a volume of 45 ticks none.
  for (int v = 0; v <= 100; v += 10) steps.push_back({formatVolume(v), std::to_string(v), v == current});
  return steps;
}

std::vector<Step> speedSteps(double current) {
  std::vector<Step> steps;
  // Counts whole tenths rather than adding 0.1 repeatedly, which would let rounding errors build
  // up and could miss the last step, 2.5.
  for (int tenths = 5; tenths <= 25; ++tenths) {
    const double v = tenths / 10.0;
    char value[16];
    std::snprintf(value, sizeof value, "%.1f", v);
    // The tolerance lets a speed that was computed or parsed slightly differently still tick its
    // step; 1.25 lies between steps and ticks none.
    steps.push_back({text::formatSpeed(v), value, std::fabs(current - v) < 1e-9});
  }
  return steps;
}

std::vector<Step> playerSteps(const std::string& current) {
  std::vector<Step> steps;
  for (std::string_view p : kPlayers) steps.push_back({std::string(p), std::string(p), p == current});
  // A player outside the list gets its own ticked entry at the end, so the current choice is
  // always visible. Its label is shortened and escaped, while its value keeps the full original
  // string.
  if (std::none_of(steps.begin(), steps.end(), [](const Step& s) { return s.checked; }))
    steps.push_back({escapeMnemonics(menuSafe(current, 32)), current, true});
  return steps;
}

std::vector<Step> overlaySteps(const std::string& current) {
  std::vector<Step> steps;
  // A stored place that matches no known raw value leaves all entries unticked.
  for (const auto& place : ports::kOverlayPlaces)
    steps.push_back({std::string(place.label), std::string(place.raw), place.raw == current});
  return steps;
}

StatusIcon statusIcon(bool playing, bool muted, const ports::DictationState& dictation, bool synthesizing) {
  StatusIcon icon;
  // Muted hides synthesizing, which hides playing, so one narration mark is shown at a time.
  icon.narration = muted          ? NarrationMark::muted
                   : synthesizing ? NarrationMark::synthesizing
                   : playing      ? NarrationMark::playing
                                  : NarrationMark::none;
  // The dictation mark is chosen apart from narration, so both can show at once: muted while
  // recording gives "Murla (muted), Recording".
  icon.dictation = dictation.isRecording()      ? DictationMark::recording
                   : dictation.isTranscribing() ? DictationMark::transcribing
                                                : DictationMark::none;
  switch (icon.narration) {
    case NarrationMark::muted: icon.toolTip = "Murla (muted)"; break;
    case NarrationMark::synthesizing: icon.toolTip = "Murla (synthesizing)"; break;
    case NarrationMark::playing: icon.toolTip = "Murla (narrating)"; break;
    case NarrationMark::none: icon.toolTip = "Murla"; break;
  }
  if (icon.dictation == DictationMark::recording) icon.toolTip += ", Recording";
  if (icon.dictation == DictationMark::transcribing) icon.toolTip += ", Transcribing";
  return icon;
}

}  // namespace murla::menubar
