/*
 * Shows the window in which a Gemini API key is typed, saved or removed, with the state kept in
 * the model. Clicks and typing are passed to the model; refresh() reads its state back and builds
 * a new body only when something that decides the layout has changed, otherwise adjusting the
 * widgets already there. Both paths share field_ and save_, which buildForm() sets and which are
 * null in the phases without a form.
 */
#include "integrations/gemini_key_sheet.h"

#include "core/text.h"
#include "platform/focus_ring.h"

#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace murla::integrations {

namespace {



// The provider's page, without its scheme.
QString linkLabel() {
  QString page = QString::fromLatin1(GeminiKeyModel::kApiKeyPage);
  return page.mid(page.indexOf(QLatin1String("://")) + 3);
}

}  // namespace

// The parts of the state that decide which widgets stand in the body. The typed text is left out
// on purpose, so a keystroke doesn't replace the field under the user's cursor. Anything new that
// build() or buildForm() branches on belongs here too, or a change in it won't reach the window.
struct GeminiKeySheet::Shape {
  GeminiKeyModel::Phase phase;
  bool hasKey;
  bool loading;
  bool unavailable;
  bool removed;
  std::string error;
  bool operator==(const Shape&) const = default;
};

GeminiKeySheet::GeminiKeySheet(std::unique_ptr<GeminiKeyModel> model)
    : ModelSheet(Glyph::key, std::move(model)) {
  // Builds the first body, since shown_ is still null. A virtual call in a constructor runs this
  // class's own version, so a subclass's refresh() wouldn't be reached from here.
  refresh();
}

GeminiKeySheet::~GeminiKeySheet() = default;

GeminiKeySheet* GeminiKeySheet::presentNow(GeminiKeySetup setup) {
  auto* sheet = new GeminiKeySheet(std::make_unique<GeminiKeyModel>(std::move(setup), nullptr));
  sheet->present();
  return sheet;
}

void GeminiKeySheet::refresh() {
  const GeminiKeyModel::State& s = model_->state();
  const Shape shape{s.phase, s.currentKey.has_value(), s.loading, s.storeUnavailable.has_value(), s.removed,
                    s.errorMessage};
  if (!shown_ || !(*shown_ == shape)) {
    // Recorded before building, so a refresh() set off during build() finds the shapes equal and
    // doesn't start a second build.
    shown_ = std::make_unique<Shape>(shape);
    build();
  }
  // Written only when the two differ, because setText moves the cursor to the end. It doesn't emit
  // textEdited, so the text isn't sent back to setInput().
  if (field_ && field_->text() != qs(s.input)) field_->setText(qs(s.input));
  if (save_) save_->setEnabled(model_->canSave());
  fit();
}

void GeminiKeySheet::buildForm(QVBoxLayout* body) {
  const GeminiKeyModel::State& s = model_->state();
  body->addWidget(flowTitle(QStringLiteral("Gemini API Key")));
  body->addWidget(flowText(QStringLiteral(
      "Cloud TTS uses Google's Gemini 2.5 Flash. Murla doesn't ship with a key, you provide your own.")));
  auto* link = new GradientText(linkLabel(), sheetFont(12));
  link->setObjectName(QStringLiteral("keyPageLink"));
  makeLink(link, [] { openUrl(GeminiKeyModel::kApiKeyPage); });
  body->addWidget(makeRow({makeLabel(QStringLiteral("Get a key at"), sheetFont(12), grey(0.66), false), link,
                           nullptr},
                          6));
  if (s.storeUnavailable) {
    body->addWidget(makeLabel(
        QStringLiteral("Murla keeps the key only in your desktop's keyring, and none is running, so nothing can "
                       "be saved. Start GNOME Keyring or KWallet, then open this window again.\n") +
            qs(*s.storeUnavailable),
        sheetFont(12), failureRed()));
  }
  field_ = makeKeyField();
  body->addWidget(field_);

  // Stays null when no key is stored, and the row at the end then leaves the button out.
  QWidget* remove = nullptr;
  if (s.currentKey) {
    auto* button = new GhostButton(QStringLiteral("Remove key"), nullptr, true);
    // The handlers change only the model; the body follows when refresh() finds a different shape.
    // Passing this as the context ends the connection with the sheet, so the lambda can't run on a
    // destroyed one.
    QObject::connect(button, &QAbstractButton::clicked, this, [this] { model_->remove(); });
    remove = button;
  }
  auto* cancel = new GhostButton(QStringLiteral("Cancel"));
  QObject::connect(cancel, &QAbstractButton::clicked, this, [this] { model_->close(); });
  save_ = new BrandedButton(QStringLiteral("Save"));
  QObject::connect(save_, &QAbstractButton::clicked, this, [this] { model_->save(); });
  save_->setEnabled(model_->canSave());
  setDefaultButton(save_);
  setCancelButton(cancel);
  body->addWidget(remove ? makeRow({remove, nullptr, cancel, save_}, 8) : makeRow({nullptr, cancel, save_}, 8));
}

