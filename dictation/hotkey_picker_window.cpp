/*
 * Lets the user record a key, choose how it acts, try it and save it. The recorder field grabs the
 * keyboard, turns a key event into a binding and hands it to the window, which keeps the edited
 * configuration to itself until Save passes it to the owner's handler. Switching the target throws
 * the edits away and loads the other key from the store. Recording starts on a later turn of the
 * main queue, and it must end before a test, a save or a close so that the keyboard is free again.
 */
#include "dictation/hotkey_picker_window.h"
#include "core/text.h"

#include "keys/key_monitors.h"
#include "platform/dispatch.h"
#include "platform/focus_ring.h"
#include "platform/global_hotkey.h"
#include "platform/key_watch.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

namespace murla::dictation {

using keys::Binding;
using keys::HotkeyConfig;
using keys::Mode;
using keys::kFnUnavailable;

namespace {

const QColor kOrange(255, 149, 0);
const QColor kGreen(52, 199, 89);

const char* kPrompt = "Press a key\u2026";
const char* kToggleOnlyTip = "This shortcut is toggle-only. Chords cannot reliably do press-and-hold.";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The hint, the conflict note and the test status are set small.
QFont smallFont(QFont font) {
  font.setPixelSize(11);
  return font;
}

// A switch's two sides are plain checkable buttons, checked one at a time
// here: in a button group Qt makes only the checked button a Tab stop, and
// Tab never reached the other side.
using Sides = std::array<QPushButton*, 2>;

// Side 0 and side 1 keep their meaning throughout: they index the titles, the object names and
// later the click handlers. The parent widget owns the buttons.
Sides makeSides(QWidget* parent, QLayout* row, std::array<const char*, 2> titles, std::array<const char*, 2> names) {
  Sides sides{};
  for (std::size_t i = 0; i < sides.size(); ++i) {
    sides[i] = new QPushButton(titles[i], parent);
    sides[i]->setObjectName(names[i]);
    sides[i]->setCheckable(true);
    sides[i]->setAutoDefault(false);
    row->addWidget(sides[i]);
  }
  return sides;
}

// Click handlers call this as well, because a click on a checkable button that is already checked
// unchecks it. setChecked emits no clicked signal, so the handlers are not entered again.
void checkOnly(const Sides& sides, std::size_t side) {
  for (std::size_t i = 0; i < sides.size(); ++i) sides[i]->setChecked(i == side);
}

// A problem with the key as the note shows it: a warning sign and a sentence.
QString noteText(std::string_view problem) {
  // The length is passed along because a string_view need not end in a null byte.
  QString text = QString::fromUtf8(problem.data(), static_cast<qsizetype>(problem.size()));
  if (text.isEmpty()) return text;
  // As an example, "key is in use" becomes "Key is in use." behind the warning sign; a full stop
  // already there is not doubled.
  text[0] = text[0].toUpper();
  if (!text.endsWith('.')) text += '.';
  return "\u26a0 " + text;
}

// X key symbols of the Qt keys a picker can meet without an X server (Qt's
// offscreen platform, synthetic events).
std::uint32_t keysymOfQtKey(int key) {
  // Letters come before the ASCII range, which contains them too and would give the capital. Qt's
  // Key_C turns into 'c', the symbol of the key without Shift.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<std::uint32_t>(key - Qt::Key_A + 'a');
  // In this range Qt's key codes and the X key symbols are the same numbers, so the value passes
  // through.
  if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) return static_cast<std::uint32_t>(key);
  // The function keys are consecutive in both numberings: F13 is 12 past F1 and gives 0xffbe + 12
  // = 0xffca.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return 0xffbe + static_cast<std::uint32_t>(key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Enter: return 0xff8d;
    case Qt::Key_Tab: return 0xff09;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Delete: return 0xffff;
    case Qt::Key_Insert: return 0xff63;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_Shift: return 0xffe1;
    case Qt::Key_Control: return 0xffe3;
    case Qt::Key_Alt: return 0xffe9;
    // Qt's Meta does not tell left from right here, so it counts as the left Super key.
    case Qt::Key_Meta:
    case Qt::Key_Super_L: return 0xffeb;
    case Qt::Key_Super_R: return 0xffec;
    // Zero means that no symbol is known for the key.
    default: return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- recorder

HotkeyRecorderField::HotkeyRecorderField(QWidget* parent) : QFrame(parent), label_(new QLabel(this)) {
  setObjectName("recorder");
  setFocusPolicy(Qt::StrongFocus);
  setFixedHeight(56);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(14);
  mono.setWeight(QFont::Medium);
  label_->setFont(mono);
  label_->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->addWidget(label_);
  setPlaceholder(kPrompt);
}

HotkeyRecorderField::~HotkeyRecorderField() { endRecording(); }

// While the field listens the new text is only remembered, so the prompt stays; Escape brings the
// remembered text back.
void HotkeyRecorderField::setPlaceholder(const QString& text) {
  placeholder_ = text;
  if (!listening_) label_->setText(text);
}

QString HotkeyRecorderField::text() const { return label_->text(); }

// A second call while listening does nothing, so two posted requests to record are harmless. On a
// hidden field only the flag and the prompt are set, and showEvent takes the keyboard later.
void HotkeyRecorderField::beginRecording() {
  if (listening_) return;
  listening_ = true;
  label_->setText(kPrompt);
  if (isVisible()) grabWhileListening(40);
  update();
}

void HotkeyRecorderField::grabWhileListening(int attemptsLeft) {
  // Checked again on each retry, since recording may have ended or the window may have been hidden
  // in the meantime.
  if (!listening_ || !isVisible()) return;
  // The whole keyboard comes here while recording, so a chord another
  // program (or our own search panel) holds is recorded, not fired.
  grabKeyboard();
  QWindow* window = this->window()->windowHandle();
  // The grab is attempted inside this condition, after the checks for a display and a native
  // window. Starting from 40, a refused grab is retried up to 40 times at 50 ms, about two seconds
  // in all, and then given up without an error.
  if (!platform::hasX11Display() || !window || window->setKeyboardGrabEnabled(true) || attemptsLeft <= 0) return;
  // The field may be destroyed before the timer fires; the pointer is null then and the retries
  // stop.
  QPointer<HotkeyRecorderField> self(this);
  platform::postMainAfter(std::chrono::milliseconds(50), [self, attemptsLeft] {
    if (self) self->grabWhileListening(attemptsLeft - 1);
  });
}

// Gives the keyboard back but leaves the label alone: the caller sets the text that should follow
// the prompt. Calling it when nothing is being recorded does nothing.
void HotkeyRecorderField::endRecording() {
  if (!listening_) return;
  listening_ = false;
  releaseKeyboard();
  update();
}

RecordedKey HotkeyRecorderField::recordedKey(const QKeyEvent& event) {
  RecordedKey key;
  const Qt::KeyboardModifiers mods = event.modifiers();
  key.shift = mods & Qt::ShiftModifier;
  key.control = mods & Qt::ControlModifier;
  key.alt = mods & Qt::AltModifier;
  key.super = mods & Qt::MetaModifier;
  // The scan code is used only with an X display, because the two lookups ask X. Synthetic events
  // carry the code 0 and take the path through Qt's key below, without an XKB name.
  if (const std::uint32_t code = event.nativeScanCode(); code != 0 && platform::hasX11Display()) {
    key.keysym = platform::unshiftedKeysym(code);
    key.xkbName = platform::xkbKeyName(code);
  }
  // Also covers a key code for which X gave no symbol.
  if (key.keysym == 0) key.keysym = keysymOfQtKey(event.key());
  return key;
}

void HotkeyRecorderField::keyPressEvent(QKeyEvent* event) {
  if (!listening_) {
    QFrame::keyPressEvent(event);
    return;
  }
  event->accept();  // nothing else reacts to a key pressed while recording
  const RecordedKey key = recordedKey(*event);
  // Only a bare Escape (0xff1b) cancels. With a modifier held it goes on to bindingForKey like
  // other keys.
  if (key.keysym == 0xff1b && !(key.shift || key.control || key.alt || key.super)) {
    endRecording();
    label_->setText(placeholder_);
    if (onCancel) onCancel();
    return;
  }
  const std::optional<Binding> binding = bindingForKey(key);
  if (!binding) return;  // not a hot key: keep listening
  // The label and the listening flag are settled before onCapture runs, so the handler finds a
  // field that has finished and a free keyboard.
  label_->setText(qs(binding->displayLabel()));
  endRecording();
  if (onCapture) onCapture(*binding);
}

// Takes the keyboard for a recording that began while the field was hidden; without one the call
// returns at once.
void HotkeyRecorderField::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  grabWhileListening(40);
}

// A hidden field must not keep the keyboard. The listening flag stays as it is, so a recording
// still open takes the keyboard again at the next show.
void HotkeyRecorderField::hideEvent(QHideEvent* event) {
  releaseKeyboard();
  QFrame::hideEvent(event);
}

void HotkeyRecorderField::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor border = listening_ ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid);
  p.setPen(QPen(border, 1));
  p.setBrush(QColor(255, 255, 255, 18));  // white at 7 %
  // The half-pixel inset keeps the one-pixel line inside the widget. In a field 428 wide, the rim
  // runs from 0.5 to 427.5 and covers whole pixels.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  QFrame::paintEvent(event);
}

