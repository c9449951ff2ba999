/*
 * Shows the state of a connect model as one window whose body is rebuilt or updated in place. The
 * model calls refresh() on a change; refresh() condenses the state into a Shape, and build() runs
 * only when that Shape differs from the one last drawn. build() empties the body and hands it to
 * the builder for the current view, which adds the widgets and names the buttons for Return and
 * Escape. Clicks that change the flow go to the model rather than to the widgets, so their effect
 * comes back through refresh(). The log text takes a separate path: it is written on each refresh
 * while a log block exists.
 */
#include "integrations/connect_sheet.h"
#include "core/text.h"

#include "transcripts/agents.h"
#include "transcripts/harness_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

namespace murla::integrations {

namespace {


QLabel* title(const QString& text) { return makeLabel(text, sheetFont(18, QFont::DemiBold), grey(0.97)); }
QLabel* explanation(const std::string& literal) { return makeCodeLabel(literal, 13, grey(0.66)); }

// A small disc in an agent's colours.
class AgentDot : public QWidget {
 public:
  explicit AgentDot(HarnessTheme theme) : theme_(std::move(theme)) { setFixedSize(10, 10); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath disc;
    disc.addEllipse(QRectF(rect()));
    // The gradient spans the same rectangle as the disc, so the whole accent range shows even at
    // 10 pixels.
    p.fillPath(disc, gradientOver(theme_.accentGradient(), QRectF(rect())));
  }

