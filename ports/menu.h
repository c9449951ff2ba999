#pragma once
// The status menu as the coordinator drives it: everything it shows, handed
// over in one piece, and what each of its rows asks for. The menu window
// implements MenuTarget; main queue only.

#include "core/service_state.h"
#include "ports/dictation_control.h"
#include "ports/sessions.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murla::ports {

struct MenuReflection {
  ServiceState state;
  bool isPlaying = false;
  std::optional<std::string> currentSnippet;
  std::vector<AttachedSession> sessions;
  std::vector<DiscoveredRow> discovered;
  std::vector<DiscoveredRow> recent;
  bool startAtLogin = false;
  bool operator==(const MenuReflection&) const = default;
};

// What the rows ask for, one callback each, filled by the coordinator. A
// row whose callback is unset does nothing beyond its own readout.
struct MenuActions {
  std::function<void()> onPlayPause;
  std::function<void()> onSkip;
  std::function<void()> onStop;
  std::function<void()> onToggleMute;
  std::function<void()> onToggleCaptions;
  std::function<void()> onShowWindow;
  std::function<void(int percent)> onVolume;
  std::function<void(double speed)> onSpeed;
  std::function<void(const std::string& player)> onPlayer;
  std::function<void()> onQuit;
  std::function<void(const std::string& id, const std::string& cwd, const std::string& transcript,
                     const std::string& source, const std::string& branch, const std::string& title)>
      onAttach;
  std::function<void(const std::string& id)> onDetach;
  std::function<void()> onToggleStartAtLogin;
  std::function<void()> onSearch;
  std::function<void()> onDictationDownloadModel;
  std::function<void()> onDictationFinishSetup;
  std::function<void()> onDictationTestMic;
  std::function<void()> onDictationOpenHotkey;
  std::function<void()> onDictationFixConflict;
  std::function<void(const std::string& position)> onDictationOverlayPosition;  // a kOverlayPlaces value
  std::function<void()> onDictationToggleDuck;
  std::function<void()> onDictationToggleVoiceCommands;
  std::function<void()> onSpeakOpenHotkey;
  std::function<void()> onConnectClaudeCode;
  std::function<void()> onShowWelcome;
  std::function<void()> onUseInTerminal;
  std::function<void()> onPairIPhone;
  std::function<void()> onCheckForUpdates;
  std::function<void()> onOpenSettings;
  std::function<void()> onAbout;
};

class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  // False while there is no menu on screen: nothing is gathered for it.
  virtual bool isPresent() const { return true; }
  // Whether the menu is open now. What changes only on the disk (the
  // autostart entry, the dictation model and engine, the stored defaults) is
  // looked at as the menu opens and at the ticks while it is open, not at
  // every tick while nobody sees it.
  virtual bool isOpen() const { return true; }
  // Runs `opening` as the menu is about to open, before it is drawn.
  virtual void setOnOpening(std::function<void()> opening) { (void)opening; }
  virtual void reflect(const MenuReflection& reflection) = 0;
  virtual void setSynthesizing(bool synthesizing) = 0;
  virtual void setPlaying(bool playing, bool muted) = 0;
  // The dictation section and the status item's dictation mark.
  virtual void reflectDictation(const DictationStatus&) {}
  // Replaces every callback.
  virtual void setActions(MenuActions) {}
};

}  // namespace murla::ports