// ---------------------------------------------------------------- window

HotkeyPickerWindow::HotkeyPickerWindow(HotkeyConfig current, ports::DefaultsStore& store, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      config_(std::move(current)),
      store_(store) {
  MURLA_ASSERT_MAIN_THREAD();
  setWindowTitle("Hotkey");
  setFixedSize(460, 348);
  // Made in the order the focus moves through them.
  QWidget* targets = makeTargetSwitch();
  auto* heading = new QLabel("Press the key you want to use for dictation.", this);
  heading->setObjectName("heading");
  QFont headingFont = heading->font();
  headingFont.setPixelSize(13);
  headingFont.setWeight(QFont::Medium);
  heading->setFont(headingFont);
  auto* hint = new QLabel("Press a function key (F13\u2013F19) or a shortcut with Super, Ctrl, Alt or Shift "
                          "(Super+Shift+Space).",
                          this);
  hint->setObjectName("hint");
  hint->setWordWrap(true);
  hint->setFont(smallFont(hint->font()));
  hint->setForegroundRole(QPalette::PlaceholderText);
  makeRecorderAndNote();
  QLayout* modeLine = makeModeLine();
  QLayout* testLine = makeTestLine();
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName("cancelButton");
  cancel->setAutoDefault(false);
  auto* save = new QPushButton("Save", this);
  save->setObjectName("saveButton");
  save->setDefault(true);  // Return

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(0);
  layout->addWidget(targets, 0, Qt::AlignHCenter);
  layout->addSpacing(14);
  layout->addWidget(heading);
  layout->addSpacing(4);
  layout->addWidget(hint);
  layout->addSpacing(14);
  layout->addWidget(recorder_);
  layout->addSpacing(6);
  layout->addWidget(conflictNote_);
  layout->addSpacing(6);
  layout->addLayout(modeLine);
  layout->addSpacing(18);
  layout->addLayout(testLine);
  layout->addStretch();
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addSpacing(10);
  buttons->addWidget(save);
  layout->addLayout(buttons);

  // Comes after the widgets have been made, because it connects to the recorder, the switches and
  // the test button.
  connectControls(cancel, save);
  // The recorder's rim tells that it listens, focused or not; the focus has
  // a mark of its own, on every control.
  platform::markFocusIn(this);
  refreshModeControl();
  refreshConflictNote();
  recordNextTurn();
}

QWidget* HotkeyPickerWindow::makeTargetSwitch() {
  auto* targets = new QWidget(this);
  auto* targetRow = new QHBoxLayout(targets);
  targetRow->setContentsMargins(0, 0, 0, 0);
  targetRow->setSpacing(0);
  targets_ = makeSides(targets, targetRow, {"Dictation", "Speak"}, {"targetDictation", "targetSpeak"});
  // Matches the initial value of target_, which is dictation.
  checkOnly(targets_, 0);
  return targets;
}

void HotkeyPickerWindow::makeRecorderAndNote() {
  recorder_ = new HotkeyRecorderField(this);
  // Shows the key in force now, which Escape would bring back to the label.
  recorder_->setPlaceholder(qs(config_.binding.displayLabel()));
  conflictNote_ = new QLabel(this);
  conflictNote_->setObjectName("conflictNote");
  conflictNote_->setWordWrap(true);
  conflictNote_->setFont(smallFont(conflictNote_->font()));
  QPalette orange = conflictNote_->palette();
  orange.setColor(QPalette::WindowText, kOrange);
  conflictNote_->setPalette(orange);
}

QLayout* HotkeyPickerWindow::makeModeLine() {
  auto* activation = new QLabel("Activation:", this);
  // Both sides sit in one widget of their own so that the tooltip about toggle-only keys can be
  // set on the pair.
  modeControl_ = new QWidget(this);
  auto* modeRow = new QHBoxLayout(modeControl_);
  modeRow->setContentsMargins(0, 0, 0, 0);
  modeRow->setSpacing(0);
  modes_ = makeSides(modeControl_, modeRow, {"Tap to toggle", "Push to talk"}, {"modeToggle", "modeHold"});
  auto* modeLine = new QHBoxLayout();
  modeLine->addWidget(activation);
  modeLine->addSpacing(10);
  modeLine->addWidget(modeControl_);
  modeLine->addStretch();
  return modeLine;
}

QLayout* HotkeyPickerWindow::makeTestLine() {
  testButton_ = new QPushButton("Test", this);
  testButton_->setObjectName("testButton");
  testButton_->setAutoDefault(false);
  testStatus_ = new QLabel(this);
  testStatus_->setObjectName("testStatus");
  testStatus_->setFont(smallFont(testStatus_->font()));
  auto* testLine = new QHBoxLayout();
  testLine->addWidget(testButton_);
  testLine->addSpacing(10);
  testLine->addWidget(testStatus_, 1);
  return testLine;
}

// The window's own reactions to its controls. Capturing this is fine for the recorder's callbacks
// because the recorder is a child of the window and goes with it.
void HotkeyPickerWindow::connectControls(QPushButton* cancel, QPushButton* save) {
  recorder_->onCapture = [this](const Binding& b) { captured(b); };
  recorder_->onCancel = [this] { finish(false); };
  connect(testButton_, &QPushButton::clicked, this, [this] { runTest(); });
  connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
  connect(save, &QPushButton::clicked, this, [this] { finish(true); });
  for (std::size_t side = 0; side < 2; ++side) {
    connect(modes_[side], &QPushButton::clicked, this, [this, side] {
      // Changes the edited copy only; the store and the live key learn of it through Save.
      config_.mode = side == 1 ? Mode::hold : Mode::toggle;
      checkOnly(modes_, side);
    });
    // The same steps as setTarget, taken from a click. Edits made for the other target and not
    // saved are lost in the reload.
    connect(targets_[side], &QPushButton::clicked, this, [this, side] {
      checkOnly(targets_, side);
      target_ = side == 1 ? ports::HotkeyTarget::speak : ports::HotkeyTarget::dictation;
      reloadTarget();
    });
  }
}

// Loads the target's key even when the target is the one already shown, so opening the picker
// again starts from what is stored.
void HotkeyPickerWindow::setTarget(ports::HotkeyTarget target) {
  MURLA_ASSERT_MAIN_THREAD();
  target_ = target;
  checkOnly(targets_, target == ports::HotkeyTarget::speak ? 1 : 0);
  reloadTarget();
}

void HotkeyPickerWindow::show() {
  MURLA_ASSERT_MAIN_THREAD();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  QWidget::show();
  // Raising and activating cover a window that is already open behind others; the X11 request is
  // made in addition to Qt's own.
  raise();
  activateWindow();
  platform::activateX11Window(winId(), 0);
}

void HotkeyPickerWindow::showSaveProblem(const std::string& message) {
  MURLA_ASSERT_MAIN_THREAD();
  // Takes the place of the note about the binding and stands until the next capture or change of
  // target refreshes it.
  conflictNote_->setText(noteText(text::withoutCodeMarks(message)));
  // finish has hidden the window before the save ran, so it has to be shown again for the message
  // to be seen.
  show();
}

// Closing from the title bar saves nothing. Ending the recording here clears the listening flag
// too, so the next show does not grab the keyboard for an old recording.
void HotkeyPickerWindow::closeEvent(QCloseEvent* event) {
  recorder_->endRecording();
  QWidget::closeEvent(event);
}

void HotkeyPickerWindow::keyPressEvent(QKeyEvent* event) {
  // Escape cancels in every state, as Cancel does (while the recorder
  // listens, it takes the key itself to the same end).
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    finish(false);
    return;
  }
  QWidget::keyPressEvent(event);
}

