/*
 * Builds the dictation page from four cards: the hotkey, the behaviour switches, the indicator's
 * position and the setup checks. Switches and the position box write as soon as they change, to
 * the shared state model or to the defaults store. The hotkey label and the setup rows only
 * display: one refresh closure fills them, first directly and then from a timer. The buttons call
 * optional actions and get no result back, so whatever those change shows up at a later refresh.
 * The cards must be built before that closure, which captures their widgets. The store is held as
 * a raw pointer and must outlive the page.
 */
#include "settings/panes.h"

#include "core/service_state.h"
#include "keys/hotkey_config.h"
#include "settings/model/settings_policy.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace murla::settings {

namespace {

// A filled circle with a check or an exclamation mark; no text.
class SetupStatusBadge : public QWidget {
 public:
  explicit SetupStatusBadge(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }
  // The badge has no text, so the state is also given as an accessible name, which screen readers
  // can announce. update() only schedules a repaint; paintEvent then reads ok_.
  void setOk(bool ok) {
    ok_ = ok;
    setAccessibleName(ok ? QStringLiteral("Ready") : QStringLiteral("Needs setup"));
    update();
  }
  bool ok() const { return ok_; }
  static QColor color(bool ok) { return ok ? QColor::fromRgbF(0.3f, 0.78f, 0.42f) : QColor::fromRgbF(1.0f, 0.71f, 0.3f); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The shipped symbol: a green circle with a check, an amber one with an
    // exclamation mark (their colours are color(ok)).
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The symbol is requested in device pixels to stay sharp on scaled screens. At a ratio of 2
    // the 18 x 18 badge asks for a 36 x 36 image and draws it into its 18 x 18 rectangle.
    const qreal ratio = devicePixelRatioF();
    QImage image = settingsSymbol(ok_ ? "status-ok" : "status-attention", (QSizeF(size()) * ratio).toSize());
    image.setDevicePixelRatio(ratio);
    p.drawImage(QRectF(rect()), image);
  }

 private:
  // Starts as not ready, so the badge does not show a check before a fact has been passed in.
  bool ok_ = false;
};

// Borrowed pointers to the parts of one row that change. The widgets belong to their Qt parents,
// so copies of this struct refer to the same row and are valid only while the page exists.
struct SetupRow {
  SetupStatusBadge* badge;
  QLabel* status;
  QPushButton* button;  // null where nothing can be done from here

  void show(const ports::SetupFact& fact) const {
    badge->setOk(fact.ok);
    status->setText(qs(fact.text));
  }
};

// Each row uses the same inner object names, "badge", "status" and "action". Only the row's own
// name is distinct, so a lookup by name has to start from the row.
SetupRow addSetupRow(QVBoxLayout* body, QWidget* parent, const QString& title,
                     const std::optional<QString>& buttonText, const char* name) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(10);
  auto* badge = new SetupStatusBadge(row);
  badge->setObjectName("badge");
  h->addWidget(badge);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  texts->addWidget(bodyLabel(title, row));
  auto* status = captionLabel(QString(), row);
  status->setObjectName("status");
  status->setWordWrap(true);
  texts->addWidget(status);
  h->addLayout(texts, 1);
  QPushButton* button = nullptr;
  // Tests whether a text was given, not whether it is empty. An empty QString still makes a
  // button, as the model row needs, and std::nullopt makes none.
  if (buttonText) {
    button = borderedButton(*buttonText, "action", row);
    h->addWidget(button);
  }
  body->addWidget(row);
  return {badge, status, button};
}

// The dictation key and its Change button; the label is filled by refreshes.
QLabel* addHotkeyCard(PaneScaffold& pane, const ports::SettingsActions& actions) {
  auto* hotkey = new SettingsCard(QStringLiteral("Hotkey"), &pane);
  auto* label = monoLabel(QString());
  label->setObjectName("hotkeyLabel");
  auto* change = borderedButton(QStringLiteral("Change\u2026"), "changeHotkey");
  // The actions are copied into the handler because the parameter is only a reference. Each action
  // is tested before use, since calling an empty std::function throws std::bad_function_call.
  QObject::connect(change, &QPushButton::clicked, change, [actions] {
    if (actions.openHotkeyPicker) actions.openHotkeyPicker(ports::HotkeyTarget::dictation);
  });
  hotkey->body()->addWidget(trailingRow(label, change, hotkey));
  pane.column()->addWidget(hotkey);
  return label;
}

