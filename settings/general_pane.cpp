/*
 * Builds the general page: start at login, updates, the log folder and the welcome screen. It
 * stores nothing itself; each control calls a function from the context, and a click does nothing
 * where that function is not set. The login switch needs more care than the rest, because its
 * action returns no result: the real state is read again after a delay and the box is corrected if
 * it differs.
 */
#include "settings/panes.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace murla::settings {

std::unique_ptr<QWidget> makeGeneralPane(const PaneContext& context) {
  auto pane = std::make_unique<PaneScaffold>(QStringLiteral("General"));
  const ports::SettingsActions actions = context.actions;

  auto* first = new SettingsCard(QString(), pane.get());
  auto* login = new QCheckBox(QStringLiteral("Start at login"), first);
  login->setObjectName("startAtLogin");
  // If there is no function to ask, the box starts unticked.
  login->setChecked(actions.isStartAtLoginEnabled && actions.isStartAtLoginEnabled());
  QPointer<QCheckBox> guard(login);
  // The new tick is ignored because the action takes no value and only toggles. Box and setting
  // therefore stay in step only if they agreed before the click, which is what the delayed check
  // looks after.
  QObject::connect(login, &QCheckBox::toggled, login, [actions, guard](bool) {
    if (actions.toggleStartAtLogin) actions.toggleStartAtLogin();
    // The change lands later; show what is really there once it has.
    QTimer::singleShot(kLoginRecheckMillis, guard.data(), [actions, guard] {
      // The guard is null if the box was destroyed during the wait. Without a function to ask
      // there is nothing to compare with, and the box stays as clicked.
      if (!guard || !actions.isStartAtLoginEnabled) return;
      const bool enabled = actions.isStartAtLoginEnabled();
      if (enabled != guard->isChecked()) {
        // Holds back the box's signals until the end of this block. Otherwise setChecked would
        // emit toggled, and the handler above would toggle the setting once more. If the user
        // ticks the box but the setting is still off, the tick is simply taken away.
        const QSignalBlocker quiet(guard);
        guard->setChecked(enabled);
      }
    });
  });
  first->body()->addWidget(login);
  first->body()->addWidget(divider(first));
  // Only an updater that checks by itself has this switch to offer.
  if (actions.isAutoUpdateEnabled) {
    auto* updates = new QCheckBox(QStringLiteral("Check for updates automatically"), first);
    updates->setObjectName("autoUpdates");
    updates->setChecked(actions.isAutoUpdateEnabled());
    // Unlike the login switch, this one passes the wanted value on, and nothing is read back
    // afterwards.
    QObject::connect(updates, &QCheckBox::toggled, updates, [actions](bool on) {
      if (actions.setAutoUpdateEnabled) actions.setAutoUpdateEnabled(on);
    });
    first->body()->addWidget(updates);
  }
  auto* check = borderedButton(QStringLiteral("Check for Updates\u2026"), "checkForUpdates");
  QObject::connect(check, &QPushButton::clicked, check, [actions] {
    if (actions.checkForUpdates) actions.checkForUpdates();
  });
  first->body()->addWidget(trailingRow(bodyLabel(QStringLiteral("Updates")), check, first));
  pane->column()->addWidget(first);

  auto* second = new SettingsCard(QString(), pane.get());
  auto* logs = borderedButton(QStringLiteral("Open in File Manager"), "openLogFolder");
  QObject::connect(logs, &QPushButton::clicked, logs, [actions] {
    if (actions.openLogFolder) actions.openLogFolder();
  });
  second->body()->addWidget(trailingRow(bodyLabel(QStringLiteral("Logs")), logs, second));
  second->body()->addWidget(divider(second));
  auto* welcome = borderedButton(QStringLiteral("Show\u2026"), "showWelcome");
  QObject::connect(welcome, &QPushButton::clicked, welcome, [show = context.showWelcome] {
    if (show) show();
  });
  second->body()->addWidget(trailingRow(bodyLabel(QStringLiteral("Welcome screen")), welcome, second));
  pane->column()->addWidget(second);
  return pane;
}

}  // namespace murla::settings
