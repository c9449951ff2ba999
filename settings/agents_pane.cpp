/*
 * Builds the Agents settings pane: an optional card with terminal install commands, then a card
 * with one row per agent theme. makeAgentsPane assembles both, handing each theme and the pane's
 * actions to agentRow, which gives Claude Code a Connect button and the others a folding section
 * with a command to copy. Widgets hang under the pane through Qt parents, so they go when the
 * caller drops the returned pane. Click handlers run long after the builders return, so they hold
 * copies of the data they need or pointers to widgets of the same row or block.
 */
#include "settings/panes.h"

#include "core/ctl_locator.h"
#include "transcripts/harness_theme.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace murla::settings {

namespace {

// A filled 14 by 14 circle in the theme's start accent. The colour is copied, so the dot needs no
// theme once it is built.
class AccentDot : public QWidget {
 public:
  AccentDot(const HarnessTheme& theme, QWidget* parent) : QWidget(parent), color_(theme.accentStart) {
    setFixedSize(14, 14);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // fromRgbF takes components from 0 to 1, so the theme's values must be in that range, not 0 to
    // 255.
    p.setBrush(QColor::fromRgbF(color_.red, color_.green, color_.blue));
    p.drawEllipse(QRectF(0, 0, 14, 14));
  }

 private:
  Rgb color_;
};

// An agent's status word on a capsule of its own colour, faint: the text in
// the colour, the fill the same colour at 0.15 of its opacity.
class StatusBadge : public QLabel {
 public:
  StatusBadge(const QString& text, const QColor& colour, QWidget* parent) : QLabel(text, parent) {
    setObjectName("badge");
    setTextFormat(Qt::PlainText);
    QFont f = font();
    f.setPixelSize(10);
    f.setWeight(QFont::Medium);
    setFont(f);
    // The margins count towards the label's size hint, which leaves room for the capsule around
    // the text. The fixed size policy below then keeps the row's layout from stretching it.
    setContentsMargins(6, 2, 6, 2);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QPalette pal = palette();
    // The palette is the only place the colour is kept: QLabel draws the text with it and
    // paintEvent derives the fill from it.
    pal.setColor(QPalette::WindowText, colour);
    setPalette(pal);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = palette().color(QPalette::WindowText);
    // Scales the colour's own alpha instead of replacing it: an opaque colour gives 0.15, one at
    // 0.5 gives 0.075.
    fill.setAlphaF(fill.alphaF() * 0.15f);
    p.setBrush(fill);
    const QRectF r = QRectF(rect());
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // The capsule's painter must end before QLabel opens its own on the same widget, since Qt
    // allows one active painter per device. This order also puts the text on top of the fill.
    p.end();
    QLabel::paintEvent(event);
  }
};

// Shared by the Experimental badge and the note in the command section, so the two match.
const QColor kExperimentalOrange(255, 149, 0);

// Return or Space opens the link of a label that has the focus.
class LinkKeys : public QObject {
 public:
  LinkKeys(QUrl url, QObject* parent) : QObject(parent), url_(std::move(url)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the number pad arrives with KeypadModifier, so that one counts as plain. With
    // Shift, Ctrl or another modifier the key goes on to the label.
    const bool plain = key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier;
    const int k = key->key();
    if (!plain || (k != Qt::Key_Return && k != Qt::Key_Enter && k != Qt::Key_Space && k != Qt::Key_Select)) return false;
    // A held key opens the link once. Its repeats are still swallowed by the return below, so the
    // label never sees them.
    if (!key->isAutoRepeat()) QDesktopServices::openUrl(url_);
    return true;
  }