// A password field in a dark well like the sheet's other fields: no
// context menu, no input-method memory of what is typed.
QLineEdit* GeminiKeySheet::makeKeyField() {
  const GeminiKeyModel::State& s = model_->state();
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("geminiKeyField"));
  field->setEchoMode(QLineEdit::Password);
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                             Qt::ImhNoAutoUppercase);
  field->setContextMenuPolicy(Qt::NoContextMenu);
  field->setPlaceholderText(QStringLiteral("Paste your key here"));
  field->setFont(monoFont(13));
  // Focused, the outline turns accent and twice as thick (the padding gives
  // the pixel back, so the text stays put): at least 3:1 against the faint
  // outline it replaces and the dark panel around it.
  field->setStyleSheet(QStringLiteral(
      "QLineEdit { background: rgba(0, 0, 0, 0.4);"
      " border: 1px solid rgba(255, 255, 255, 0.14); border-radius: 6px; padding: 5px 8px; }"
      " QLineEdit:focus { border: 2px solid rgb(255, 181, 77); padding: 4px 7px; }"));
  platform::setFocusMark(field, {platform::FocusMark::Shape::own});
  // The colours through the palette, which the style sheet leaves alone: a
  // colour there would also make the hint its own at half strength, 1.97:1
  // in the disabled field (no keyring). Grey 0.6 on the dark field is about
  // 6.5:1, enabled or not.
  QPalette palette = field->palette();
  palette.setColor(QPalette::Text, QColor(235, 235, 235));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
  palette.setColor(QPalette::PlaceholderText, grey(0.6));
  field->setPalette(palette);
  // Set once for this field's lifetime: both conditions are part of Shape, so a change in either
  // makes a new field.
  field->setEnabled(!s.loading && !s.storeUnavailable);
  // Carries the typed text over into a rebuilt form. The signal connected below fires for the
  // user's edits only, not for setText.
  field->setText(qs(s.input));
  QObject::connect(field, &QLineEdit::textEdited, this,
                   [this](const QString& text) { model_->setInput(text.toStdString()); });
  return field;
}

void GeminiKeySheet::build() {
  using P = GeminiKeyModel::Phase;
  const GeminiKeyModel::State& s = model_->state();
  // Cleared before the old body goes, so neither refresh() nor the accessors can reach a widget of
  // the previous form.
  field_ = nullptr;
  save_ = nullptr;
  QVBoxLayout* body = resetBody(14);
  // Without a default case the compiler can warn about a phase that has no body here.
  switch (s.phase) {
    case P::loaded: buildForm(body); break;
    case P::saving:
      body->addWidget(makeRow({new Spinner, flowText(QStringLiteral("Saving to keyring\u2026")), nullptr}, 8));
      break;
    // Saving and removing both end in this phase; removed picks the wording.
    case P::saved:
      body->addWidget(makeConfirmation(
          s.removed ? QStringLiteral("Key removed from keyring") : QStringLiteral("Key saved to keyring"),
          s.removed ? QStringLiteral("Cloud TTS is off until you add a key. This window will close in a moment.")
                    : QStringLiteral("Cloud TTS is ready to use. This window will close in a moment.")));
      break;
    case P::error: {
      body->addWidget(makeLabel(qs(text::withoutCodeMarks(s.errorMessage)), sheetFont(13), failureRed()));
      auto* again = new GhostButton(QStringLiteral("Try again"));
      QObject::connect(again, &QAbstractButton::clicked, this, [this] { model_->tryAgain(); });
      auto* close = new GhostButton(QStringLiteral("Close"));
      QObject::connect(close, &QAbstractButton::clicked, this, [this] { model_->close(); });
      setCancelButton(close);
      body->addWidget(makeRow({nullptr, again, close}, 8));
      break;
    }
  }
}

}  // namespace murla::integrations
