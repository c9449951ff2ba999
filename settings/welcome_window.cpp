#include "settings/welcome_window.h"

#include "core/activation_policy.h"
#include "core/brand_palette.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/app_icon.h"
#include "platform/dispatch.h"
#include "platform/focus_ring.h"
#include "platform/window_placement.h"
#include "settings/model/settings_policy.h"
#include "settings/model/welcome_hotkey_copy.h"
#include "settings/settings_ui.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRadialGradient>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace murla::settings {

namespace {

// The page's own size, where the screen has room for it.
constexpr int kWidth = 520;
constexpr int kHeight = 640;
// The column's scroll bar: a lane in the column's right margin, its handle
// inset from the window's edge.
constexpr int kScrollLane = 14;

QColor rgb(const Rgb& c, double alpha = 1) { return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha * alpha); }
QColor grey(double level, double alpha = 1) { return QColor::fromRgbF(level, level, level, alpha); }

// A control that marks its own focus: the window's mark passes it by.
void drawsOwnFocusMark(QWidget* control) { platform::setFocusMark(control, {platform::FocusMark::Shape::own}); }

QLabel* styledLabel(const QString& s, int px, QColor color, bool wraps = true, QFont::Weight weight = QFont::Normal) {
  auto* label = new QLabel(s);
  QFont f = label->font();
  f.setPixelSize(px);
  f.setWeight(weight);
  label->setFont(f);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
  label->setWordWrap(wraps);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A feature card: white at 0.04 with a white 0.07 outline.
class FeatureCard : public RoundedPanel {
 public:
  FeatureCard() : RoundedPanel(grey(1, 0.04), grey(1, 0.07)) {}
};

class Dot : public QWidget {
 public:
  Dot() { setFixedSize(5, 11); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(accentGradient(QRectF(0, 6, 5, 5)));
    p.drawEllipse(QRectF(0, 6, 5, 5));
  }
};

QWidget* bullet(const QString& s) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  h->addWidget(new Dot, 0, Qt::AlignTop);
  h->addWidget(styledLabel(s, 12, grey(0.82)), 1);
  return row;
}

QWidget* bulletShortcut(const QString& key, const QString& s) {
  auto* row = new QWidget;
  row->setObjectName("shortcutBullet");
  row->setAccessibleName(s + QStringLiteral(". Shortcut ") + key + QStringLiteral("."));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  auto* chip = styledLabel(key, 11, grey(0.78), false, QFont::Medium);
  chip->setObjectName("keyChip");
  useMonospace(chip);
  chip->setContentsMargins(6, 2, 6, 2);
  chip->setStyleSheet(QStringLiteral("QLabel { background: rgba(255,255,255,18); border: 1px solid rgba(255,255,255,26);"
                                     " border-radius: 5px; }"));
  h->addWidget(chip, 0, Qt::AlignTop);
  auto* body = styledLabel(s, 12, grey(0.82));
  body->setObjectName("shortcutText");
  h->addWidget(body, 1);
  return row;
}

QWidget* featureCard(const QString& symbol, const QString& title, const QString& blurb,
                     const std::vector<QWidget*>& rows) {
  auto* card = new FeatureCard;
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(14, 14, 14, 14);
  v->setSpacing(10);
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* icon = styledLabel(symbol, 15, rgb(murlaAccentColors().front()), false, QFont::DemiBold);
  icon->setFixedWidth(22);
  icon->setAlignment(Qt::AlignCenter);
  header->addWidget(icon);
  header->addWidget(styledLabel(title, 14, grey(0.97), true, QFont::DemiBold), 1);
  v->addLayout(header);
  v->addWidget(styledLabel(blurb, 12, grey(0.7)));
  auto* list = new QVBoxLayout();
  list->setSpacing(7);
  list->setContentsMargins(0, 2, 0, 0);
  for (QWidget* row : rows) list->addWidget(row);
  v->addLayout(list);
  return card;
}