 private:
  QUrl url_;
};

// A label holding one link becomes a Tab stop (the window's mark shows its
// focus) that opens the link by the keyboard as a click does. The label's
// own keyboard links are not used: their Tab moves between links inside
// the label first, and a label refocused by Tab kept the focus.
void opensByKeyboard(QLabel* label, const QUrl& url) {
  label->setFocusPolicy(Qt::StrongFocus);
  // The label is the filter's parent, so the filter lives exactly as long as the label it watches.
  label->installEventFilter(new LinkKeys(url, label));
}

// The command a terminal runs to attach the agent: the resolved companion
// tool when there is one, else the short form the row shows.
std::string attachCommand(const std::string& id) {
  // The lookup runs on each call. As agentRow calls this from the Copy click, the command reflects
  // what resolves at that moment, not when the pane was built.
  if (const auto resolved = CtlInvocation::resolve()) return resolved->shellCommand() + " on --source " + id;
  return "tts on --source " + id;
}

// Builds one agent's row, named by the theme's id. Claude Code's row returns early with dot, name
// and Connect; any other gets a badge, a toggle and a command section that starts folded.
QWidget* agentRow(const HarnessTheme& theme, const ports::SettingsActions& actions, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(qs(theme.id));
  auto* v = new QVBoxLayout(row);
  v->setContentsMargins(0, 6, 0, 6);
  v->setSpacing(8);
  auto* top = new QHBoxLayout();
  top->setSpacing(10);
  top->addWidget(new AccentDot(theme, row));
  top->addWidget(bodyLabel(qs(theme.displayName()), row));
  const bool claude = theme.id == HarnessTheme::claude().id;
  if (!claude) {
    top->addWidget(theme.isExperimental() ? new StatusBadge(QStringLiteral("Experimental"), kExperimentalOrange, row)
                                          : new StatusBadge(QStringLiteral("Available"), secondaryColor(row), row));
  }
  top->addStretch(1);
  if (claude) {
    auto* connect = borderedButton(QStringLiteral("Connect\u2026"), "connect", row);
    // Captures a copy of the actions, because the reference passed in may be gone by the time of
    // the click. An unset action makes the click do nothing.
    QObject::connect(connect, &QPushButton::clicked, connect, [actions] {
      if (actions.connectClaudeCode) actions.connectClaudeCode();
    });
    top->addWidget(connect);
    v->addLayout(top);
    return row;
  }
  auto* toggle = borderedButton(QStringLiteral("Show command \u25BE"), "showCommand", row);
  top->addWidget(toggle);
  v->addLayout(top);

  auto* section = new QWidget(row);
  section->setObjectName("commandSection");
  auto* s = new QVBoxLayout(section);
  // The indent of 24 is the dot's 14 plus the top row's spacing of 10, so the section lines up
  // under the agent's name. Change the three together.
  s->setContentsMargins(24, 0, 0, 0);
  s->setSpacing(6);
  s->addWidget(captionLabel(QStringLiteral("Run this in your ") + qs(theme.displayName()) + QStringLiteral(" terminal:"), section));
  auto* chipRow = new QHBoxLayout();
  auto* chip = captionLabel(QStringLiteral("tts on --source ") + qs(theme.id), section, false);
  chip->setObjectName("chip");
  chip->setTextFormat(Qt::PlainText);
  chipRow->addWidget(chip);
  auto* copy = new QPushButton(QStringLiteral("Copy"), section);
  copy->setObjectName("copy");
  copy->setFlat(true);
  // The clipboard gets attachCommand's result, which can be longer than the short form on the
  // chip. The id is copied into the handler, so it doesn't depend on the theme reference.
  QObject::connect(copy, &QPushButton::clicked, copy, [id = theme.id] {
    QGuiApplication::clipboard()->setText(qs(attachCommand(id)));
  });
  chipRow->addWidget(copy);
  chipRow->addStretch(1);
  s->addLayout(chipRow);
  s->addWidget(captionLabel(QStringLiteral("Copy puts the full, runnable command on the clipboard. The CLI ships inside "
                                           "Murla; it needs Node.js installed."),
                            section));
  if (theme.isExperimental()) {
    auto* note = captionLabel(QStringLiteral("Experimental: behavior may vary. Please report issues."), section);
    QPalette pal = note->palette();
    pal.setColor(QPalette::WindowText, kExperimentalOrange);
    note->setPalette(pal);
    s->addWidget(note);
  }
  // An explicit hide keeps the section folded when the row itself is shown later; without it the
  // section would appear along with its parent.
  section->hide();
  v->addWidget(section);
  QObject::connect(toggle, &QPushButton::clicked, toggle, [toggle, section] {
    section->setVisible(!section->isVisible());
    // Reads the state after the switch: the first click shows the section, so the button then
    // offers Hide.
    toggle->setText(section->isVisible() ? QStringLiteral("Hide \u25B4") : QStringLiteral("Show command \u25BE"));
  });
  return row;
}

// Copyable command text: "Copied" for 1.5 s after the latest copy.
class CommandBlock : public QWidget {
 public:
  static constexpr int kCopiedMillis = 1500;

