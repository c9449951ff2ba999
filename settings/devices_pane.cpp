#include "settings/panes.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace murla::settings {

// The paired-device list comes with the pairing files' reader; until then the
// pane offers pairing alone.
std::unique_ptr<QWidget> makeDevicesPane(const PaneContext& context) {
  auto pane = std::make_unique<PaneScaffold>(QStringLiteral("Devices"));
  auto* card = new SettingsCard(QStringLiteral("iPhone companion"), pane.get());
  auto* pair = borderedButton(QStringLiteral("Pair iPhone\u2026"), "pairIPhone");
  QObject::connect(pair, &QPushButton::clicked, pair, [actions = context.actions] {
    if (actions.pairIPhone) actions.pairIPhone();
  });
  card->body()->addWidget(trailingRow(
      captionLabel(QStringLiteral("Pair the iOS companion app to use your phone as a remote control."), nullptr), pair,
      card));
  pane->column()->addWidget(card);
  return pane;
}

}  // namespace murla::settings