QPushButton* chipButton(const QString& title, const char* name) {
  auto* button = new QPushButton(title);
  button->setObjectName(name);
  button->setAutoDefault(false);
  // The window's mark rings it when the keyboard brings the focus (a style
  // sheet's focus state would show after a click too).
  button->setStyleSheet(QStringLiteral("QPushButton { color: rgb(184,184,184); background: rgba(255,255,255,18);"
                                       " border: 1px solid rgba(255,255,255,26); border-radius: 6px;"
                                       " padding: 4px 9px; font-size: 11px; font-weight: 500; outline: none; }"));
  platform::setFocusMark(button, {platform::FocusMark::Shape::ring, 9});
  return button;
}

QWidget* cheatRow(const QString& symbol, const QString& label, QPushButton* button) {
  auto* row = new QWidget;
  row->setAccessibleName(label);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 6, 0, 6);
  h->setSpacing(10);
  auto* icon = styledLabel(symbol, 13, rgb(murlaAccentColors().front()), false, QFont::Medium);
  icon->setFixedWidth(18);
  icon->setAlignment(Qt::AlignCenter);
  h->addWidget(icon);
  h->addWidget(styledLabel(label, 12, grey(0.8)), 1);
  h->addSpacing(8);
  if (button) h->addWidget(button);
  return row;
}

// The accent buttons' face: a rounded rectangle in the accent gradient.
void paintAccentFace(QPainter& p, const QRectF& button, double radius) {
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(button, radius, radius);
  p.fillPath(shape, accentGradient(button));
}

// The accent buttons draw themselves whole, so they draw their keyboard
// focus too: a ring in the ink colour just inside the edge, far above 3:1
// against the accent it covers.
void paintInkFocusRing(QPainter& p, const QRectF& button, double radius) {
  platform::paintFocusRing(p, button.adjusted(2, 2, -2, -2), radius - 1, rgb(murlaInkOnAccent()));
}

// The hear button: full width, the accent fill, a mark and a text per phase.
class HearButton : public QPushButton {
 public:
  HearButton() {
    setObjectName("hear");
    setMinimumHeight(44);
    setCursor(Qt::PointingHandCursor);
    drawsOwnFocusMark(this);
    setAccessibleDescription(QStringLiteral("Plays a voice preview"));
  }
  void setPhase(const WelcomeViewModel::Phase& phase) {
    phase_ = phase.kind;
    switch (phase_) {
      case WelcomeViewModel::Phase::Kind::idle: setText(QStringLiteral("Hear how it sounds")); break;
      case WelcomeViewModel::Phase::Kind::loading:
        setText(QStringLiteral("Preparing voice (first run downloads the voice engine)\u2026"));
        break;
      case WelcomeViewModel::Phase::Kind::playing: setText(QStringLiteral("Stop")); break;
      case WelcomeViewModel::Phase::Kind::error: setText(QStringLiteral("Try again")); break;
    }
    // Busy while the sample loads: it takes no press, yet stays enabled, so
    // the keyboard focus stays on it (disabled, it would pass the focus on
    // to the voice picker, which a second Space would open).
    busy_ = phase_ == WelcomeViewModel::Phase::Kind::loading;
    if (busy_) setDown(false);
    update();
  }
  bool isBusy() const { return busy_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintAccentFace(p, QRectF(rect()), 10);
    const QColor ink = rgb(murlaInkOnAccent());
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    const QFontMetrics fm(f);
    const int textWidth = fm.horizontalAdvance(text());
    const int total = 13 + 8 + textWidth;
    const double x0 = (width() - total) / 2.0, cy = height() / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    if (phase_ == WelcomeViewModel::Phase::Kind::playing) {
      p.drawRect(QRectF(x0 + 1, cy - 5.5, 11, 11));
    } else if (phase_ == WelcomeViewModel::Phase::Kind::loading) {
      p.setPen(QPen(ink, 2));
      p.setBrush(Qt::NoBrush);
      p.drawArc(QRectF(x0 + 1, cy - 5.5, 11, 11), 0, 270 * 16);
    } else {
      QPainterPath tri;
      tri.moveTo(x0 + 2, cy - 6);
      tri.lineTo(x0 + 12, cy);
      tri.lineTo(x0 + 2, cy + 6);
      tri.closeSubpath();
      p.drawPath(tri);
    }
    p.setPen(ink);
    p.drawText(QRectF(x0 + 21, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (platform::showsFocusMark(this)) paintInkFocusRing(p, QRectF(rect()), 10);
  }
  bool hitButton(const QPoint& pos) const override { return !busy_ && QPushButton::hitButton(pos); }
  void keyPressEvent(QKeyEvent* event) override {
    if (busy_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
      event->accept();  // taken, and nothing done
      return;
    }
    QPushButton::keyPressEvent(event);
  }

 private:
  WelcomeViewModel::Phase::Kind phase_ = WelcomeViewModel::Phase::Kind::idle;
  bool busy_ = false;
};

// "Done": ink text on the accent gradient, drawn whole with its focus ring.
class DoneButton : public QPushButton {
 public:
  DoneButton() : QPushButton(QStringLiteral("Done")) {
    setObjectName("done");
    setCursor(Qt::PointingHandCursor);
    drawsOwnFocusMark(this);
    QFont f = font();
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    setFont(f);
  }
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(text()) + 2 * 14, fm.height() + 2 * 7);
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintAccentFace(p, QRectF(rect()), 8);
    p.setOpacity(isDown() ? 0.85 : 1.0);
    p.setPen(rgb(murlaInkOnAccent()));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
    p.setOpacity(1.0);
    if (platform::showsFocusMark(this)) paintInkFocusRing(p, QRectF(rect()), 8);
  }
};

