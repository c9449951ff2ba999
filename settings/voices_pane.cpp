/*
 * Shows the voices, the narration speed, the pronunciation entries and two buttons that lead to
 * other features. Voice and speed are written to the shared state model and entries to the lexicon
 * directory, while the pane holds copies of what it last showed. A timer compares those copies
 * with their sources and redraws what differs, so a change made elsewhere appears too. Previews
 * run in the shared player, whose state comes back through showPreview() to the play buttons.
 */
#include "settings/panes.h"

#include "core/brand_palette.h"
#include "core/service_state.h"
#include "core/text.h"
#include "narration/text/lexicon.h"
#include "platform/focus_ring.h"
#include "settings/model/settings_policy.h"
#include "speech/voice_catalog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace murla::settings {

namespace {

using PreviewState = VoicePreviewController::State;

// The round play button of a voice row; its glyph and tooltip follow the
// preview's state for its own voice.
class PreviewPlayButton : public QPushButton {
 public:
  PreviewPlayButton(std::string voice, QWidget* parent) : QPushButton(parent), voice_(std::move(voice)) {
    setFixedSize(26, 26);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // Its face is all accent: the window's mark goes round it, a circle.
    platform::setFocusMark(this, {platform::FocusMark::Shape::ring, 16});
  }
  void setState(const PreviewState& state) {
    // One player serves all the rows: while one voice plays, the other rows' buttons read as idle.
    own_ = state.voice() == voice_ ? state.kind : PreviewState::Kind::idle;
    switch (own_) {
      case PreviewState::Kind::loading: setToolTip(QStringLiteral("Synthesizing preview\u2026")); break;
      case PreviewState::Kind::playing: setToolTip(QStringLiteral("Stop preview")); break;
      case PreviewState::Kind::error: setToolTip(QStringLiteral("Preview failed: ") + qs(text::withoutCodeMarks(state.message))); break;
      case PreviewState::Kind::idle: setToolTip(QStringLiteral("Preview ") + qs(voice_)); break;
    }
    update();
  }
  PreviewState::Kind shown() const { return own_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, 26, 26);
    p.setPen(Qt::NoPen);
    p.setBrush(accentGradient(r));
    p.drawEllipse(r);
    const Rgb& ink = murlaInkOnAccent();
    const QColor inkColor = QColor::fromRgbF(ink.red, ink.green, ink.blue);
    p.setBrush(inkColor);
    switch (own_) {
      case PreviewState::Kind::playing: p.drawRect(QRectF(9, 9, 8, 8)); break;
      case PreviewState::Kind::loading:
        // The dots lie at x 8, 13 and 18, evenly about the button's centre at 13.
        for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(8 + 5 * i, 13), 1.5, 1.5);
        break;
      case PreviewState::Kind::error:
        p.drawRect(QRectF(12, 7, 2.5, 8));
        // Under the middle of the bar, which starts at 12 and is 2.5 wide: 12 + 1.25 = 13.25.
        p.drawEllipse(QPointF(13.25, 18), 1.4, 1.4);
        break;
      case PreviewState::Kind::idle: {
        QPainterPath tri;
        tri.moveTo(10, 8);
        tri.lineTo(18, 13);
        tri.lineTo(10, 18);
        tri.closeSubpath();
        p.drawPath(tri);
        break;
      }
    }
  }

 private:
  std::string voice_;
  PreviewState::Kind own_ = PreviewState::Kind::idle;
};

// The selection mark: an accent disc with a check, or an empty ring.
class SelectionMark : public QWidget {
 public:
  explicit SelectionMark(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }
  void setSelected(bool selected) {
    selected_ = selected;
    update();
  }
  bool selected() const { return selected_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(1, 1, 16, 16);
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(accentGradient(r));
      p.drawEllipse(r);
      p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(5, 9.5), QPointF(8, 12.5), QPointF(13, 6)}));
    } else {
      p.setPen(QPen(secondaryColor(this), 1.2));
      // Drawn half a unit further in, since a pen straddles its path: the edge lies at 1.5 and the
      // 1.2 wide line reaches out to 0.9, still inside the widget.
      p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
    }
  }

 private:
  bool selected_ = false;
};