// A binding that cannot be held forces the mode to toggle. With push to talk chosen, recording
// such a chord changes the mode, and recording a holdable key afterwards does not change it back.
void HotkeyPickerWindow::captured(const Binding& binding) {
  config_.binding = binding;
  if (!binding.supportsHoldMode()) config_.mode = Mode::toggle;
  refreshModeControl();
  refreshConflictNote();
}

// Replaces the edited configuration with the stored one for target_, or with that target's
// default, and brings the controls in line with it.
void HotkeyPickerWindow::reloadTarget() {
  const bool speak = target_ == ports::HotkeyTarget::speak;
  config_ = speak ? HotkeyConfig::load(store_, HotkeyConfig::speakStorageKey, HotkeyConfig::speakDefault())
                  : HotkeyConfig::load(store_, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig());
  // Must come before the placeholder is set: while the field listens, setPlaceholder would leave
  // the prompt on the label instead of showing the loaded key.
  recorder_->endRecording();
  recorder_->setPlaceholder(qs(config_.binding.displayLabel()));
  refreshModeControl();
  refreshConflictNote();
  // The test is offered for the dictation key alone. An old result is cleared because it spoke of
  // another configuration.
  testButton_->setVisible(!speak);
  testStatus_->setVisible(!speak);
  testStatus_->clear();
  setWindowTitle(speak ? "Speak Hotkey" : "Dictation Hotkey");
  recordNextTurn();
}