class WelcomeWidget : public QWidget {
 public:
  WelcomeWidget(std::shared_ptr<VoicePreviewController> preview, std::shared_ptr<ports::StateModel> state,
                const WelcomeContext& context)
      : model(std::make_unique<WelcomeViewModel>(std::move(preview), std::move(state))), context_(context) {
    setObjectName("WelcomeWindow");
    setWindowTitle(QString());
    setFixedSize(kWidth, kHeight);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setAttribute(Qt::WA_DeleteOnClose, true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, grey(0.06));
    pal.setColor(QPalette::WindowText, grey(0.97));
    setPalette(pal);
    setAutoFillBackground(false);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(header());
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("welcomeColumn");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The column is taller than the window: its scroll bar shows that more
    // is below, and how much. It stands in the column's right margin at all
    // times, so the column is as wide whether there is more or not; with
    // nothing to scroll it is disabled and shows no handle.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QScrollBar* bar = scroll->verticalScrollBar();
    bar->setObjectName("columnScrollBar");
    bar->setStyleSheet(platform::scrollLaneStyle(kScrollLane));
    QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar](int min, int max) { bar->setEnabled(max > min); });
    scroll->viewport()->setAutoFillBackground(false);
    auto* column = new QWidget;
    column->setAutoFillBackground(false);
    auto* c = new QVBoxLayout(column);
    c->setContentsMargins(24, 0, 24 - kScrollLane, 8);
    c->setSpacing(18);
    c->addWidget(hero());
    c->addWidget(listenSection());
    c->addWidget(talkSection());
    c->addWidget(getStarted());
    c->addStretch(1);
    scroll->setWidget(column);
    v->addWidget(scroll, 1);
    auto* line = new QFrame(this);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette lp = line->palette();
    lp.setColor(QPalette::Window, grey(1, 0.06));
    line->setPalette(lp);
    v->addWidget(line);
    v->addWidget(footer());

    model->setOnChange([this] { reflect(); });
    reflect();
    // Tab: the column, then its controls in reading order, then Done.
    QWidget::setTabOrder(scroll, hear_);
    // The accent buttons draw their own focus mark; the column and the voice
    // picker carry the window's, in the accent over the dark page.
    platform::markFocusIn(this, rgb(murlaAccentColors().front()));
    // The voice picker changes the voice by the wheel only once it has the
    // focus: a wheel over the column scrolls it.
    wheelOnlyWhenFocused(this);
  }

  // The window opens with its first control focused, however it was opened
  // (from the tray too, whose menu may still hold the keyboard as it shows).
  void focusFirstControl() { hear_->setFocus(Qt::ActiveWindowFocusReason); }

  std::unique_ptr<WelcomeViewModel> model;
  std::function<void()> onClosed;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const LinearGradient& bg = murlaPanelBackground();
    QLinearGradient fill(0, 0, 0, height());
    for (std::size_t i = 0; i < bg.colors.size(); ++i) {
      fill.setColorAt(bg.colors.size() == 1 ? 0 : double(i) / double(bg.colors.size() - 1), rgb(bg.colors[i]));
    }
    p.fillRect(rect(), fill);
    QRadialGradient glow(QPointF(0.05 * width(), -0.05 * height()), 320);
    glow.setColorAt(8.0 / 320.0, rgb(murlaBrandGlowColor(), 0.1));
    glow.setColorAt(1, Qt::transparent);
    p.fillRect(rect(), glow);
  }
  void keyPressEvent(QKeyEvent* event) override {
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
      // The focused button, as a Linux user expects (a busy one takes the
      // key and does nothing); Done, the default, where no button has the
      // focus.
      if (auto* focused = qobject_cast<QAbstractButton*>(focusWidget()); focused && isAncestorOf(focused)) {
        if (focused->isEnabled()) focused->click();
        return;
      }
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) refreshTalk();
    QWidget::changeEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    if (onClosed) {
      auto closed = std::move(onClosed);
      onClosed = nullptr;
      closed();
    }
    event->accept();
  }

 private:
  QWidget* header() {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(24, 24, 24, 16);
    h->setSpacing(12);
    const QIcon icon = platform::applicationIcon();
    if (!icon.isNull()) {
      auto* image = new QLabel(row);
      image->setObjectName("appIcon");
      image->setPixmap(icon.pixmap(44, 44));
      h->addWidget(image, 0, Qt::AlignTop);
    }
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* title = styledLabel(QStringLiteral("Welcome to Murla"), 18, grey(0.97), false, QFont::DemiBold);
    title->setObjectName("welcomeTitle");
    texts->addWidget(title);
    texts->addWidget(styledLabel(QStringLiteral("Your coding agent, out loud. Talk back without touching the keyboard."), 13, grey(0.66)));
    h->addLayout(texts, 1);
    return row;
  }

  QWidget* hero() {
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    hear_ = new HearButton;
    QObject::connect(hear_, &QPushButton::clicked, hear_, [this] {
      if (!hear_->isBusy()) model->hearOrStop();
    });
    v->addWidget(hear_);
    error_ = styledLabel(QString(), 11, QColor::fromRgbF(1.0, 0.45, 0.42), false, QFont::Medium);
    error_->setObjectName("previewError");
    error_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Wrapped whole: a failed sample names a step to carry out, and a cut
    // line would lose the command.
    error_->setWordWrap(true);
    error_->setTextFormat(Qt::PlainText);
    v->addWidget(error_);
    auto* pick = new QHBoxLayout();
    pick->setSpacing(8);
    pick->addWidget(styledLabel(QStringLiteral("Voice:"), 13, grey(0.66), false));
    voices_ = new QComboBox;
    voices_->setObjectName("voicePicker");
    // As wide as its longest voice, whose name would otherwise be cut.
    voices_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    QObject::connect(voices_, &QComboBox::activated, voices_, [this](int index) {
      model->setVoice(utf8(voices_->itemData(index).toString()));
    });
    pick->addWidget(voices_);
    pick->addStretch(1);
    v->addLayout(pick);
    return box;
  }

  QWidget* listenSection() {
    return featureCard(
        QStringLiteral("\u266A"), QStringLiteral("Listen: Murla reads your agent out loud"),
        QStringLiteral("Every reply from your coding agent gets narrated in a natural voice, so you can step away from "
                       "the screen and still follow along."),
        {bullet(QStringLiteral("Pick a voice above, then preview it with Hear how it sounds.")),
         bullet(QStringLiteral("A floating caption window karaoke-highlights each word as it speaks.")),
         bulletShortcut(qs(WelcomeHotkeyCopy::speakShortcut(*context_.store)),
                        QStringLiteral("Speak any selected text in any app.")),
         bullet(QStringLiteral("Local Kokoro voices are the default (free, private). Gemini cloud voices are optional in "
                               "Settings."))});
  }

  // The dictation key and what dictation stands on, as they are now.
  WelcomeHotkeyCopy::Talk currentTalk() const {
    using keys::HotkeyConfig;
    const HotkeyConfig key =
        HotkeyConfig::load(*context_.store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig());
    const ports::DictationSetup setup =
        context_.dictationSetup ? context_.dictationSetup->setup() : ports::DictationSetup{};
    return WelcomeHotkeyCopy::talk(key, setup);
  }

  QWidget* talkSection() {
    const WelcomeHotkeyCopy::Talk talk = currentTalk();
    QWidget* setupRow = bullet(qs(talk.setupLine));
    setupLine_ = setupRow->findChild<QLabel*>();
    setupLine_->setObjectName("talkSetup");
    QWidget* keyRow = bulletShortcut(qs(talk.keyChip), qs(talk.keyLine));
    keyChip_ = keyRow->findChild<QLabel*>("keyChip");
    keyLine_ = keyRow->findChild<QLabel*>("shortcutText");
    auto* card = featureCard(
        QStringLiteral("\u270E"), QStringLiteral("Talk: dictate into anything"),
        QStringLiteral("Tap-to-talk dictation turns your voice into text in whatever app is focused: your terminal, "
                       "editor, browser, chat."),
        {keyRow, setupRow, bullet(QStringLiteral("Works in any text field, no plugin or extension required."))});
    card->setObjectName("talkSection");
    return card;
  }

  // The facts change while the window is open (the model downloaded from the
  // tray, another key chosen): the rows say them anew whenever the user comes
  // back to the window.
  void refreshTalk() {
    const WelcomeHotkeyCopy::Talk talk = currentTalk();
    keyChip_->setText(qs(talk.keyChip));
    keyLine_->setText(qs(talk.keyLine));
    setupLine_->setText(qs(talk.setupLine));
    keyLine_->parentWidget()->setAccessibleName(qs(talk.keyLine) + QStringLiteral(". Shortcut ") + qs(talk.keyChip) +
                                                QStringLiteral("."));
  }

  QWidget* getStarted() {
    auto* card = new FeatureCard;
    card->setObjectName("getStarted");
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(14, 14, 14, 14);
    v->setSpacing(0);
    auto* heading = styledLabel(QStringLiteral("Get started"), 13, grey(0.97), false, QFont::DemiBold);
    heading->setContentsMargins(0, 0, 0, 10);
    v->addWidget(heading);
    v->addWidget(cheatRow(QStringLiteral("\u2630"),
                          QStringLiteral("The tray icon is home: voices, speed, history, and Settings all live there."),
                          nullptr));
    auto* setUp = chipButton(QStringLiteral("Set up"), "setUp");
    QObject::connect(setUp, &QPushButton::clicked, setUp, [sheets = context_.sheets] {
      if (sheets) sheets->connectClaudeCode();
    });
    v->addWidget(cheatRow(QStringLiteral(">_"), QStringLiteral("Connect Claude Code so its replies narrate automatically."), setUp));
    auto* pair = chipButton(QStringLiteral("Pair"), "pair");
    QObject::connect(pair, &QPushButton::clicked, pair, [sheets = context_.sheets] {
      if (sheets) sheets->pairIPhone();
    });
    v->addWidget(cheatRow(QStringLiteral("\u25AF"), QStringLiteral("Pair your iPhone to listen and talk on the go (optional)."), pair));
    return card;
  }

  QWidget* footer() {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(24, 14, 24, 14);
    h->addWidget(styledLabel(QStringLiteral("Reopen anytime from the tray menu (Welcome\u2026)"), 11, grey(0.44), false));
    h->addStretch(1);
    auto* done = new DoneButton;
    done->setParent(row);
    done->setDefault(true);
    QObject::connect(done, &QPushButton::clicked, this, [this] { close(); });
    h->addWidget(done);
    return row;
  }

  void reflect() {
    hear_->setPhase(model->phase());
    const bool failed = model->phase().kind == WelcomeViewModel::Phase::Kind::error;
    error_->setVisible(failed);
    if (failed) error_->setText(qs(text::withoutCodeMarks(model->phase().message)));
    const QSignalBlocker quiet(voices_);
    voices_->clear();
    for (const auto& item : model->pickerItems()) voices_->addItem(qs(item.text), qs(item.id));
    voices_->setCurrentIndex(voices_->findData(qs(model->voiceId())));
  }

  WelcomeContext context_;
  QLabel* keyChip_ = nullptr;
  QLabel* keyLine_ = nullptr;
  QLabel* setupLine_ = nullptr;
  HearButton* hear_ = nullptr;
  QLabel* error_ = nullptr;
  QComboBox* voices_ = nullptr;
};

