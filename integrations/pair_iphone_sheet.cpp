/*
 * Draws the pairing flow's current state and turns button presses into calls on the model. A
 * one-second timer calls the model while the sheet is on screen, and refresh() reads the model's
 * state back. It compares status, code and message with what the body shows and has build()
 * replace the body only when one of them differs. The countdown stays out of that comparison, so
 * the passing time changes one label and nothing else.
 */
#include "integrations/pair_iphone_sheet.h"

#include "core/text.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace murla::integrations {

namespace {


QLabel* callout(const QString& text) { return makeLabel(text, sheetFont(12), grey(0.66)); }

// The code on its dark rounded box, the full width of the sheet.
class CodeBox : public QWidget {
 public:
  explicit CodeBox(const QString& code) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 18, 0, 18);
    auto* text = new GradientText(code, monoFont(44, QFont::Bold), 4);
    text->setObjectName(QStringLiteral("pairCode"));
    layout->addWidget(text, 0, Qt::AlignHCenter);
    // Takes the full width on offer but keeps the height of the code plus 18 px above and below,
    // so spare height in the sheet does not stretch the box.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(0, 0, 0, 0.3));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }
};

}  // namespace

PairIPhoneSheet::PairIPhoneSheet(std::unique_ptr<PairIPhoneModel> model)
    : ModelSheet(Glyph::phone, std::move(model)), ticker_(new QTimer(this)) {
  ticker_->setInterval(1000);
  QObject::connect(ticker_, &QTimer::timeout, this, [this] { model_->tick(); });
  // The ticks stop before the model is told that its window is gone, so the timer does not call
  // into a flow that has just been ended.
  onClosed = [this] {
    ticker_->stop();
    model_->windowClosed();
  };
  // shown_ is still empty, so this call builds the first body and the window has its content
  // before it is presented.
  refresh();
}

PairIPhoneSheet* PairIPhoneSheet::presentNow(PairIPhoneSetup setup) {
  // No close callback is passed, because the window it would close does not exist yet; the model
  // takes one later through setOnClose().
  auto* sheet = new PairIPhoneSheet(std::make_unique<PairIPhoneModel>(std::move(setup), nullptr));
  sheet->present();
  return sheet;
}

void PairIPhoneSheet::showEvent(QShowEvent* event) {
  ticker_->start();
  ModelSheet::showEvent(event);
}

void PairIPhoneSheet::hideEvent(QHideEvent* event) {
  ticker_->stop();
  SheetWindow::hideEvent(event);
}

void PairIPhoneSheet::refresh() {
  const PairIPhoneModel::State& s = model_->state();
  const auto shape = std::make_tuple(s.status, s.code, s.errorMessage);
  // Rebuilding on every tick would replace the buttons once a second, along with the keyboard
  // focus or a press in progress. From 4:12 to 4:11 the three values are equal and the body stays;
  // a new code differs and brings a new body.
  if (!shown_ || *shown_ != shape) {
    shown_ = shape;
    build();
  }
  // Null in the states that have no countdown, since build() clears it and only the showingCode
  // case sets it.
  if (countdown_) countdown_->setText(qs(model_->countdownText()));
  fit();
}

