#pragma once
// The floating caption window: a borderless tool window that stays above
// other programs' windows on every desktop, never takes the keyboard focus,
// shows the caption panel, keeps its place and size in the user's defaults
// and stays inside the visible part of the screen. While another window of
// ours has the focus it gives up its place above the rest, so that window
// (a sheet, the settings, a note) is never covered by it. The coordinator,
// the control commands and the legacy modes push text, progress, counters,
// spectrum and status into it (CaptionWindowLogic) and hear the user's
// transport actions back through its callbacks. To the coordinator it is the
// captions contract (ports/captions.h).
//
// The toolkit window and its panel (and with them the fonts) are made when
// first needed: showing the window, or asking for its widgets or frame. A
// service that starts with captions off loads none of it. Given a queue for
// the fonts (loadFontsOn), the first show has that queue load them and
// builds the window when they are in.
//
// Main queue only; needs a QApplication.

#include "captions/model/caption_frame.h"
#include "captions/model/caption_window_logic.h"
#include "core/notification_center.h"
#include "ports/captions.h"

#include <QMetaObject>
#include <QFont>
#include <QRect>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QScreen;
class QString;
class QWidget;

namespace murla {

namespace platform {
class TaskQueue;
}

class CaptionPanelView;

class CaptionWindow : public CaptionWindowLogic, public ports::Captions {
 public:
  // The window, once made, starts hidden at the saved frame (or the default
  // one), clamped into the primary screen's visible area. Its frame and look
  // are read from and saved to `defaults` (required).
  explicit CaptionWindow(std::shared_ptr<ports::DefaultsStore> defaults);
  ~CaptionWindow() override;

  QWidget* window();
  CaptionPanelView* view();

  // Clamps the window into its screen's visible area, puts the waiting text
  // in when there are no words, and shows it on top without activating it.
  void show() override;
  void hide() override;
  bool isVisible() const override;
  // Whether the window holds its place above other programs' windows now:
  // true unless another window of ours has the focus (then the window
  // manager stacks it among the ordinary windows, right under that one).
  bool keptAbove() const;

  // The contract, on the logic above.
  void showText(std::string_view text) override { setText(text); }
  void showMessage(std::string_view text) override { setMessageText(text); }
  void showProgress(double fraction) override { updateProgress(fraction); }
  void showCounter(std::string_view text) override { setCounter(text); }
  void showSpectrum(std::vector<float> levels, std::vector<float> peaks) override {
    updateSpectrum(std::move(levels), std::move(peaks));
  }
  void showPaused(bool paused) override { setPaused(paused); }
  void showSpeed(double speed) override { setSpeed(speed); }
  void showIdle() override { setIdle(); }
  void showStatus(ports::NarrationStatus status) override { setStatus(status); }
  ports::NarrationStatus status() const override { return viewModel().status(); }
  void showLiveIndicator(HistoryCursor cursor) override { setLiveIndicator(cursor); }
  void showNewLiveCount(std::int64_t count) override { setNewLiveCount(count); }
  void showTheme(const HarnessTheme& theme) override { viewModel().setTheme(theme); }
  const HarnessTheme& theme() const override { return viewModel().theme(); }
  void setActions(ports::CaptionActions actions) override;

  // Opacity and font size from the caption appearance.
  void applyAppearance();
  // Forgets the saved frame and moves to the default one.
  void resetPosition();

  // The first show() returns at once: `queue` loads the font configuration,
  // Qt's list of fonts and the panel's families first (tens of milliseconds
  // of files and parsing) and asks the X server for the names the window
  // uses; the window is then built and shown on the main queue in a few
  // turns of its own. Without it the first show builds at once.
  void loadFontsOn(std::shared_ptr<platform::TaskQueue> queue);
  // Whether the window is built to its end, so that a show maps it at once:
  // with a queue for the fonts, once the first build's last piece has run
  // (tests).
  bool built() const;
  // What the panel's first build would load from the font configuration,
  // loaded on the calling thread (any: Qt's font database and fontconfig's
  // state are shared by all threads; only font engines are per thread).
  static void prepareFonts(const QString& textFamily);

  // The window is about to close (its close button, or the window manager).
  std::function<void()> onClose;

  // The window's frame with the origin at the bottom-left (y up), as stored.
  CaptionRect frame();
  // A screen's visible area in the same coordinates.
  static CaptionRect visibleFrame(const QScreen* screen);
  // Conversions between those coordinates and the toolkit's.
  static CaptionRect fromToolkit(const QRect& rect);
  static QRect toToolkit(const CaptionRect& frame);

 private:
  class Panel;
  // The toolkit window, made on the first call.
  Panel& panel();
  // The next piece of the first build, once the fonts are in.
  void buildStep();
  // Makes the window's backing store at its size, then touches its memory a
  // band of rows at a time, a step per call; true once all of it is in.
  bool prepareBackingStore();
  // On every desktop and out of the window lists: set before each mapping.
  void setWindowStates();
  // Moves the window into its screen's visible area.
  void clampToScreen();
  void persistFrame();
  // Above other programs' windows unless another window of ours has the focus.
  void followFocus();
  void setKeptAbove(bool above);

  std::shared_ptr<ports::DefaultsStore> defaults_;
  std::shared_ptr<platform::TaskQueue> fontQueue_;
  // `loaded` once the first build is done.
  enum class Fonts { unasked, loading, loaded } fonts_ = Fonts::unasked;
  // A show asked for while the fonts load; a hide takes it back.
  bool showPending_ = false;
  // The next piece of the first build.
  enum class Build { listFonts, fonts, panel, window, images, icon, store, states, done } build_ = Build::listFonts;
  // The panel's fonts whose engines the main thread has still to make, one a
  // pass, before the panel is.
  std::vector<QFont> fontsToWarm_;
  // The backing store's rows the first build has touched so far.
  int storeRowsReady_ = 0;
  // The first build set the window's states; its show need not.
  bool statesSet_ = false;
  // Outlived by the fonts' answer, which then finds the window gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<Panel> panel_;
  bool keptAbove_ = true;
  // The focused window of ours going away, when one has the focus.
  QMetaObject::Connection focusHidden_;
  QMetaObject::Connection focusGone_;
  CaptionPanelView* view_ = nullptr;
  QRect lastStored_;
  NotificationCenter::Observation appearanceObserver_;
  NotificationCenter::Observation resetObserver_;
};

}  // namespace murla