  CommandBlock(const std::string& command, QWidget* parent) : QWidget(parent), command_(command) {
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    // Fill and border colours are the same, so the panel shows no separate outline.
    auto* text = new RoundedPanel(palette().color(QPalette::Base), palette().color(QPalette::Base), this);
    auto* inner = new QVBoxLayout(text);
    inner->setContentsMargins(8, 8, 8, 8);
    auto* label = captionLabel(qs(command), text, false);
    label->setObjectName("command");
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    useMonospace(label);
    inner->addWidget(label);
    // The text takes all spare width, and both parts align to the top, so the button stays by the
    // first line of a command that spans several.
    h->addWidget(text, 1, Qt::AlignTop);
    copy_ = new QPushButton(QStringLiteral("Copy"), this);
    copy_->setObjectName("copyCommand");
    copy_->setFlat(true);
    h->addWidget(copy_, 0, Qt::AlignTop);
    // Fires once per start, and starting a running timer restarts it: copies at 0 s and 1 s bring
    // "Copy" back at 2.5 s, not 1.5 s.
    reset_.setSingleShot(true);
    reset_.setInterval(kCopiedMillis);
    connect(&reset_, &QTimer::timeout, this, [this] { copy_->setText(QStringLiteral("Copy")); });
    connect(copy_, &QPushButton::clicked, this, [this] {
      QGuiApplication::clipboard()->setText(qs(command_));
      copy_->setText(QStringLiteral("Copied"));
      reset_.start();  // a new copy starts the wait over
    });
  }

 private:
  std::string command_;
  QPushButton* copy_;
  QTimer reset_;  // goes with the block
};

// A small section title: it starts from the caption label's font and changes just size and weight,
// so the family stays the same.
QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = captionLabel(text, parent, false);
  QFont f = label->font();
  f.setPixelSize(10);
  f.setWeight(QFont::DemiBold);
  label->setFont(f);
  return label;
}

// Stacks the intro, the install block, one row per usage entry and the docs link. With no usage
// entries the USE IT heading still stands, with nothing beneath it.
QWidget* terminalSkillCard(const ports::TerminalSkillContent& skill, QWidget* parent) {
  auto* card = new SettingsCard(QStringLiteral("Terminal skill"), parent);
  card->setObjectName("terminalSkill");
  auto* body = card->body();
  body->addWidget(captionLabel(QStringLiteral("Install the /tts skill once and it works in any terminal. It narrates "
                                              "every agent response as it streams, and reads any file, URL, or pasted "
                                              "text aloud on demand."),
                               card));
  body->addWidget(heading(QStringLiteral("INSTALL"), card));
  body->addWidget(new CommandBlock(skill.installCommands, card));
  body->addWidget(heading(QStringLiteral("USE IT"), card));
  for (const auto& usage : skill.usage) {
    auto* row = new QWidget(card);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(monoLabel(qs(usage.command), row, 11));
    auto* note = captionLabel(qs(usage.note), row, false);
    // Plain text shows characters such as angle brackets as written instead of reading them as
    // markup.
    note->setTextFormat(Qt::PlainText);
    h->addWidget(note);
    h->addStretch(1);
    body->addWidget(row);
  }
  auto* docs = new QLabel(card);
  docs->setObjectName("docs");
  docs->setTextFormat(Qt::RichText);
  // The address is escaped because it sits inside a quoted attribute, where a quote mark would end
  // it early. The keyboard handler below gets the unescaped address, since QUrl doesn't decode
  // HTML.
  docs->setText(QStringLiteral("<a href=\"") + qs(skill.docsURL).toHtmlEscaped() + QStringLiteral("\">Docs \u2197</a>"));
  docs->setOpenExternalLinks(true);  // the desktop's browser
  opensByKeyboard(docs, QUrl(qs(skill.docsURL)));
  body->addWidget(trailingRow(new QWidget, docs, card));
  return card;
}

}  // namespace

// Returns the finished pane, owned by the caller. Without terminal skill content that card is left
// out and the agents card comes first.
std::unique_ptr<QWidget> makeAgentsPane(const PaneContext& context) {
  auto pane = std::make_unique<PaneScaffold>(QStringLiteral("Agents"));
  if (context.terminalSkill) pane->column()->addWidget(terminalSkillCard(*context.terminalSkill, pane.get()));
  auto* card = new SettingsCard(QStringLiteral("Coding agents"), pane.get());
  // No spacing between items, as each row brings its own 6 above and below; the closing caption
  // therefore needs its gap added by hand.
  card->body()->setSpacing(0);
  const auto& themes = HarnessTheme::all();
  for (const HarnessTheme& theme : themes) {
    card->body()->addWidget(agentRow(theme, context.actions, card));
    // A divider follows each row but the last, so three themes get two. The last is recognised by
    // id, which relies on ids being unique.
    if (theme.id != themes.back().id) {
      auto* line = divider(card);
      line->setContentsMargins(24, 0, 0, 0);
      card->body()->addWidget(line);
    }
  }
  card->body()->addSpacing(10);
  card->body()->addWidget(captionLabel(
      QStringLiteral("Murla narrates whichever agent you attach. Claude Code connects from here; for the others, run "
                     "the shown command in that agent's terminal (or use <code>tts on</code>)."),
      card));
  pane->column()->addWidget(card);
  return pane;
}

}  // namespace murla::settings