// The switches: two in the shared state file, low latency in the defaults.
void addBehaviorCard(PaneScaffold& pane, ports::DefaultsStore* store, const std::shared_ptr<ports::StateModel>& file) {
  const ServiceState state = file->state();
  auto* behavior = new SettingsCard(QStringLiteral("Behavior"), &pane);
  // The box is set before it is connected, so showing the saved value does not write it again. The
  // references captured here are used only during this function; `write` is moved into the
  // connection and carries its own copies of what it needs.
  auto addSwitch = [&](const QString& text, const char* name, bool on, std::function<void(bool)> write) {
    auto* box = new QCheckBox(text, behavior);
    box->setObjectName(name);
    box->setChecked(on);
    QObject::connect(box, &QCheckBox::toggled, box, std::move(write));
    behavior->body()->addWidget(box);
  };
  // Each switch sends a fresh StateChange with just its own field set, instead of writing back the
  // snapshot taken above, which may be out of date by then.
  addSwitch(QStringLiteral("Pause narration while talking"), "duck", state.duckOnDictation,
            [file](bool on) { file->set(StateChange().duckOnDictation(on)); });
  addSwitch(QStringLiteral("Voice commands (skip, pause, louder\u2026)"), "voiceCommands", state.voiceCommandsEnabled,
            [file](bool on) { file->set(StateChange().voiceCommandsEnabled(on)); });
  addSwitch(QStringLiteral("Low-latency mode (keep mic ready)"), "lowLatency",
            store->boolean(ports::kLowLatencyKey).value_or(false),
            [store](bool on) { store->setBoolean(ports::kLowLatencyKey, on); });
  behavior->body()->addWidget(captionLabel(
      QStringLiteral("Captures your first word instantly by keeping the mic ready. The desktop's mic indicator stays "
                     "on while Murla runs; no audio is recorded or sent until you start dictation. Takes full effect "
                     "after the next launch."),
      behavior));
  pane.column()->addWidget(behavior);
}

// Items are added in the order of ports::kOverlayPlaces, so an index in the box is also an index
// in that table, and both loading and saving rely on it. What is stored is the place's raw value,
// so a saved choice keeps its meaning if the table is reordered.
void addIndicatorCard(PaneScaffold& pane, ports::DefaultsStore* store) {
  auto* indicator = new SettingsCard(QStringLiteral("Dictation indicator"), &pane);
  auto* position = new QComboBox(indicator);
  position->setObjectName("position");
  for (const auto& place : ports::kOverlayPlaces)
    position->addItem(qs(std::string(place.label)), qs(std::string(place.raw)));
  // Selected before the signal is connected: with nothing stored the first place is shown, but not
  // saved until the user picks one.
  position->setCurrentIndex(static_cast<int>(IndicatorPosition::savedIndex(*store)));
  QObject::connect(position, &QComboBox::currentIndexChanged, position, [store](int index) {
    // QComboBox reports -1 when no item is selected; the test keeps that from becoming an index
    // into the table.
    if (index >= 0 && index < static_cast<int>(ports::kOverlayPlaces.size()))
      store->setString(ports::kOverlayPositionKey, ports::kOverlayPlaces[static_cast<std::size_t>(index)].raw);
  });
  indicator->body()->addWidget(trailingRow(bodyLabel(QStringLiteral("Position")), position, indicator));
  pane.column()->addWidget(indicator);
}

// One row per fact dictation stands on; a button only where something can
// be done from here.
struct SetupList {
  // recognizer and typing are built without a button, so their `button` is null and must not be
  // used. The other three have one.
  SetupRow model, recognizer, mic, typing, hearing;