 private:
  HarnessTheme theme_;
};

}  // namespace

// What decides the widgets: a change here rebuilds the body, anything else
// (a new log line) updates it in place.
struct ClaudeCodeConnectSheet::Shape {
  ClaudeCodeConnectSheetModel::View view;
  bool showCommands;
  bool installFinished;
  // Holds whether there is an error, not its text; buildInstalling() reads the text from the
  // model.
  bool failed;
  // Part of the shape because a change swaps the Cancel button for a busy one with another label.
  bool cancelling;
  // The defaulted comparison covers every member, so a field added here joins the rebuild decision
  // without further code.
  bool operator==(const Shape&) const = default;
};

ClaudeCodeConnectSheet::ClaudeCodeConnectSheet(std::unique_ptr<ClaudeCodeConnectSheetModel> model)
    : ModelSheet(Glyph::waveform, std::move(model)) {
  // Has to run here and not in ModelSheet's constructor, where refresh() is still pure virtual.
  // shown_ is null at this point, so this first call builds the body.
  refresh();
}

// shown_ and log_ are gone once ~ModelSheet() runs, which is why that destructor clears onChange
// before it tells the model that the window has closed.
ClaudeCodeConnectSheet::~ClaudeCodeConnectSheet() = default;

// The sheet has no parent and is deleted when closed, so a caller must not use the returned
// pointer after that. The model's check starts from showEvent(), which present() brings about.
ClaudeCodeConnectSheet* ClaudeCodeConnectSheet::presentNow(ConnectSheetSetup setup) {
  auto* sheet = new ClaudeCodeConnectSheet(std::make_unique<ClaudeCodeConnectSheetModel>(std::move(setup), nullptr));
  sheet->present();
  return sheet;
}

void ClaudeCodeConnectSheet::refresh() {
  const auto& s = model_->state();
  const Shape shape{model_->view(), s.showCommands, s.installFinished, s.installError.has_value(), s.cancelling};
  if (!shown_ || !(*shown_ == shape)) {
    const int keep = log_ ? log_->verticalScrollBar()->value() : 0;
    // Stored before build(), which reads the view from shown_ to choose a builder.
    shown_ = std::make_unique<Shape>(shape);
    build();
    if (log_) log_->verticalScrollBar()->setValue(keep);
  }
  // Runs after a rebuild too, because a new log block starts empty. Lines "a" and "b" become
  // "a\nb" without a trailing newline; no lines give an empty text.
  if (log_) {
    QStringList lines;
    for (const std::string& line : s.installOutput) lines << qs(line);
    log_->setTextKeepingPosition(lines.join(QLatin1Char('\n')));
  }
  // Needed on both paths: a new body and a longer log can each change the height the content asks
  // for.
  fit();
}

void ClaudeCodeConnectSheet::build() {
  using View = ClaudeCodeConnectSheetModel::View;
  // The old block belongs to the body that resetBody() replaces, so the pointer is dropped first.
  // Only buildInstalling() sets it again; in the other views it stays null, which is what
  // refresh() tests.
  log_ = nullptr;
  const View view = shown_->view;
  // This also clears the default and cancel buttons, so each builder must set its own afterwards.
  // The loading view sets none.
  QVBoxLayout* body = resetBody(view == View::success ? 16 : 14);
  switch (view) {
    case View::loading:
      buildLoading(body);
      break;
    case View::notInstalled:
      buildNotInstalled(body);
      break;
    case View::install:
      buildInstall(body);
      break;
    case View::installing:
      buildInstalling(body);
      break;
    case View::success:
      buildSuccess(body);
      break;
    case View::error:
      buildError(body, model_->state().status ? model_->state().status->message : std::string());
      break;
  }
}

void ClaudeCodeConnectSheet::buildLoading(QVBoxLayout* body) {
  body->addWidget(title(QStringLiteral("Checking Claude Code plugin\u2026")));
  body->addWidget(new Spinner, 0, Qt::AlignLeft);
}

void ClaudeCodeConnectSheet::buildNotInstalled(QVBoxLayout* body) {
  body->addWidget(title(QStringLiteral("Connect Murla to your AI tool")));
  body->addWidget(explanation(
      "Murla narrates and dictates for six AI dev tools. Pick one to start. Claude Code is the deepest integration "
      "today (one-command plugin install). The other five just need `tts on --source <name>` from your project."));
  body->addWidget(otherAgentsList());
  auto* get = new BrandedButton(QStringLiteral("Get Claude Code"));
  // The lambda captures nothing and needs no receiver. Those that use the model pass the sheet as
  // context, which ends the connection with the sheet.
  QObject::connect(get, &QAbstractButton::clicked, [] { openUrl(ClaudeCodeIntegration::productPageUrl()); });
  auto* skip = new GhostButton(QStringLiteral("Skip for now"));
  // Closing goes through the model, whose close action ModelSheet has tied to the window's
  // close().
  QObject::connect(skip, &QAbstractButton::clicked, this, [this] { model_->close(); });
  body->addWidget(makeRow({get, nullptr, skip}, 8));
  setDefaultButton(get);
  setCancelButton(skip);
}

void ClaudeCodeConnectSheet::buildInstall(QVBoxLayout* body) {
  body->addWidget(title(QStringLiteral("Connect Murla to Claude Code")));
  body->addWidget(explanation("Adds the /tts skill so Claude Code can narrate any response. Murla also works with "
                              "Codex, Gemini, OpenCode, Aider, and Cline. Use `tts on --source <name>` to attach a "
                              "non-Claude session."));
  // showCommands is part of Shape, so toggling it rebuilds the body and the block and the button's
  // label change together.
  if (model_->state().showCommands) body->addWidget(commandsBlock());
  auto* install = new BrandedButton(QStringLiteral("Install plugin"));
  QObject::connect(install, &QAbstractButton::clicked, this, [this] { model_->runInstall(); });
  auto* commands = new GhostButton(model_->state().showCommands ? QStringLiteral("Hide commands")
                                                                : QStringLiteral("Show me the commands"));
  QObject::connect(commands, &QAbstractButton::clicked, this, [this] { model_->toggleCommands(); });
  auto* skip = new GhostButton(QStringLiteral("Skip for now"));
  QObject::connect(skip, &QAbstractButton::clicked, this, [this] { model_->close(); });
  body->addWidget(makeRow({install, commands, nullptr, skip}, 8));
  setDefaultButton(install);
  setCancelButton(skip);
}

void ClaudeCodeConnectSheet::buildInstalling(QVBoxLayout* body) {
  const auto& s = model_->state();
  // Finishing alone is not success: with installFinished true and an error set this is false, so
  // no badge appears, yet the button below is still Done.
  const bool succeeded = s.installFinished && !s.installError;
  body->addWidget(title(succeeded ? QStringLiteral("Plugin installed") : QStringLiteral("Installing Murla plugin\u2026")));
  if (s.installError) {
    body->addWidget(makeLabel(QStringLiteral("Install failed"), sheetFont(13, QFont::DemiBold),
                              failureRed()));
    auto* error = new TerminalBlock(80, 160);
    error->setTextKeepingPosition(qs(text::withoutCodeMarks(*s.installError)));
    body->addWidget(error);
  }
  // Left empty here, since refresh() fills it right after build(). The error block above is not
  // kept in a member, so new output reaches only this one.
  log_ = new TerminalBlock(140, 240);
  body->addWidget(log_);

  QWidget* status = nullptr;
  if (succeeded) {
    auto* text = makeLabel(QStringLiteral("Murla is connected to Claude Code."), sheetFont(13), grey(0.97), false);
    status = makeRow({new SuccessBadge(22), text}, 8);
  } else if (s.installing) {
    status = new Spinner;
  }
  QAbstractButton* button = nullptr;
  if (s.installFinished) {
    button = new BrandedButton(QStringLiteral("Done"));
    QObject::connect(button, &QAbstractButton::clicked, this, [this] { model_->close(); });
    setDefaultButton(button);
    // One button takes both roles, so Return and Escape both close the sheet.
    setCancelButton(button);
  } else {
    // Cancel stops the installation this sheet started and checks again.
    auto* cancel = new GhostButton(s.cancelling ? QStringLiteral("Stopping\u2026") : QStringLiteral("Cancel"));
    cancel->setBusy(s.cancelling);  // keeps the focus while the installation stops
    button = cancel;
    QObject::connect(button, &QAbstractButton::clicked, this, [this] { model_->cancelInstall(); });
    // No default button is set here, so Return does not stop the installation unless Cancel has
    // the focus.
    setCancelButton(button);
  }
  // In makeRow() a nullptr means a flexible spacer, so a missing status gets a row of its own
  // instead of being passed as an item.
  body->addWidget(status ? makeRow({status, nullptr, button}, 10) : makeRow({nullptr, button}, 10));
}

void ClaudeCodeConnectSheet::buildSuccess(QVBoxLayout* body) {
  QLabel* heading = title(QStringLiteral("Murla is connected to Claude Code"));
  heading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);  // one line beside the badge
  body->addWidget(makeRow({new SuccessBadge(36), heading}, 12));
  body->addWidget(makeLabel(QStringLiteral("That's the only setup. From now on a running Claude Code session attaches on "
                                           "its own and starts narrating. Running more than one at once? Pick which to "
                                           "hear from the tray menu under \"Attach session\u2026\"."),
                            sheetFont(13), grey(0.66)));
  auto* done = new BrandedButton(QStringLiteral("Done"));
  QObject::connect(done, &QAbstractButton::clicked, this, [this] { model_->close(); });
  body->addWidget(makeRow({nullptr, done}, 8));
  setDefaultButton(done);
  setCancelButton(done);
}

