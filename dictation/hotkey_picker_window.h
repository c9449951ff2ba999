#pragma once
// The hot-key picker: a small window with a switch between dictation and
// speak-selection, a field that records the next key press with the
// keyboard grabbed (Esc cancels), tap-to-toggle or push-to-talk, a note when
// the chosen key cannot work here, a test of the dictation key, and Cancel
// and Save. It implements HotkeyPicker; the owner applies what it saves.

#include "dictation/model/hotkey_recorder.h"

#include <QFrame>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QLayout;
class QPushButton;

namespace murla::dictation {

// Records one key press while listening; the label shows the prompt, the
// placeholder or what was captured.
class HotkeyRecorderField final : public QFrame {
 public:
  explicit HotkeyRecorderField(QWidget* parent = nullptr);
  ~HotkeyRecorderField() override;

  void beginRecording();
  void endRecording();
  bool isListening() const { return listening_; }
  void setPlaceholder(const QString& text);
  QString text() const;

  std::function<void(const keys::Binding&)> onCapture;
  std::function<void()> onCancel;  // Esc while listening

  // What a key event stands for: its unshifted symbol (from the X key code
  // when Qt runs on X11, else from Qt's key) and its XKB name.
  static RecordedKey recordedKey(const class QKeyEvent& event);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Takes the keyboard; on X11 again until the server grants it, since a
  // window that is not mapped yet cannot have it.
  void grabWhileListening(int attemptsLeft);

  QLabel* label_;
  QString placeholder_;
  bool listening_ = false;
};

class HotkeyPickerWindow final : public QWidget, public HotkeyPicker {
 public:
  HotkeyPickerWindow(keys::HotkeyConfig current, ports::DefaultsStore& store, QWidget* parent = nullptr);

  void setOnSave(SaveHandler handler) override { onSave_ = std::move(handler); }
  void setOnRunTest(TestHandler handler) override { onRunTest_ = std::move(handler); }
  void setTarget(ports::HotkeyTarget target) override;
  void show() override;
  void showSaveProblem(const std::string& message) override;

  const keys::HotkeyConfig& currentConfig() const { return config_; }
  ports::HotkeyTarget target() const { return target_; }
  HotkeyRecorderField* recorder() const { return recorder_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The constructor's parts, in the order the focus moves through them.
  QWidget* makeTargetSwitch();
  void makeRecorderAndNote();
  QLayout* makeModeLine();
  QLayout* makeTestLine();
  void connectControls(QPushButton* cancel, QPushButton* save);

  void captured(const keys::Binding& binding);
  void reloadTarget();
  void refreshModeControl();
  void refreshConflictNote();
  void runTest();
  void setTestStatus(const QString& text, const QColor& colour);
  void finish(bool save);
  void recordNextTurn();

  keys::HotkeyConfig config_;
  ports::DefaultsStore& store_;
  ports::HotkeyTarget target_ = ports::HotkeyTarget::dictation;
  SaveHandler onSave_;
  TestHandler onRunTest_;

  std::array<QPushButton*, 2> targets_;  // dictation, speak
  HotkeyRecorderField* recorder_;
  QLabel* conflictNote_;
  std::array<QPushButton*, 2> modes_;  // tap to toggle, push to talk
  QWidget* modeControl_;
  QPushButton* testButton_;
  QLabel* testStatus_;
};

}  // namespace murla::dictation