// The hold side is checked only when the mode is hold and the binding allows it; otherwise the
// control shows toggle and the hold side is disabled.
void HotkeyPickerWindow::refreshModeControl() {
  const bool holdable = config_.binding.supportsHoldMode();
  checkOnly(modes_, config_.mode == Mode::hold && holdable ? 1 : 0);
  modes_[1]->setEnabled(holdable);
  modeControl_->setToolTip(holdable ? QString() : kToggleOnlyTip);
}

void HotkeyPickerWindow::refreshConflictNote() {
  // fn is the one binding that cannot work here: say so, and how to fix it.
  conflictNote_->setText(config_.binding.isModifier() ? noteText(kFnUnavailable) : QString());
}

void HotkeyPickerWindow::runTest() {
  // The keyboard is held while recording: the key under test would be
  // recorded instead of reaching its monitor.
  recorder_->endRecording();
  if (!onRunTest_) {
    setTestStatus("\u26a0 Test plumbing not wired.", kOrange);
    return;
  }
  setTestStatus("Hold or tap your key\u2026", palette().color(QPalette::PlaceholderText));
  // The test answers later through one of the three callbacks, and the window may be gone by then.
  QPointer<HotkeyPickerWindow> self(this);
  // The label is copied now, so a late success names the key that was tested even if another has
  // been recorded since.
  const QString label = qs(config_.binding.displayLabel());
  onRunTest_(
      config_,
      [self, label] {
        if (self) self->setTestStatus("\u2713 " + label + " is firing.", kGreen);
      },
      [self] {
        if (self) self->setTestStatus("No event in 5 s. This key may be swallowed by another app.", kOrange);
      },
      [self](const std::string& message) {
        if (self) self->setTestStatus("\u26a0 " + qs(text::withoutCodeMarks(message)), kOrange);
      });
}

// The colour goes into the label's palette, so it stays until the next status replaces it.
void HotkeyPickerWindow::setTestStatus(const QString& text, const QColor& colour) {
  QPalette p = testStatus_->palette();
  p.setColor(QPalette::WindowText, colour);
  testStatus_->setPalette(p);
  testStatus_->setText(text);
}

// The common end of Save, Cancel and Escape. The window is hidden and not destroyed, and without
// save the handler is not called, so the stored key stays as it was.
void HotkeyPickerWindow::finish(bool save) {
  recorder_->endRecording();
  // Hidden first: the owner may bring the window back with a problem.
  hide();
  if (save && onSave_) onSave_(config_, target_);
}

// Waits for the next turn so that the window's construction or the change of target is complete
// first. The constructor and setTarget may both post; the second request finds the field listening
// and changes nothing.
void HotkeyPickerWindow::recordNextTurn() {
  QPointer<HotkeyPickerWindow> self(this);
  platform::postMain([self] {
    if (self) self->recorder_->beginRecording();
  });
}

}  // namespace murla::dictation