void ClaudeCodeConnectSheet::buildError(QVBoxLayout* body, const std::string& message) {
  body->addWidget(title(QStringLiteral("We hit a snag")));
  body->addWidget(makeLabel(QStringLiteral("Murla couldn't finish the Claude Code check. You can finish the connect step "
                                           "manually with the commands below."),
                            sheetFont(13), grey(0.66)));
  auto* reason = new TerminalBlock(80, 160);
  reason->setTextKeepingPosition(qs(text::withoutCodeMarks(message)));
  body->addWidget(reason);
  body->addWidget(commandsBlock());
  auto* copy = new BrandedButton(QStringLiteral("Copy commands"));
  // Copies the same text that commandsBlock() shows, as both take it from installCommandsText().
  // The sheet stays open; only Skip closes it.
  QObject::connect(copy, &QAbstractButton::clicked,
                   [] { copyToClipboard(ClaudeCodeConnectSheetModel::installCommandsText()); });
  auto* docs = new GhostButton(QStringLiteral("Open install docs"));
  QObject::connect(docs, &QAbstractButton::clicked, [] { openUrl(ClaudeCodeIntegration::installDocsUrl()); });
  auto* skip = new GhostButton(QStringLiteral("Skip"));
  QObject::connect(skip, &QAbstractButton::clicked, this, [this] { model_->close(); });
  body->addWidget(makeRow({copy, docs, nullptr, skip}, 8));
  setDefaultButton(copy);
  setCancelButton(skip);
}

QWidget* ClaudeCodeConnectSheet::otherAgentsList() {
  auto* list = new QWidget;
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(makeLabel(QStringLiteral("Already using one of these?"), monoFont(11, QFont::Medium), grey(0.55)));
  auto* well = new Well(10);
  well->content()->setSpacing(4);
  for (const HarnessTheme& theme : HarnessTheme::all()) {
    // Claude Code has its own button in this view, so the list leaves it out.
    if (theme.id == transcripts::kClaudeCodeId) continue;
    QLabel* name = makeLabel(qs(theme.displayName()), sheetFont(12, QFont::DemiBold), grey(0.92), false);
    // A fixed width lines up the commands: in each row the command starts 10 + 8 + 80 + 8 = 106
    // pixels after the dot's left edge.
    name->setFixedWidth(80);
    QLabel* command = makeSelectable(qs("tts on --source " + theme.id), monoFont(11), grey(0.66));
    QWidget* row = makeRow({new AgentDot(theme), name, command, nullptr}, 8);
    row->setObjectName(qs(theme.id));
    well->content()->addWidget(row);
  }
  layout->addWidget(well);
  return list;
}

// Shared by the install and error views. Each call makes a new block, which the layout it is added
// to places under the body, so it goes away with that body.
QWidget* ClaudeCodeConnectSheet::commandsBlock() {
  auto* block = new QWidget;
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(makeLabel(QStringLiteral("Run these in any terminal:"), monoFont(11, QFont::Medium), grey(0.55)));
  auto* well = new Well(10);
  QLabel* text = makeSelectable(qs(ClaudeCodeConnectSheetModel::installCommandsText()), monoFont(12), grey(0.92));
  text->setObjectName(QStringLiteral("installCommands"));
  well->content()->addWidget(text);
  layout->addWidget(well);
  return block;
}

}  // namespace murla::integrations
