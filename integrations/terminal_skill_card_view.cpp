/*
 * Builds the terminal skill card from the texts in TerminalSkillCard. The parts work on their own
 * once made: the command block copies its text and sets its button's title back by a timer, and
 * the docs link paints itself and opens the page. The card is a plain widget that fits any parent,
 * and TerminalSkillWindow puts it in a sheet with a Done button.
 */
#include "integrations/terminal_skill_card_view.h"

#include "integrations/model/terminal_skill_card.h"
#include "transcripts/harness_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace murla::integrations {

namespace {


QLabel* heading(const QString& text) { return makeLabel(text, sheetFont(10, QFont::DemiBold), grey(0.5)); }

// Text painted with the Claude Code theme's gradient, opening a page.
class DocsLink : public QWidget {
 public:
  DocsLink() {
    setObjectName(QStringLiteral("docs"));
    // Within the constructor the call reaches this class's own sizeHint(). The size is fixed from
    // then on, so the font there and the one in paintEvent() must stay the same, or the word and
    // arrow no longer fit.
    setFixedSize(sizeHint());
    makeLink(this, [] { openUrl(TerminalSkillCard::docsURL()); });
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(sheetFont(11));
    // The 18 px beyond the word are a gap of 5, the arrow's box of 9 and 4 to spare. For a word 26
    // px wide the link is 44 px wide and the box runs from 31 to 40.
    return QSize(metrics.horizontalAdvance(QStringLiteral("Docs")) + 18, metrics.height() + 2);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont font = sheetFont(11);
    const QFontMetricsF metrics(font);
    // Word and arrow go into one path, so a single gradient laid over the whole widget runs
    // through both.
    QPainterPath shape;
    // addText() takes the baseline, not the top edge; the ascent as y puts the top of the text at
    // 0.
    shape.addText(QPointF(0, metrics.ascent()), font, QStringLiteral("Docs"));
    // An arrow leaving a box: the link opens outside.
    const double x = metrics.horizontalAdvance(QStringLiteral("Docs")) + 5;
    const QRectF box(x, 2, 9, 9);
    QPainterPath arrow;
    arrow.moveTo(box.left() + 4, box.top());
    arrow.lineTo(box.right(), box.top());
    arrow.lineTo(box.right(), box.top() + 5);
    arrow.moveTo(box.right(), box.top());
    arrow.lineTo(box.left() + 3, box.bottom() - 3);
    arrow.moveTo(box.left() + 4, box.bottom() - 9);
    // fillPath() fills areas, so the arrow's lines are first turned into the outline of a 1.3 px
    // stroke. The pen gives only the stroke's shape; its black is not painted.
    shape.addPath(QPainterPathStroker(QPen(Qt::black, 1.3)).createStroke(arrow));
    const QLinearGradient fill = gradientOver(HarnessTheme::claude().accentGradient(), QRectF(rect()));
    p.fillPath(shape, fill);
  }
};

}  // namespace

CommandBlock::CommandBlock(const QString& command, QWidget* parent)
    : QWidget(parent), command_(command), copy_(new QPushButton(QStringLiteral("Copy"))), reset_(new QTimer(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* well = new Well(8);
  QLabel* text = makeSelectable(command, monoFont(11), grey(0.92));
  text->setObjectName(QStringLiteral("command"));
  well->content()->addWidget(text);
  // The stretch of 1 gives the box all spare width, and the top alignment keeps the button beside
  // the first line when the command has several.
  layout->addWidget(well, 1, Qt::AlignTop);
  // The member's type, QAbstractButton, has no setFlat(). The cast holds because the initializer
  // list makes a QPushButton; another button class there would break it.
  static_cast<QPushButton*>(copy_)->setFlat(true);
  copy_->setFont(sheetFont(12));
  // Light on the dark sheet, as a borderless button's title.
  QPalette palette = copy_->palette();
  palette.setColor(QPalette::ButtonText, grey(0.85));
  copy_->setPalette(palette);
  copy_->setCursor(Qt::PointingHandCursor);
  // The button was made without a parent; adding it to the layout makes it a child of this widget,
  // which then deletes it.
  layout->addWidget(copy_, 0, Qt::AlignTop);
  // Fires once for the latest press: with presses at 0 s and 1.0 s the title stays "Copied" until
  // 2.5 s.
  reset_->setSingleShot(true);
  reset_->setInterval(kCopiedMillis);
  QObject::connect(reset_, &QTimer::timeout, this, [this] { copy_->setText(QStringLiteral("Copy")); });
  QObject::connect(copy_, &QAbstractButton::clicked, this, [this] {
    copyToClipboard(command_.toStdString());
    copy_->setText(QStringLiteral("Copied"));
    reset_->start();  // a later press starts the 1.5 s again
  });
}

TerminalSkillCardView::TerminalSkillCardView(QWidget* parent)
    : QWidget(parent), install_(new CommandBlock(qs(TerminalSkillCard::installCommands()))) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(makeLabel(QStringLiteral("Install the /tts skill once and it works in any terminal. It narrates "
                                             "every agent response as it streams, and reads any file, URL, or pasted "
                                             "text aloud on demand."),
                              sheetFont(11), grey(0.66)));
  layout->addWidget(heading(QStringLiteral("INSTALL")));
  layout->addWidget(install_);
  layout->addWidget(heading(QStringLiteral("USE IT")));
  auto* usage = new QWidget;
  auto* rows = new QVBoxLayout(usage);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  for (const TerminalSkillCard::Usage& row : TerminalSkillCard::usageRows()) {
    QWidget* line = makeRow({makeLabel(qs(row.command), monoFont(11), grey(0.92), false),
                             makeLabel(qs(row.note), sheetFont(11), grey(0.6), false), nullptr},
                            8);
    // Named after its command so that the row can be looked up; a changed text in usageRows()
    // changes this name too.
    line->setObjectName(qs(row.command));
    rows->addWidget(line);
  }
  layout->addWidget(usage);
  layout->addWidget(makeRow({nullptr, new DocsLink}, 6));
}

TerminalSkillWindow::TerminalSkillWindow() : SheetWindow(Glyph::terminal), card_(new TerminalSkillCardView) {
  QVBoxLayout* body = resetBody(14);
  body->addWidget(makeLabel(QStringLiteral("Terminal skill"), sheetFont(17, QFont::DemiBold), Qt::white));
  body->addWidget(card_);
  auto* done = new BrandedButton(QStringLiteral("Done"));
  QObject::connect(done, &QAbstractButton::clicked, this, [this] { close(); });
  body->addWidget(makeRow({nullptr, done}, 8));
  setDefaultButton(done);
  setCancelButton(done);
  fit();
}

TerminalSkillWindow* TerminalSkillWindow::presentNow() {
  // No open window is looked for or reused, so a second call shows a second one.
  auto* window = new TerminalSkillWindow;
  window->present();
  return window;
}

}  // namespace murla::integrations