// A whole row takes a click and selects its voice. It is a Tab stop of
// its own, before its play button, where Space or Return selects the voice
// as a click does; the window's mark goes round the row.
class VoiceRow : public QWidget {
 public:
  VoiceRow(const speech::VoiceCatalog::Entry& entry, std::function<void()> onSelect, QWidget* parent)
      : QWidget(parent), onSelect_(std::move(onSelect)) {
    // markSelection() compares this name with the chosen voice, so it must stay the bare catalogue
    // id.
    setObjectName(qs(std::string(entry.id)));
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(qs(std::string(entry.name)) + QStringLiteral(" \u00B7 ") + qs(std::string(entry.descriptor)));
    platform::setFocusMark(this, {platform::FocusMark::Shape::ring, 6});
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 6, 0, 6);
    h->setSpacing(10);
    mark = new SelectionMark(this);
    h->addWidget(mark);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    texts->addWidget(bodyLabel(qs(std::string(entry.name)) + QStringLiteral(" \u00B7 ") + qs(std::string(entry.descriptor)), this));
    auto* id = captionLabel(qs(std::string(entry.id)), this, false);
    texts->addWidget(id);
    h->addLayout(texts, 1);
    play = new PreviewPlayButton(std::string(entry.id), this);
    play->setObjectName("play");
    h->addWidget(play);
  }
  SelectionMark* mark;
  PreviewPlayButton* play;

 protected:
  // Presses on the labels and the mark pass up to the row, while the play button keeps its own, so
  // previewing a voice does not select it.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && onSelect_) onSelect_();
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Enter on the number pad arrives with KeypadModifier set, and counts as a plain key.
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    const int key = event->key();
    if (plain && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select)) {
      if (onSelect_) onSelect_();
      return;  // taken: nothing else acts on it
    }
    QWidget::keyPressEvent(event);
  }

 private:
  std::function<void()> onSelect_;
};

class VoicesPane : public PaneScaffold {
 public:
  // The state is read first because the cards are built from voice_ and speed_. The speed card has
  // to precede the pronunciation card, whose showEntries() puts slider_ at the head of the Tab
  // order. context.state and context.preview are used without a check and must both be set.
  explicit VoicesPane(const PaneContext& context)
      : PaneScaffold(QStringLiteral("Voices")), context_(context), preview_(context.preview) {
    const ServiceState state = context_.state->state();
    voice_ = state.voice;
    speed_ = state.speed;
    buildVoiceCard();
    buildSpeedCard();
    buildLexiconCard();
    buildGeminiCard();
    buildHotkeyCard();
    previewToken_ = preview_->observe([this](const PreviewState& s) { showPreview(s); });
    // A preview may already be running in the shared player when the pane is made.
    showPreview(preview_->state());
    auto* timer = new QTimer(this);
    timer->setInterval(kVoicesRefreshMillis);
    connect(timer, &QTimer::timeout, this, [this] { tick(); });
    timer->start();
  }
  // The player can outlive the pane, and its observer holds `this`.
  ~VoicesPane() override { preview_->unobserve(previewToken_); }

 protected:
  void showEvent(QShowEvent* event) override {
    PaneScaffold::showEvent(event);
    // Shows at once what changed in the lexicon while the pane was hidden, without waiting for the
    // timer.
    showEntries(Lexicon::load(context_.lexiconDir));
  }

