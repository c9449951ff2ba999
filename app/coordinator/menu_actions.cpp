// What each row of the status menu does to the service. Every callback holds
// the coordinator weakly and does nothing once it is gone; the windows that
// other folders build are reached through parts_.windows.
#include "app/coordinator/app_coordinator.h"

#include "app/coordinator/attached_sessions.h"
#include "app/coordinator/menu_reflector.h"
#include "core/companion_calls.h"
#include "core/json.h"
#include "playback/audio_queue.h"

namespace murla::app {

ports::MenuActions AppCoordinator::menuActions() {
  std::weak_ptr<AppCoordinator> weak = weak_from_this();
  auto with = [weak](auto body) {
    return [weak, body](auto&&... args) {
      if (auto self = weak.lock()) body(*self, std::forward<decltype(args)>(args)...);
    };
  };
  auto window = [with](void (ports::AppWindows::*open)()) {
    return with([open](AppCoordinator& c) { ((*c.parts_.windows).*open)(); });
  };
  // Flips a Boolean of the state file and shows the new value.
  auto flip = [with](bool ServiceState::*field, StateChange& (StateChange::*set)(bool)) {
    return with([field, set](AppCoordinator& c) {
      const bool now = !(c.components_.stateFile->state().*field);
      StateChange change;
      c.components_.stateFile->set((change.*set)(now));
      c.components_.menu->refresh();
    });
  };

  ports::MenuActions a;
  a.onPlayPause = with([](AppCoordinator& c) { c.components_.playback->togglePause(); });
  a.onSkip = with([](AppCoordinator& c) { c.components_.playback->skipForward(); });
  a.onStop = with([](AppCoordinator& c) { c.stopNarration(); });
  a.onToggleMute = with([](AppCoordinator& c) { c.components_.playback->toggleMute(); });
  a.onToggleCaptions = with([](AppCoordinator& c) { c.components_.playback->toggleCaptions(); });
  // As the socket's "show": the flag first, or the next tick hides the
  // window again.
  a.onShowWindow = with([](AppCoordinator& c) { c.showCaptions(); });
  a.onVolume = with([](AppCoordinator& c, int percent) { c.components_.playback->setVolume(percent); });
  a.onSpeed = with([](AppCoordinator& c, double speed) { c.components_.playback->setSpeed(speed); });
  a.onPlayer = with([](AppCoordinator& c, const std::string& player) { c.components_.playback->setPlayer(player); });
  a.onQuit = with([](AppCoordinator& c) { c.parts_.shell->quitFromMenu(); });
  a.onAttach = with([](AppCoordinator& c, const std::string& id, const std::string& cwd, const std::string& transcript,
                       const std::string& source, const std::string& branch, const std::string& title) {
    c.components_.sessions->attachLocal(id, cwd, transcript, source, branch, title);
  });
  a.onDetach = with([](AppCoordinator& c, const std::string& id) { c.components_.sessions->detachLocal(id); });
  // The companion tool installs or removes the autostart entry; the next
  // reflection shows what it did.
  a.onToggleStartAtLogin = with([](AppCoordinator& c) {
    CompanionCalls::runCtl({c.parts_.startAtLogin() ? "uninstall" : "install"});
  });
  a.onSearch = with([](AppCoordinator& c) { c.parts_.seams.search->toggle(); });

  a.onDictationDownloadModel = window(&ports::AppWindows::dictationDownloadModel);
  a.onDictationFinishSetup = window(&ports::AppWindows::dictationFinishSetup);
  a.onDictationTestMic = window(&ports::AppWindows::dictationTestMic);
  a.onDictationFixConflict = window(&ports::AppWindows::dictationFixConflict);
  a.onDictationOpenHotkey =
      with([](AppCoordinator& c) { c.parts_.windows->openHotkeyPicker(ports::HotkeyTarget::dictation); });
  a.onSpeakOpenHotkey = with([](AppCoordinator& c) { c.parts_.windows->openHotkeyPicker(ports::HotkeyTarget::speak); });
  a.onDictationToggleDuck = flip(&ServiceState::duckOnDictation, &StateChange::duckOnDictation);
  a.onDictationToggleVoiceCommands = flip(&ServiceState::voiceCommandsEnabled, &StateChange::voiceCommandsEnabled);
  // Stored first, whether or not the coordinator is still there.
  a.onDictationOverlayPosition = [weak, defaults = parts_.defaults](const std::string& position) {
    defaults->setString(ports::kOverlayPositionKey, position);
    if (auto self = weak.lock()) self->components_.menu->refresh();
  };

  a.onConnectClaudeCode = window(&ports::AppWindows::connectClaudeCode);
  a.onShowWelcome = window(&ports::AppWindows::showWelcome);
  a.onPairIPhone = window(&ports::AppWindows::pairIPhone);
  a.onCheckForUpdates = window(&ports::AppWindows::checkForUpdates);
  a.onAbout = window(&ports::AppWindows::showAbout);
  a.onUseInTerminal = with([](AppCoordinator& c) { c.parts_.windows->showSettings(ports::SettingsPane::agents); });
  a.onOpenSettings = with([](AppCoordinator& c) { c.parts_.windows->showSettings(std::nullopt); });
  return a;
}

}  // namespace murla::app