  // Visibility of the hearing button hangs on the wording of the fact: it appears only if the
  // check failed and the text contains "choose another key". Rewording that message would hide the
  // button.
  void show(const ports::DictationSetup& s) const {
    model.show(s.model);
    // The button is created blank and gets its words here, so show() has to run before the page is
    // seen.
    model.button->setText(s.model.ok ? QStringLiteral("Re-download\u2026") : QStringLiteral("Download\u2026"));
    recognizer.show(s.recognizer);
    mic.show(s.microphone);
    typing.show(s.typing);
    hearing.show(s.hearing);
    // Offered only where another key would be heard.
    hearing.button->setVisible(!s.hearing.ok && s.hearing.text.find("choose another key") != std::string::npos);
  }
};

SetupList addSetupCard(PaneScaffold& pane, const ports::SettingsActions& actions) {
  auto* setup = new SettingsCard(QStringLiteral("Setup"), &pane);
  auto* body = setup->body();
  SetupList list;
  list.model = addSetupRow(body, setup, QStringLiteral("Dictation model"), QString(), "modelRow");
  body->addWidget(divider(setup));
  list.recognizer = addSetupRow(body, setup, QStringLiteral("Recogniser (whisper-cli)"), std::nullopt, "recognizerRow");
  body->addWidget(divider(setup));
  list.mic = addSetupRow(body, setup, QStringLiteral("Microphone"), QStringLiteral("Test"), "micRow");
  body->addWidget(divider(setup));
  list.typing = addSetupRow(body, setup, QStringLiteral("Typing into other windows"), std::nullopt, "accessRow");
  body->addWidget(divider(setup));
  list.hearing = addSetupRow(body, setup, QStringLiteral("Hearing the dictation key"),
                             QStringLiteral("Choose another key\u2026"), "inputRow");
  QObject::connect(list.model.button, &QPushButton::clicked, list.model.button, [actions] {
    if (actions.dictationDownloadModel) actions.dictationDownloadModel();
  });
  QObject::connect(list.mic.button, &QPushButton::clicked, list.mic.button, [actions] {
    if (actions.dictationTestMic) actions.dictationTestMic();
  });
  // Opens the same picker for the same target as the Change button in the Hotkey card.
  QObject::connect(list.hearing.button, &QPushButton::clicked, list.hearing.button, [actions] {
    if (actions.openHotkeyPicker) actions.openHotkeyPicker(ports::HotkeyTarget::dictation);
  });
  pane.column()->addWidget(setup);
  return list;
}

}  // namespace

std::unique_ptr<QWidget> makeDictationPane(const PaneContext& context) {
  auto pane = std::make_unique<PaneScaffold>(QStringLiteral("Dictation"));
  ports::DefaultsStore* store = context.store;
  QLabel* label = addHotkeyCard(*pane, context.actions);
  addBehaviorCard(*pane, store, context.state);
  addIndicatorCard(*pane, store);
  const SetupList setup = addSetupCard(*pane, context.actions);

  // Everything is captured by value, because the timer runs this after the function has returned.
  // SetupList holds only pointers, so the copy still reaches the real rows.
  auto refresh = [store, label, setup, facts = context.dictationSetup] {
    using keys::HotkeyConfig;
    // The key is loaded anew each time instead of being remembered, so one chosen elsewhere
    // appears at the next tick.
    const HotkeyConfig key = HotkeyConfig::load(*store, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig());
    // With no source of facts, the rows show a default-constructed DictationSetup.
    setup.show(facts ? facts->setup() : ports::DictationSetup{});
    label->setText(qs(key.binding.displayLabel()));
  };
  refresh();
  // The timer is a child of the pane and goes with it, so no refresh runs once the labels and rows
  // are gone.
  auto* timer = new QTimer(pane.get());
  timer->setInterval(kDictationRefreshMillis);
  QObject::connect(timer, &QTimer::timeout, timer, refresh);
  timer->start();
  return pane;
}

}  // namespace murla::settings
