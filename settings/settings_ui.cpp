/*
 * Supplies the building blocks of the settings panes: tinted icons, text styles, buttons, rows,
 * and the scaffold and card that hold them. PaneScaffold and SettingsCard each set up a layout,
 * column_ and body_, for the content to go into. Widgets belong to the parent they are given, and
 * secondary text, icon and panel colours are worked out from the palette when the widget is made.
 */
#include "settings/settings_ui.h"

#include "core/brand_palette.h"
#include "platform/svg_image.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

// Resources compiled into a static library are registered by hand.
static void initSettingsIcons() { Q_INIT_RESOURCE(settings_icons); }

namespace murla::settings {

QString qs(const std::string& text) { return QString::fromStdString(text); }
std::string utf8(const QString& text) { return text.toStdString(); }

// The text colour at 55 % opacity rather than a fixed grey, so it suits light and dark palettes
// alike.
QColor secondaryColor(const QWidget* widget) {
  QColor c = widget->palette().color(QPalette::WindowText);
  c.setAlphaF(0.55);
  return c;
}

QImage settingsSymbol(std::string_view name, const QSize& pixels, const QColor& colour) {
  // The comma expression registers the icons on the first call only, before any path into them is
  // read.
  static const bool registered = (initSettingsIcons(), true);
  (void)registered;
  const QString path = QStringLiteral(":/murla/settings-icons/") +
                       QString::fromUtf8(name.data(), static_cast<int>(name.size())) + QStringLiteral(".svg");
  QImage image = platform::svgImage(path, pixels);
  if (image.isNull() || !colour.isValid()) return image;
  QPainter tint(&image);
  // SourceIn keeps the icon's alpha as a mask and replaces its colours: with secondaryColor() an
  // opaque pixel ends at alpha 0.55 and a clear one stays clear.
  tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
  tint.fillRect(image.rect(), colour);
  return image;
}

QLabel* symbolLabel(std::string_view name, int points, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("symbol"));
  label->setProperty("symbol", QString::fromUtf8(name.data(), static_cast<int>(name.size())));
  const qreal ratio = parent ? parent->devicePixelRatioF() : 1.0;
  // Drawn in device pixels, shown in logical ones: 15 points at a ratio of 1.25 are 18.75, so a 19
  // pixel image is made while the label stays 15 wide.
  const int pixels = static_cast<int>(std::ceil(points * ratio));
  QImage image = settingsSymbol(name, QSize(pixels, pixels), secondaryColor(label));
  image.setDevicePixelRatio(ratio);
  label->setPixmap(QPixmap::fromImage(image));
  label->setFixedSize(points, points);
  return label;
}

namespace {

// Lets a wheel event pass an unfocused control by: ignored, it goes on to
// the control's parents, up to the scroll area's view, which scrolls.
class WheelNeedsFocus : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    // The cast holds because wheelOnlyWhenFocused() installs this filter on widgets alone.
    auto* control = static_cast<QWidget*>(watched);
    if (control->hasFocus()) return false;
    // Both steps are needed: returning true keeps the control from changing its value, and
    // ignoring the event lets it travel on to the parents.
    event->ignore();
    return true;
  }
};

}  // namespace

// Covers the controls that exist under root now, at any depth, so it belongs after the pane is
// built; controls added later need another call. The filter keeps no state, so one serves them
// all.
void wheelOnlyWhenFocused(QWidget* root) {
  static auto* const filter = new WheelNeedsFocus;  // main queue; lives as long as the program
  for (QWidget* control : root->findChildren<QWidget*>()) {
    // Scroll bars keep the wheel: the column scrolls through them.
    const bool setting = (qobject_cast<QAbstractSlider*>(control) && !qobject_cast<QScrollBar*>(control)) ||
                         qobject_cast<QComboBox*>(control) || qobject_cast<QAbstractSpinBox*>(control);
    if (!setting) continue;
    // A drop-down or spin box would take the focus from the wheel itself.
    if (control->focusPolicy() == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(filter);
  }
}

// Leaves the layout itself ready for reuse. Widgets are deleted at once, so a widget in the layout
// must not cause this from its own signal. A spacer's widget() is null, for which delete does
// nothing.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

QLinearGradient accentGradient(const QRectF& r) {
  QLinearGradient g(r.topLeft(), r.topRight());
  const auto& colors = murlaAccentGradient().colors;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    // Stops are spread evenly: three colours land at 0, 0.5 and 1. A single colour goes to 0, as
    // the division would be 0 by 0.
    g.setColorAt(colors.size() == 1 ? 0 : double(i) / double(colors.size() - 1),
                 QColor::fromRgbF(colors[i].red, colors[i].green, colors[i].blue, colors[i].alpha));
  }
  return g;
}