void PairIPhoneSheet::build() {
  using S = PairIPhoneModel::Status;
  const PairIPhoneModel::State& s = model_->state();
  // The label belongs to the body about to be replaced, so the pointer is dropped first; otherwise
  // refresh() could write to a label that is gone.
  countdown_ = nullptr;
  QVBoxLayout* body = resetBody(s.status == S::showingCode ? 16 : 14);
  // Besides making the button, this registers it as the sheet's cancel button. The checking,
  // startingDaemon and paired states do not call it and so set no cancel button here.
  auto closeButton = [this](const QString& text) {
    auto* button = new GhostButton(text);
    QObject::connect(button, &QAbstractButton::clicked, this, [this] { model_->close(); });
    setCancelButton(button);
    return button;
  };
  switch (s.status) {
    case S::checking:
      body->addWidget(makeRow({new Spinner, flowText(QStringLiteral("Generating pairing code\u2026")), nullptr}, 8));
      break;
    case S::daemonNotRunning: {
      body->addWidget(flowTitle(QStringLiteral("The Murla daemon isn\u2019t running")));
      body->addWidget(flowText(QStringLiteral(
          "Murla can start it for you. The daemon hosts the bridge HTTP server your iPhone connects to.")));
      // Starting the daemon needs both node and ctl.js. Without them the main button runs the flow
      // again, after the user has had the chance to install Node.js, instead of trying a start
      // that cannot work.
      const bool resolvable = model_->ctlResolvable();
      QAbstractButton* primary = nullptr;
      if (!resolvable) {
        body->addWidget(flowText(
            QStringLiteral("Pairing needs Node.js, which Murla couldn\u2019t find. Install it, then try again:")));
        auto* well = new Well(8);
        well->content()->addWidget(makeSelectable(QString::fromLatin1(kInstallNodeCommand), monoFont(12), grey(0.92)));
        auto* copy = new GhostButton(QStringLiteral("Copy"));
        QObject::connect(copy, &QAbstractButton::clicked, [] { copyToClipboard(kInstallNodeCommand); });
        body->addWidget(makeRow({well, copy, nullptr}, 10));
        primary = new BrandedButton(QStringLiteral("Try again"));
        QObject::connect(primary, &QAbstractButton::clicked, this, [this] { model_->startFlow(); });
      } else {
        primary = new BrandedButton(QStringLiteral("Start daemon"));
        QObject::connect(primary, &QAbstractButton::clicked, this, [this] { model_->spawnDaemonAndRetry(); });
      }
      setDefaultButton(primary);
      body->addWidget(makeRow({primary, nullptr, closeButton(QStringLiteral("Close"))}, 8));
      break;
    }
    case S::startingDaemon:
      body->addWidget(makeRow({new Spinner, flowText(QStringLiteral("Starting daemon\u2026")), nullptr}, 8));
      break;
    case S::showingCode: {
      body->addWidget(flowTitle(QStringLiteral("Pair with iPhone")));
      body->addWidget(flowText(QStringLiteral("Open Murla on your iPhone and enter this code:")));
      body->addWidget(new CodeBox(qs(model_->codeDisplay())));
      countdown_ = callout(qs(model_->countdownText()));
      countdown_->setObjectName(QStringLiteral("countdown"));
      body->addWidget(makeRow({countdown_, nullptr}, 12));
      auto* fresh = new GhostButton(QStringLiteral("New code"));
      QObject::connect(fresh, &QAbstractButton::clicked, this, [this] { model_->startFlow(); });
      auto* done = new BrandedButton(QStringLiteral("Done"));
      QObject::connect(done, &QAbstractButton::clicked, this, [this] { model_->close(); });
      // Done takes both the default and the cancel role, so New code, which asks for another code,
      // has to be pressed itself.
      setDefaultButton(done);
      setCancelButton(done);
      body->addWidget(makeRow({nullptr, fresh, done}, 8));
      break;
    }
    case S::codeExpired: {
      body->addWidget(flowTitle(QStringLiteral("Code expired")));
      body->addWidget(flowText(QStringLiteral("Codes are valid for five minutes. Generate a new one to keep going.")));
      auto* fresh = new BrandedButton(QStringLiteral("New code"));
      QObject::connect(fresh, &QAbstractButton::clicked, this, [this] { model_->startFlow(); });
      setDefaultButton(fresh);
      body->addWidget(makeRow({nullptr, closeButton(QStringLiteral("Close")), fresh}, 8));
      break;
    }
    case S::paired:
      // Without a label for the device the text reads "Paired with iPhone".
      body->addWidget(makeConfirmation(QStringLiteral("Paired with ") + qs(s.pairedDeviceLabel.value_or("iPhone")),
                                       QStringLiteral("This window will close in a moment.")));
      break;
    case S::error: {
      body->addWidget(makeLabel(qs(text::withoutCodeMarks(s.errorMessage)), sheetFont(13), failureRed()));
      body->addWidget(makeRow({nullptr, closeButton(QStringLiteral("Close"))}, 8));
      break;
    }
  }
}

}  // namespace murla::integrations
