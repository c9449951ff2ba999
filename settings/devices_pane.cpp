/*
 * Shows the paired devices and lets the user pair or remove one. A timer calls refresh(), which
 * fetches the list and hands it to show(); that rebuilds the card only if the list differs from
 * the one last drawn. Remove asks for confirmation, calls the unpair action and schedules one
 * extra refresh. No row is taken out directly: it goes when a later list no longer holds the
 * device.
 */
#include "settings/panes.h"

#include "platform/focus_ring.h"
#include "settings/model/settings_policy.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace murla::settings {

namespace {

constexpr int kRefreshMillis = 3000;
// Shorter than the regular interval, so a removed device can leave the page before the next
// ordinary tick.
constexpr int kAfterRemovalMillis = 1000;

// Blocks until the question is answered, and returns true only for the Remove button; Escape
// counts as Cancel through its reject role. exec() runs its own event loop, so the pane's timer
// goes on firing behind the box.
bool askToRemove(QWidget* parent, const std::string& label) {
  QMessageBox box(parent);
  box.setText(QStringLiteral("Remove ") + qs(label) + QStringLiteral("?"));
  box.setInformativeText(QStringLiteral("This iPhone will lose remote access until you pair it again."));
  QPushButton* remove = box.addButton(QStringLiteral("Remove"), QMessageBox::AcceptRole);
  box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.setDefaultButton(remove);
  platform::markFocusIn(&box);
  box.exec();
  return box.clickedButton() == remove;
}

class DevicesPane : public PaneScaffold {
 public:
  explicit DevicesPane(const PaneContext& context) : PaneScaffold(QStringLiteral("Devices")), context_(context) {
    auto* card = new SettingsCard(QStringLiteral("iPhone companion"), this);
    body_ = card->body();
    column()->addWidget(card);
    // Fills the page at once instead of after the first interval. body_ must already be set here,
    // because show() clears and fills that layout.
    refresh();
    auto* timer = new QTimer(this);
    timer->setInterval(kRefreshMillis);
    connect(timer, &QTimer::timeout, this, [this] { refresh(); });
    timer->start();
  }

  // Without a device source the page shows the pairing prompt, as for an empty list. With one, no
  // result and an empty list mean different things: the first leaves the page alone, the second
  // brings up the prompt.
  void refresh() {
    if (!context_.devices) {
      show({});
      return;
    }
    if (auto listed = context_.devices->list()) show(*listed);  // half-written: keep what is shown
  }

 private:
  void show(const std::vector<ports::PairedDevice>& devices) {
    // shown_ holds nothing until the first call, so even an empty first list gets drawn. A plain
    // vector would start out equal to that list, and the prompt would never appear.
    if (shown_ && *shown_ == devices) return;
    shown_ = devices;
    clearLayout(body_);
    auto* parent = body_->parentWidget();
    if (devices.empty()) {
      auto* pair = borderedButton(QStringLiteral("Pair iPhone\u2026"), "pairIPhone");
      connectPair(pair);
      body_->addWidget(trailingRow(
          captionLabel(QStringLiteral("Pair the iOS companion app to use your phone as a remote control."), nullptr),
          pair, parent));
      return;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
      body_->addWidget(row(devices[i], parent));
      // Dividers go between rows only: three devices get two here, and the one after the loop sets
      // off the pairing button.
      if (i + 1 < devices.size()) body_->addWidget(divider(parent));
    }
    body_->addWidget(divider(parent));
    auto* another = borderedButton(QStringLiteral("Pair another\u2026"), "pairAnother");
    connectPair(another);
    auto* spacer = new QWidget;
    body_->addWidget(trailingRow(spacer, another, parent));
  }

  void connectPair(QPushButton* button) {
    connect(button, &QPushButton::clicked, this, [actions = context_.actions] {
      if (actions.pairIPhone) actions.pairIPhone();
    });
  }

  QWidget* row(const ports::PairedDevice& device, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("device-") + qs(device.fingerprint));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    h->addWidget(symbolLabel("iphone", 16, row));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    auto* label = bodyLabel(qs(device.label), row);
    // By default a QLabel guesses the format, and a device label that contains tags would be
    // rendered as markup.
    label->setTextFormat(Qt::PlainText);
    texts->addWidget(label);
    const QDateTime paired = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(device.createdAtMs));
    std::optional<double> seenAgo;
    if (device.lastSeenAtMs) {
      // Milliseconds become seconds, so a gap of 90000 gives 90 and reads "1 minute ago". A
      // last-seen time ahead of this machine's clock would give a negative gap, which is raised to
      // 0.
      seenAgo = std::max(0.0, (static_cast<double>(QDateTime::currentMSecsSinceEpoch()) - *device.lastSeenAtMs) / 1000.0);
    }
    auto* subtitle = captionLabel(
        qs(DeviceSubtitle::make(utf8(QLocale().toString(paired.date(), QStringLiteral("d MMM yyyy"))), seenAgo)), row);
    subtitle->setObjectName("subtitle");
    texts->addWidget(subtitle);
    h->addLayout(texts, 1);
    auto* remove = borderedButton(QStringLiteral("Remove"), "remove", row);
    // The device is captured by value, since the reference points into a list that does not live
    // as long as the button.
    connect(remove, &QPushButton::clicked, this, [this, device] { removeDevice(device); });
    h->addWidget(remove);
    return row;
  }

  void removeDevice(const ports::PairedDevice& device) {
    // A confirmRemoval function in the context takes the place of the message box.
    const bool confirmed =
        context_.confirmRemoval ? context_.confirmRemoval(device.label) : askToRemove(window(), device.label);
    if (!confirmed) return;
    if (context_.actions.unpairDevice) context_.actions.unpairDevice(device.fingerprint);
    QPointer<DevicesPane> self(this);
    // If the pane is destroyed within the delay, the refresh is dropped.
    QTimer::singleShot(kAfterRemovalMillis, this, [self] {
      if (self) self->refresh();
    });
  }

  // A copy, because the timer and the button handlers use it long after the constructor has
  // returned.
  PaneContext context_;
  QVBoxLayout* body_ = nullptr;
  std::optional<std::vector<ports::PairedDevice>> shown_;
};

}  // namespace

std::unique_ptr<QWidget> makeDevicesPane(const PaneContext& context) { return std::make_unique<DevicesPane>(context); }

}  // namespace murla::settings
