#pragma once
// The look the integration sheets share: the dark panel with its glow, the
// brand header, the branded and ghost buttons, the success badge, the well
// behind code and logs, the terminal block, a small spinner. Colours come
// from the brand palette (core/brand_palette.h); sizes are pixels. Text
// uses the application's font family (tests pin DejaVu Sans) and a
// monospaced family for code.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QBoxLayout;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace murla {
struct LinearGradient;
struct Rgb;
}  // namespace murla

namespace murla::integrations {

// Grey g: red, green and blue all equal g.
QColor grey(double level, double alpha = 1.0);
QColor toColor(const Rgb& rgb, double alpha = 1.0);
// A gradient over `rect` in the palette's direction.
QLinearGradient gradientOver(const LinearGradient& gradient, const QRectF& rect);

QFont sheetFont(int pixels, QFont::Weight weight = QFont::Normal);
QFont monoFont(int pixels, QFont::Weight weight = QFont::Normal);

// Text in one colour; wraps unless `wrap` is false.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, bool wrap = true);
// A literal with `back-quoted` words shown as inline code, each kept whole
// on one line.
QLabel* makeCodeLabel(const std::string& literal, int pixels, const QColor& color);
// Plain text the user can select (commands); it takes the focus by Tab or a
// click (the keyboard then selects and copies).
QLabel* makeSelectable(const QString& text, const QFont& font, const QColor& color);

enum class Glyph { waveform, phone, key, terminal };

// A glyph from its shipped icon (packaging/icons/), over `box`, in `color`.
void paintGlyph(QPainter& painter, Glyph glyph, const QRectF& box, const QColor& color);
// The shipped icon `name` ("checkmark.svg") over `box`: in `color` when it
// is valid, in its own colours otherwise.
void paintIcon(QPainter& painter, const QString& name, const QRectF& box, const QColor& color);

// The brand mark (an accent circle with its glow and the glyph) and the
// word "Murla" in the accent gradient.
class BrandHeader : public QWidget {
 public:
  explicit BrandHeader(Glyph glyph, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Glyph glyph_;
};

// Text painted with a gradient (the word "Murla", the pairing code, links).
class GradientText : public QWidget {
 public:
  GradientText(QString text, QFont font, double tracking = 0, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QFont font_;
  double tracking_;
};

// What the sheets' buttons share. They draw themselves whole, so they draw
// their keyboard focus too: a mark of 3:1 or more against the pixels it
// covers. Busy, a button is dimmed and takes no press, yet stays enabled,
// so the keyboard focus stays on it (a disabled one would lose it to the
// next control, where a second key would land).
class SheetButton : public QAbstractButton {
 public:
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }
  // Whether a press would do anything now.
  bool pressable() const { return isEnabled() && isVisible() && !busy_; }

 protected:
  SheetButton(const QString& title, const QFont& font, QWidget* parent);
  bool hitButton(const QPoint& pos) const override;
  void keyPressEvent(QKeyEvent* event) override;
  // The opacity of the whole button: lower while disabled or busy.
  double fade() const;