// The page at its own size where the screen has room for it, else as tall
// as the room allows (the column scrolls; the header and the footer with
// Done stay whole).
void placeOn(QWidget* window, const QScreen& screen) {
  const QRect placed = platform::placeInside(screen.availableGeometry(), QSize(kWidth, kHeight),
                                             window->minimumSizeHint().height(), screen.devicePixelRatio());
  window->setFixedSize(placed.size());
  window->move(placed.topLeft());
}

WelcomeContext& installed() {
  static WelcomeContext context;
  return context;
}

std::shared_ptr<ports::StateModel>& installedState() {
  static std::shared_ptr<ports::StateModel> state;
  return state;
}

QPointer<WelcomeWidget>& current() {
  static QPointer<WelcomeWidget> window;
  return window;
}

}  // namespace

void WelcomeWindow::configure(std::shared_ptr<ports::StateModel> state, WelcomeContext context) {
  MURLA_ASSERT_MAIN_THREAD();
  installedState() = std::move(state);
  installed() = std::move(context);
}

void WelcomeWindow::presentNow() {
  MURLA_ASSERT_MAIN_THREAD();
  QPointer<WelcomeWidget>& remembered = current();
  if (remembered && remembered->isVisible()) {
    remembered->raise();
    remembered->activateWindow();
    return;
  }
  remembered = nullptr;  // one that exists but is hidden is not reused
  WelcomeContext& context = installed();
  const std::shared_ptr<ports::StateModel> state = installedState();
  if (!state || !context.store) {
    Log::shared()
        ->child({{"class", "WelcomeWindow"}, {"method", "presentNow"}})
        ->warn("welcome window asked for before it was configured; not shown");
    return;
  }
  ActivationPolicyCoordinator::shared().acquireRegular();
  auto preview = context.makePreview
                     ? context.makePreview()
                     : std::make_shared<VoicePreviewController>(VoicePreviewController::makeSynthesisQueue());
  auto* window = new WelcomeWidget(std::move(preview), state, context);
  QPointer<WelcomeWidget> self(window);
  ports::DefaultsStore* store = context.store;
  window->onClosed = [self, store] {
    OnboardingState::markShown(*store);
    if (current() == self) current() = nullptr;
    ActivationPolicyCoordinator::shared().releaseRegular();
  };
  remembered = window;
  if (QScreen* screen = QGuiApplication::primaryScreen()) placeOn(window, *screen);
  window->focusFirstControl();
  window->show();
  window->raise();
  window->activateWindow();
}

QWidget* WelcomeWindow::window() { return current().data(); }

WelcomeViewModel* WelcomeWindow::model() { return current() ? current()->model.get() : nullptr; }

bool WelcomeWindow::isWelcomeWindow(const QWidget* widget) { return dynamic_cast<const WelcomeWidget*>(widget) != nullptr; }

}  // namespace murla::settings