PaneScaffold::PaneScaffold(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* heading = new QLabel(title, this);
  heading->setObjectName("paneTitle");
  QFont f = heading->font();
  f.setPixelSize(28);
  f.setBold(true);
  heading->setFont(f);
  auto* headingBox = new QWidget(this);
  auto* headingLayout = new QVBoxLayout(headingBox);
  headingLayout->setContentsMargins(24, 24, 24, 12);
  headingLayout->addWidget(heading);
  outer->addWidget(headingBox);
  // The heading stays outside the scroll area, so it keeps its place while the column moves.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // Makes the content follow the viewport's width, which matters because no horizontal bar is
  // there to reach what sticks out.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setBackgroundRole(QPalette::Window);
  auto* content = new QWidget(scroll);
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(24, 0, 24, 24);
  column_->setSpacing(16);
  column_->setAlignment(Qt::AlignTop);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);
}

void RoundedPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // A pen 1 wide is centred on the path, so the half-pixel inset keeps the border inside the
  // widget: at width 100 the path runs from 0.5 to 99.5 and the stroke from 0 to 100.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(shape, fill_);
  p.setPen(QPen(stroke_, 1));
  p.drawPath(shape);
}

SettingsCard::SettingsCard(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(8);
  if (!title.isEmpty()) {
    auto* heading = new QLabel(title.toUpper(), this);
    heading->setObjectName("cardTitle");
    QFont f = heading->font();
    f.setPixelSize(11);
    f.setWeight(QFont::DemiBold);
    heading->setFont(f);
    QPalette pal = heading->palette();
    pal.setColor(QPalette::WindowText, secondaryColor(this));
    heading->setPalette(pal);
    outer->addWidget(heading);
  }
  auto* frame = new RoundedPanel(palette().color(QPalette::Base), palette().color(QPalette::Mid), this);
  frame->setObjectName("cardBody");
  body_ = new QVBoxLayout(frame);
  body_->setContentsMargins(12, 12, 12, 12);
  body_->setSpacing(10);
  outer->addWidget(frame);
}

QLabel* bodyLabel(const QString& text, QWidget* parent) { return new QLabel(text, parent); }

QLabel* captionLabel(const QString& text, QWidget* parent, bool wraps) {
  auto* label = new QLabel(text, parent);
  QFont f = label->font();
  f.setPixelSize(11);
  label->setFont(f);
  label->setWordWrap(wraps);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, secondaryColor(label));
  label->setPalette(pal);
  return label;
}

void useMonospace(QWidget* widget, int pixelSize) {
  QFont mono = widget->font();
  mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
  // Zero or less keeps the size the widget already has.
  if (pixelSize > 0) mono.setPixelSize(pixelSize);
  widget->setFont(mono);
}

QLabel* monoLabel(const QString& text, QWidget* parent, int pixelSize) {
  auto* label = new QLabel(text, parent);
  // Left to itself, QLabel guesses the format and would render text that looks like HTML.
  label->setTextFormat(Qt::PlainText);
  useMonospace(label, pixelSize);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName("divider");
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

QPushButton* borderedButton(const QString& text, const char* objectName, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(objectName);
  // In a dialog, an auto-default button can be set off by Enter.
  button->setAutoDefault(false);
  return button;
}

QWidget* trailingRow(QWidget* leading, QWidget* trailing, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  // The row takes over both widgets. trailing may be null; the stretch then simply fills the rest
  // of the row.
  leading->setParent(row);
  layout->addWidget(leading, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  if (trailing) {
    trailing->setParent(row);
    layout->addWidget(trailing, 0, Qt::AlignVCenter);
  }
  return row;
}

}  // namespace murla::settings