 private:
  bool busy_ = false;
};

// The branded button: ink text on the accent gradient with its glow; its
// focus mark is an ink ring just inside the edge.
class BrandedButton : public SheetButton {
 public:
  explicit BrandedButton(const QString& title, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The ghost button: light text on a faint fill with a faint outline.
// `destructive` paints the text red. Its focus mark is an accent ring along
// the edge, over the dark panel.
class GhostButton : public SheetButton {
 public:
  explicit GhostButton(const QString& title, QWidget* parent = nullptr, bool destructive = false);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool destructive_;
};

// An accent circle with a check mark.
class SuccessBadge : public QWidget {
 public:
  explicit SuccessBadge(int diameter, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int diameter_;
};

// A green filled circle with a white check mark.
class CheckCircle : public QWidget {
 public:
  explicit CheckCircle(int diameter, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int diameter_;
};

// The small indeterminate progress indicator.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer* timer_;
  int step_ = 0;
};

// The well: a dark rounded field with a faint outline, its content inset by
// `inset` on every side.
class Well : public QFrame {
 public:
  explicit Well(int inset = 10, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* content_;
};

// Scrolling monospaced text on the well, between a minimum and a maximum
// height. New text never moves what the user sees.
class TerminalBlock : public QPlainTextEdit {
 public:
  TerminalBlock(int minHeight, int maxHeight, QWidget* parent = nullptr);
  void setTextKeepingPosition(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitHeight();
  int minHeight_;
  int maxHeight_;
};

// The window every sheet is: 540 wide, as tall as its content (re-fitted on
// every change) where the screen has room for it, else as tall as the room
// allows with its body scrolling; the dark panel with the radial glow behind
// a 24-pixel margin, the brand header above the body. A title bar with a
// close button only; the window moves when its background is dragged.
// Return presses the focused button, or the default button where no button
// has the focus; Escape presses the cancel button. The window opens with its
// first control focused, a link and a button that only cancels aside unless
// the view has nothing else; a body made anew focuses its first control
// again, or keeps the focus where the user put it (on the default or cancel
// button, else the button at the same place).
// The focused control is marked: the buttons draw their own mark, the rest
// carry the window's. Deleted when closed.
class SheetWindow : public QWidget {
 public:
  static constexpr int kWidth = 540;
  // The lane of the body's scroll bar, in the window's right margin.
  static constexpr int kScrollLane = 14;
  // The least of the body a window too tall for its screen keeps in view.
  static constexpr int kLeastBody = 120;

  explicit SheetWindow(Glyph glyph, QWidget* parent = nullptr);

  // Replaces the body (spacing between its children `spacing`).
  QVBoxLayout* resetBody(int spacing);
  // The buttons Return and Escape press; cleared by resetBody().
  void setDefaultButton(QAbstractButton* button) { defaultButton_ = button; }
  void setCancelButton(QAbstractButton* button) { cancelButton_ = button; }
  QAbstractButton* defaultButton() const { return defaultButton_; }
  QAbstractButton* cancelButton() const { return cancelButton_; }
  // Fits the height to the content at the fixed width, within the room the
  // screen has for it, and settles the focus on a new body.
  void fit();
  // The height the content asks for at the fixed width, screen aside; 0
  // before there is a body to measure.
  int contentHeight();
  // Centres the window, shows it and asks for the focus; it stays centred
  // as its content changes its height, until the user moves it.
  void present();

  // Called once when the window closes, however it closes.
  std::function<void()> onClosed;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QVBoxLayout* outer_;
  QScrollArea* scroll_;
  QWidget* body_ = nullptr;
  QPointer<QAbstractButton> defaultButton_;
  QPointer<QAbstractButton> cancelButton_;
  bool closed_ = false;
  bool placedByUs_ = false;
  // Where the focus was when the body was replaced, for its new body.
  enum class FocusRole { first, defaultButton, cancelButton, button };
  std::optional<FocusRole> focusToSettle_;
  int focusedButton_ = 0;
  // The control the window focused by itself (the user has not moved it).
  QPointer<QWidget> autoFocused_;

  void place();
  void settleFocus();
  // The window's height outside the scrolled body: margins and title row.
  int aroundBody() const;
};

// A sheet over a model: the model's changes redraw it, its close action
// closes the window, and closing the window (however it closes) stops what
// the model runs. The model checks as the window appears. A subclass calls
// refresh() once at the end of its constructor.
template <class Model>
class ModelSheet : public SheetWindow {
 public:
  Model& model() { return *model_; }

 protected:
  ModelSheet(Glyph glyph, std::unique_ptr<Model> model) : SheetWindow(glyph), model_(std::move(model)) {
    model_->onChange = [this] { refresh(); };
    model_->setOnClose([this] { close(); });
    onClosed = [this] { model_->windowClosed(); };
  }
  ~ModelSheet() override {
    model_->onChange = nullptr;
    model_->windowClosed();
  }
  void showEvent(QShowEvent* event) override {
    SheetWindow::showEvent(event);
    model_->appear();
  }
  virtual void refresh() = 0;

  std::unique_ptr<Model> model_;
};

// The end of a flow that closes by itself: a green check beside a title
// and a note.
QWidget* makeConfirmation(const QString& title, const QString& note);

// Logic code keeps UTF-8 std::string; the widgets want QString.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// The red of failures and destructive actions.
QColor failureRed();
// The pairing and key sheets' title (17 px semibold white) and secondary
// lines (13 px grey).
QLabel* flowTitle(const QString& text);
QLabel* flowText(const QString& text);

// A row of widgets (centre aligned, `spacing` between them); nullptr in
// `items` stands for a flexible spacer.
QWidget* makeRow(std::initializer_list<QWidget*> items, int spacing);

// Puts `text` on the clipboard as plain text.
void copyToClipboard(const std::string& text);
// Opens `url` in the default browser; nothing for an address that is not one.
void openUrl(const std::string& url);
// Makes `widget` a link: a Tab stop (the window's mark shows its focus)
// that calls `open` on a click, or on Return or Space while it has the
// focus, as a button does.
void makeLink(QWidget* widget, std::function<void()> open);

}  // namespace murla::integrations
