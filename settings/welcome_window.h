#pragma once
// The first-run welcome window: one 520 x 640 page (lower on a screen without
// room for it) that lets the user hear and choose a voice, explains
// listening, dictation and the first steps in a column that scrolls under a
// fixed header, and closes with Done (or Return) in its fixed footer. Each
// opening builds a fresh page and a fresh model with a preview player of its
// own; closing it, however it closes, marks the welcome as shown. Main queue
// only.

#include "ports/state_model.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"
#include "ports/integration_sheets.h"
#include "settings/model/welcome_model.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace murla::settings {

struct WelcomeContext {
  ports::DefaultsStore* store = nullptr;
  std::shared_ptr<ports::IntegrationSheets> sheets;
  // A preview player for each new window; unset: one on the default cache,
  // with threads of its own.
  std::function<std::shared_ptr<VoicePreviewController>()> makePreview;
  // What dictation stands on, for the talk section; unset: nothing is known.
  std::shared_ptr<ports::DictationSetupFacts> dictationSetup;
};

class WelcomeWindow {
 public:
  // Installs what later presentations use.
  // `state`: the shared state file's settings (the voice it sets, the
  // previews' speed). Until it is called the window is not opened.
  static void configure(std::shared_ptr<ports::StateModel> state, WelcomeContext context);
  // Opens the window, or brings the open, visible one to the front.
  static void presentNow();
  // The open window, if any.
  static QWidget* window();
  static WelcomeViewModel* model();
  // Whether `widget` is a welcome window.
  static bool isWelcomeWindow(const QWidget* widget);
};

}  // namespace murla::settings
