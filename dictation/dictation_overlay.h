#pragma once
// A pill drawn on screen while dictation works, so the user knows without
// looking at the menu whether it hears, is still turning speech into text,
// or failed (with a hint). It sits where the user chose: by the caret of
// the program being dictated into (found through AT-SPI, else by the
// pointer), in a bottom corner, or nowhere. It never takes the keyboard from the window
// being dictated into: it is an override-redirect window that accepts no
// focus and shows without activating. An error pill goes away after six
// seconds or on a click, which opens the dictation settings.
// Main queue only.

#include "dictation/model/dictation_pill.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"

#include <QWidget>

#include <array>
#include <chrono>
#include <functional>
#include <memory>

class QPropertyAnimation;
class QTimer;

namespace murla::dictation {

// The name posted when an error pill is clicked and nobody set onTapError.
inline constexpr const char* kOpenDictationSettings = "tts.openDictationSettings";

class DictationPillView : public QWidget {
 public:
  DictationPillView(DictationPillModel& model, QWidget* parent = nullptr);
  std::function<void()> onTapError;

  // The equaliser's bar heights (fractions) and the lit dot.
  const std::array<double, 4>& barHeights() const { return heights_; }
  int litDot() const { return dot_; }
  static constexpr std::array<double, 4> kInitialHeights = {0.55, 0.85, 0.4, 0.7};
  static constexpr double kMinBar = 3.0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void phaseChanged();
  DictationPillModel& model_;
  PillPhase::Kind shownKind_ = PillPhase::Kind::idle;
  std::array<double, 4> heights_ = kInitialHeights;
  int dot_ = 0;
  QTimer* barTimer_;
  QTimer* dotTimer_;
};

class DictationOverlay : public QWidget, public ports::DictationIndicator {
 public:
  explicit DictationOverlay(ports::DefaultsStore& store);
  ~DictationOverlay() override;

  // DictationIndicator.
  void update(const ports::DictationState& state) override;
  void setHotkeyHint(const std::string& label) override;
  void setTheme(const std::string& source) override;

  // A click on an error pill calls this instead of posting
  // kOpenDictationSettings.
  std::function<void()> onTapError;
  // Runs a click on an error pill (tests).
  void _selftestSimulateErrorTap() { errorTapped(); }

  const DictationPillModel& model() const { return model_; }
  DictationPillView& pill() { return *view_; }
  // Visible or fading in; a fading-out overlay still counts until it is gone.
  bool isShown() const { return isVisible(); }

 private:
  // How long the focused program may take to say where its caret is.
  static constexpr std::chrono::milliseconds kCaretPatience{150};

  void place();
  void moveNear(const QPoint& anchor);
  void fadeIn();
  void fadeOut();
  void errorTapped();
  void cancelErrorTimer();

  ports::DefaultsStore& store_;
  DictationPillModel model_;
  DictationPillView* view_;
  QPropertyAnimation* fade_;
  QTimer* errorTimer_;
  bool fadingOut_ = false;
};

}  // namespace murla::dictation
