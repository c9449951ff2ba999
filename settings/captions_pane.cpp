/*
 * Builds the captions page: one card with the on/off switch, and one with text size, opacity and
 * window position. The switch writes to the shared state model, while the sliders write to the
 * defaults store through ports::CaptionAppearance and update the label beside them. Every control
 * gets its starting value before its signal is connected, so building the page writes nothing
 * back. The handlers keep the store as a raw pointer, so it must outlive the page.
 */
#include "settings/panes.h"

#include "ports/caption_appearance.h"
#include "ports/defaults_store.h"
#include "core/notification_center.h"
#include "core/state_store.h"
#include "settings/model/settings_policy.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace murla::settings {

namespace {
// The opacity slider is continuous: thousandths of the whole.
constexpr int kOpacitySteps = 1000;

// Cuts the fraction instead of rounding it, so 17.9 would read "17 pt". Values that come from the
// slider are whole and pass unchanged.
QString sizeText(double size) { return QString::number(static_cast<long>(std::trunc(size))) + QStringLiteral(" pt"); }
// The tiny addition makes up for binary fractions: 0.29 * 100 comes out just under 29 and would be
// cut to 28 without it. A real fraction is still dropped, so 0.855 reads "85%".
QString opacityText(double opacity) {
  return QString::number(static_cast<long>(std::trunc(opacity * 100 + 1e-9))) + QStringLiteral("%");
}
}  // namespace

std::unique_ptr<QWidget> makeCaptionsPane(const PaneContext& context) {
  auto pane = std::make_unique<PaneScaffold>(QStringLiteral("Captions"));
  auto* first = new SettingsCard(QString(), pane.get());
  auto* show = new QCheckBox(QStringLiteral("Show caption window during narration"), first);
  show->setObjectName("captionsOn");
  show->setChecked(context.state->state().captions);
  // The handler takes its own copy of the state pointer, because the context is only a reference
  // borrowed for this call.
  QObject::connect(show, &QCheckBox::toggled, show, [state = context.state](bool on) {
    state->set(StateChange().captions(on));
  });
  first->body()->addWidget(show);
  first->body()->addWidget(captionLabel(
      QStringLiteral("The caption window karaokes the active word and lets you scrub through the current chunk."),
      first));
  pane->column()->addWidget(first);

  auto* appearance = new SettingsCard(QStringLiteral("Appearance"), pane.get());
  appearance->body()->setSpacing(12);
  ports::DefaultsStore* defaults = context.store;
  const double size = ports::CaptionAppearance::fontSize(*defaults);
  auto* sizeValue = captionLabel(sizeText(size), appearance, false);
  sizeValue->setObjectName("fontSizeValue");
  appearance->body()->addWidget(trailingRow(bodyLabel(QStringLiteral("Text size")), sizeValue, appearance));
  auto* sizeSlider = new QSlider(Qt::Horizontal, appearance);
  sizeSlider->setObjectName("fontSize");
  sizeSlider->setRange(static_cast<int>(ports::CaptionAppearance::minFontSize), static_cast<int>(ports::CaptionAppearance::maxFontSize));
  sizeSlider->setSingleStep(1);
  sizeSlider->setValue(static_cast<int>(std::lround(size)));
  // A QSlider tracks by default, so this runs for the steps passed during a drag and not just on
  // release. The stored size and the label therefore follow the handle.
  QObject::connect(sizeSlider, &QSlider::valueChanged, sizeSlider, [defaults, sizeValue](int value) {
    ports::CaptionAppearance::setFontSize(*defaults, value);
    sizeValue->setText(sizeText(value));
  });
  appearance->body()->addWidget(sizeSlider);
  appearance->body()->addWidget(divider(appearance));

  const double opacity = ports::CaptionAppearance::opacity(*defaults);
  auto* opacityValue = captionLabel(opacityText(opacity), appearance, false);
  opacityValue->setObjectName("opacityValue");
  appearance->body()->addWidget(trailingRow(bodyLabel(QStringLiteral("Opacity")), opacityValue, appearance));
  auto* opacitySlider = new QSlider(Qt::Horizontal, appearance);
  opacitySlider->setObjectName("opacity");
  // The range has to be set before the value. A new slider runs from 0 to 99 and clamps what it is
  // given, so a value of 850 set first would be cut to 99.
  opacitySlider->setRange(static_cast<int>(ports::CaptionAppearance::minOpacity * kOpacitySteps), kOpacitySteps);
  // Takes the nearest step: a stored 0.8504 puts the handle at 850. The stored number itself stays
  // as it is until the slider moves.
  opacitySlider->setValue(static_cast<int>(std::lround(opacity * kOpacitySteps)));
  QObject::connect(opacitySlider, &QSlider::valueChanged, opacitySlider, [defaults, opacityValue](int value) {
    // The cast matters: dividing two integers would give 0 for every step below 1000. Step 855 is
    // stored as 0.855, although the label shows whole percents.
    const double v = static_cast<double>(value) / kOpacitySteps;
    ports::CaptionAppearance::setOpacity(*defaults, v);
    opacityValue->setText(opacityText(v));
  });
  appearance->body()->addWidget(opacitySlider);
  appearance->body()->addWidget(divider(appearance));
  auto* reset = borderedButton(QStringLiteral("Reset"), "resetPosition");
  QObject::connect(reset, &QPushButton::clicked, reset,
                   [] { NotificationCenter::shared().post(ports::CaptionAppearance::resetPosition); });
  appearance->body()->addWidget(trailingRow(bodyLabel(QStringLiteral("Window position")), reset, appearance));
  pane->column()->addWidget(appearance);
  return pane;
}

}  // namespace murla::settings