 private:
  void buildVoiceCard() {
    auto* card = new SettingsCard(QStringLiteral("Voice"), this);
    card->body()->setSpacing(4);
    const auto& all = speech::VoiceCatalog::all();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string id(all[i].id);
      auto* row = new VoiceRow(all[i], [this, id] { select(id); }, card);
      // A second click stops this voice while it plays. In the other states, loading and failed
      // included, the click asks for the preview again at the speed now shown.
      connect(row->play, &QPushButton::clicked, this, [this, id] {
        const PreviewState& s = preview_->state();
        if (s.kind == PreviewState::Kind::playing && s.voiceId == id) {
          preview_->stop();
        } else {
          preview_->play(id, speed_);
        }
      });
      rows_.push_back(row);
      card->body()->addWidget(row);
      if (all[i].id != all.back().id) card->body()->addWidget(divider(card));
    }
    markSelection();
    column()->addWidget(card);
  }

  void buildSpeedCard() {
    auto* card = new SettingsCard(QStringLiteral("Speed"), this);
    speedValue_ = captionLabel(QString(), card, false);
    speedValue_->setObjectName("speedValue");
    card->body()->addWidget(trailingRow(bodyLabel(QStringLiteral("Narration speed")), speedValue_, card));
    slider_ = new QSlider(Qt::Horizontal, card);
    slider_->setObjectName("speed");
    slider_->setRange(5, 25);  // tenths
    showSpeed();
    // A drag writes once: moving from 1.5 to 2.0 passes 16 to 20 and updates the label and speed_
    // on the way, but the state is set on release alone, with 2.0. dragging_ also holds tick() off
    // meanwhile.
    connect(slider_, &QSlider::sliderPressed, this, [this] { dragging_ = true; });
    connect(slider_, &QSlider::valueChanged, this, [this](int tenths) {
      speed_ = tenths / 10.0;
      speedValue_->setText(qs(text::formatSpeed(speed_)));
      // Keys and clicks: one step, one write.
      if (!slider_->isSliderDown()) context_.state->set(StateChange().speed(speed_));
    });
    connect(slider_, &QSlider::sliderReleased, this, [this] {
      dragging_ = false;
      context_.state->set(StateChange().speed(speed_));
    });
    card->body()->addWidget(slider_);
    column()->addWidget(card);
  }

  void buildLexiconCard() {
    auto* card = new SettingsCard(QStringLiteral("Pronunciation"), this);
    card->body()->addWidget(captionLabel(
        QStringLiteral("Teach Murla how to say words from your world. Speech only; captions keep the original text."),
        card));
    entriesBox_ = new QWidget(card);
    entriesBox_->setObjectName("lexiconEntries");
    entriesLayout_ = new QVBoxLayout(entriesBox_);
    entriesLayout_->setContentsMargins(0, 0, 0, 0);
    entriesLayout_->setSpacing(4);
    card->body()->addWidget(entriesBox_);
    card->body()->addWidget(divider(card));
    auto* addRow = new QWidget(card);
    auto* h = new QHBoxLayout(addRow);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    match_ = new QLineEdit(addRow);
    match_->setObjectName("lexiconMatch");
    match_->setPlaceholderText(QStringLiteral("Word"));
    say_ = new QLineEdit(addRow);
    say_->setObjectName("lexiconSay");
    say_->setPlaceholderText(QStringLiteral("Say it as"));
    add_ = borderedButton(QStringLiteral("Add"), "lexiconAdd", addRow);
    h->addWidget(match_, 1);
    h->addWidget(say_, 1);
    h->addWidget(add_);
    card->body()->addWidget(addRow);
    lexiconError_ = captionLabel(QString(), card);
    lexiconError_->setObjectName("lexiconError");
    lexiconError_->hide();
    card->body()->addWidget(lexiconError_);
    auto updateAdd = [this] { add_->setEnabled(LexiconEditor::canAdd(utf8(match_->text()), utf8(say_->text()))); };
    connect(match_, &QLineEdit::textChanged, this, updateAdd);
    connect(say_, &QLineEdit::textChanged, this, updateAdd);
    updateAdd();
    connect(add_, &QPushButton::clicked, this, [this] { addEntry(); });
    // Comes after the fields and the Add button are made, because showEntries() links them into
    // the Tab order.
    showEntries(Lexicon::load(context_.lexiconDir));
    column()->addWidget(card);
  }

  void buildGeminiCard() {
    auto* card = new SettingsCard(QStringLiteral("Gemini cloud TTS"), this);
    auto* text = captionLabel(
        QStringLiteral("Narration always uses local Kokoro (free, no key). Add your own Google Gemini key to enable "
                       "the cloud voice (Gemini 2.5 Flash) for the read-aloud command."),
        card);
    auto* button = borderedButton(QStringLiteral("Set key\u2026"), "geminiKey");
    // The handler keeps its own share of the sheets; where there are none, the button does
    // nothing.
    connect(button, &QPushButton::clicked, this, [sheets = context_.sheets] {
      if (sheets) sheets->editGeminiKey();
    });
    auto* row = trailingRow(text, button, card);
    card->body()->addWidget(row);
    column()->addWidget(card);
  }

  void buildHotkeyCard() {
    auto* card = new SettingsCard(QStringLiteral("Speak hotkey"), this);
    auto* button = borderedButton(QStringLiteral("Configure\u2026"), "speakHotkey");
    connect(button, &QPushButton::clicked, this, [actions = context_.actions] {
      if (actions.openHotkeyPicker) actions.openHotkeyPicker(ports::HotkeyTarget::speak);
    });
    card->body()->addWidget(
        trailingRow(captionLabel(QStringLiteral("Global hotkey to read the current selection aloud."), card, false),
                    button, card));
    column()->addWidget(card);
  }

  // voice_ changes before the state is set, so the mark moves at once and a tick() that reads the
  // same voice back finds nothing to do.
  void select(const std::string& id) {
    voice_ = id;
    markSelection();
    context_.state->set(StateChange().voice(id));
  }

  void markSelection() {
    // A voice the catalogue does not list leaves all rows unmarked.
    for (VoiceRow* row : rows_) row->mark->setSelected(utf8(row->objectName()) == voice_);
  }

  // Moves the slider without its signal, so a speed that came from the state is not written back
  // to it. The slider takes the nearest tenth within its range, 1.26 going to 13 and 3.0 to 25,
  // while speed_ keeps the exact value and the label is formatted from it.
  void showSpeed() {
    const QSignalBlocker quiet(slider_);
    slider_->setValue(static_cast<int>(std::lround(std::clamp(speed_, 0.5, 2.5) * 10)));
    speedValue_->setText(qs(text::formatSpeed(speed_)));
  }

  void showPreview(const PreviewState& state) {
    for (VoiceRow* row : rows_) row->play->setState(state);
  }

  // Called again and again by the timer, so an unchanged list must return early: a rebuild would
  // destroy the buttons under the pointer and the focus. shownEntries_ starts unset, not empty, so
  // the first call builds the list even when there are no entries and the hint has to appear.
  void showEntries(const std::vector<Lexicon::Entry>& entries) {
    if (shownEntries_ && *shownEntries_ == entries) return;
    // A focused remove button goes with its row: the focus is handed on in
    // the new list, never dropped (the next Tab would start the window over).
    const std::optional<std::size_t> focusedAt = focusedRemove();
    // Looked up in the old list, so it has to be copied before shownEntries_ is replaced.
    const std::string focusedMatch = focusedAt ? (*shownEntries_)[*focusedAt].match : std::string();
    shownEntries_ = entries;
    // Emptied along with the rows whose buttons it points to, and filled again by
    // makeLexiconRow().
    removes_.clear();
    clearLayout(entriesLayout_);
    if (entries.empty()) {
      auto* empty = captionLabel(QStringLiteral("No entries yet. Try mapping \"nginx\" to \"engine x\"."), entriesBox_);
      empty->setObjectName("lexiconEmpty");
      entriesLayout_->addWidget(empty);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entriesLayout_->addWidget(makeLexiconRow(entries[i]));
      if (i + 1 < entries.size()) entriesLayout_->addWidget(divider(entriesBox_));
    }
    // Tab in the order the card reads: the rows' remove buttons, then the
    // add row below them (new buttons would otherwise come last of all).
    std::vector<QWidget*> order{slider_};
    order.insert(order.end(), removes_.begin(), removes_.end());
    order.insert(order.end(), {match_, say_, add_});
    // Each call places one widget after its neighbour, so the pairs taken in order chain the whole
    // list.
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
    if (focusedAt) focusAfterChange(*focusedAt, focusedMatch);
  }

  // Which remove button holds the window's focus, if one does.
  std::optional<std::size_t> focusedRemove() const {
    const QWidget* focused = window()->focusWidget();
    for (std::size_t i = 0; focused && i < removes_.size(); ++i)
      if (removes_[i] == focused) return i;
    return std::nullopt;
  }

  // The same entry's button where it is still listed; else the one now at
  // its place (the next entry's), the last one when it was last, the Word
  // field when the list is empty.
  void focusAfterChange(std::size_t at, const std::string& match) {
    // With a, b and c listed, removing b at 1 leaves c at 1, which gets the focus. Removing c at 2
    // leaves two buttons, and min(2, 1) picks b. An entry added ahead of the focused one shifts
    // it, and the search by match follows it.
    const auto& shown = *shownEntries_;
    const auto same = std::find_if(shown.begin(), shown.end(), [&](const Lexicon::Entry& e) { return e.match == match; });
    if (same != shown.end()) at = static_cast<std::size_t>(same - shown.begin());
    QWidget* target = removes_.empty() ? static_cast<QWidget*>(match_) : removes_[std::min(at, removes_.size() - 1)];
    target->setFocus(Qt::OtherFocusReason);
  }

  // Also appends the row's button to removes_, so it must be called once per entry and in list
  // order, or focusedRemove() would point at the wrong entry.
  QWidget* makeLexiconRow(const Lexicon::Entry& entry) {
    auto* row = new QWidget(entriesBox_);
    row->setObjectName("lexiconRow");
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(10);
    h->addWidget(monoLabel(qs(entry.match), row));
    h->addWidget(captionLabel(QStringLiteral("\u2192"), row, false));
    // An entry may have nothing to say, and the row then states that instead of showing a blank.
    QLabel* say = entry.say.empty() ? captionLabel(QStringLiteral("(not spoken)"), row, false) : bodyLabel(qs(entry.say), row);
    // What the user typed is shown literally, even where it looks like markup.
    say->setTextFormat(Qt::PlainText);
    say->setObjectName("say");
    h->addWidget(say);
    h->addStretch(1);
    auto* remove = new QPushButton(QStringLiteral("\u00D7"), row);
    remove->setObjectName("remove");
    remove->setFlat(true);
    remove->setToolTip(QStringLiteral("Remove \"") + qs(entry.match) + QStringLiteral("\""));
    // The match is copied into the handler, since the entry it came from belongs to a list that a
    // later reload replaces.
    connect(remove, &QPushButton::clicked, this, [this, match = entry.match] {
      std::string error;
      Lexicon::removeEntry(match, context_.lexiconDir, &error);
      showLexiconError(error);
      // Read back from the directory, not edited in place, so an entry that could not be removed
      // there stays listed.
      showEntries(Lexicon::load(context_.lexiconDir));
    });
    h->addWidget(remove);
    removes_.push_back(remove);
    return row;
  }

  void addEntry() {
    if (const auto reason = LexiconEditor::add(utf8(match_->text()), utf8(say_->text()), context_.lexiconDir)) {
      showLexiconError(*reason);  // the fields keep what was typed
      return;
    }
    showLexiconError({});
    showEntries(Lexicon::load(context_.lexiconDir));
    // Clearing emits textChanged, which has the Add button judged again for the emptied fields.
    match_->clear();
    say_->clear();
  }

  // An empty reason hides the line, which is how a success clears an earlier failure.
  void showLexiconError(const std::string& reason) {
    lexiconError_->setText(qs(reason));
    lexiconError_->setVisible(!reason.empty());
  }

  void tick() {
    // During a drag the state still holds the speed from before it, and taking that over would
    // pull the handle back: with 1.5 stored and the handle at 2.0, it would jump to 15. The voice
    // and the entries wait for a later tick as well.
    if (dragging_ || slider_->isSliderDown()) return;
    const ServiceState state = context_.state->state();
    if (state.voice != voice_) {
      voice_ = state.voice;
      markSelection();
    }
    if (state.speed != speed_) {
      speed_ = state.speed;
      showSpeed();
    }
    showEntries(Lexicon::load(context_.lexiconDir));
  }

  PaneContext context_;
  std::shared_ptr<VoicePreviewController> preview_;
  int previewToken_ = 0;
  std::string voice_;
  double speed_ = 1.5;
  bool dragging_ = false;
  std::vector<VoiceRow*> rows_;
  QSlider* slider_ = nullptr;
  QLabel* speedValue_ = nullptr;
  QWidget* entriesBox_ = nullptr;
  QVBoxLayout* entriesLayout_ = nullptr;
  std::optional<std::vector<Lexicon::Entry>> shownEntries_;
  std::vector<QPushButton*> removes_;  // one per shown entry, in order
  QLineEdit* match_ = nullptr;
  QLineEdit* say_ = nullptr;
  QPushButton* add_ = nullptr;
  QLabel* lexiconError_ = nullptr;
};

}  // namespace

std::unique_ptr<QWidget> makeVoicesPane(const PaneContext& context) { return std::make_unique<VoicesPane>(context); }

}  // namespace murla::settings
