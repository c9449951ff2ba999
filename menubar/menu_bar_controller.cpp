/*
 * Keeps one tray menu in step with the service and passes the user's choices back. The constructor
 * builds the rows from the layout tables, then makes the tray icon where the platform can have
 * one. After that, reflect() and reflectDictation() store what they are given in inputs_, and
 * applyRows() redraws the rows from it. A click goes through the row's ClosureTarget to a callback
 * in actions_, read at that moment. The two session submenus are refilled from inputs_ as they
 * open, and titles too long for the screen are cut.
 */
#include "menubar/menu_bar_controller.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "menubar/icons.h"
#include "menubar/model/session_rows.h"
#include "menubar/qt_text.h"
#include "platform/dispatch.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMetaMethod>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTranslator>

#include <limits>
#include <vector>

namespace murla::menubar {

// Exists because isSignalConnected() is protected in QObject: a subclass can ask whether anything
// listens to aboutToShow. refillsOnOpen() finds it with dynamic_cast, as the class has no Q_OBJECT
// of its own for qobject_cast to go by.
class RefillingMenu final : public QMenu {
 public:
  using QMenu::QMenu;
  bool refills() const { return isSignalConnected(QMetaMethod::fromSignal(&QMenu::aboutToShow)); }
};

namespace {

LogPtr menuLog() {
  static const LogPtr log = Log::shared()->child({{"class", "MenuBarController"}});
  return log;
}

QKeySequence keysFor(RowShortcut shortcut) {
  switch (shortcut) {
    case RowShortcut::search: return QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_F);
    case RowShortcut::settings: return QKeySequence(Qt::CTRL | Qt::Key_Comma);
    case RowShortcut::quit: return QKeySequence(Qt::CTRL | Qt::Key_Q);
    case RowShortcut::none: break;
  }
  return {};
}

// Shortcuts name the key with the logo the way Linux desktops do: Super, not
// Qt's "Meta".
class SuperKeyName final : public QTranslator {
 public:
  using QTranslator::QTranslator;
  // A QTranslator that loaded no file calls itself empty, and Qt does not announce a language
  // change for an empty one.
  bool isEmpty() const override { return false; }
  // The null string returned for other texts tells Qt to ask the next translator and in the end to
  // use the source text.
  QString translate(const char* context, const char* sourceText, const char*, int) const override {
    if (qstrcmp(context, "QShortcut") == 0 && qstrcmp(sourceText, "Meta") == 0) return QStringLiteral("Super");
    return {};
  }
};

// Without an application object the flag stays unset, so a later call can still install the
// translator. The application is its parent and deletes it.
void nameTheSuperKey() {
  static bool installed = false;
  if (installed || !QCoreApplication::instance()) return;
  installed = true;
  QCoreApplication::installTranslator(new SuperKeyName(QCoreApplication::instance()));
}

// A tooltip shown as the text it is: Qt would read one that starts like
// markup as rich text.
QString plainToolTip(const std::string& text) {
  const QString tip = qs(text);
  return Qt::mightBeRichText(tip) ? Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal) : tip;
}

// The row's target: a child of the row (it lives as long as the row) and its
// represented object.
void giveTarget(QAction* row, std::function<void()> action) {
  // The target is stored as a plain QObject pointer, the type targetOf() asks the row's data for;
  // change both together.
  auto* target = new ClosureTarget(std::move(action), row);
  QObject::connect(row, &QAction::triggered, target, &ClosureTarget::fire);
  row->setData(QVariant::fromValue(static_cast<QObject*>(target)));
}

// Leaves `checked` out on purpose: a moved mark is no reason to rebuild a list, and applySteps()
// only has to set the marks anew.
bool sameSteps(const std::vector<Step>& a, const std::vector<Step>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Step& x, const Step& y) { return x.title == y.title && x.value == y.value; });
}

// The platforms that have no tray: a menu is still built for the suites.
bool trayPossible() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace

ClosureTarget::ClosureTarget(std::function<void()> action, QObject* parent)
    : QObject(parent), action_(std::move(action)) {}

void ClosureTarget::fire() {
  if (action_) action_();
}

// The order matters: the tray is given a menu that is already built, and updateIcon() runs before
// show(), so the icon has its picture when it appears. setContextMenu() takes no ownership; menu_
// keeps the menu.
MenuBarController::MenuBarController() : menu_(std::make_unique<QMenu>()) {
  nameTheSuperKey();
  buildMenu();
  if (trayPossible()) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { trayActivated(static_cast<int>(reason)); });
  }
  updateIcon();
  if (tray_) {
    tray_->show();
    // The marks come with the first reply, at a busy moment of the main queue.
    platform::WorkerQueue::shared().async([] {
      // The count is zero when an earlier call has read the glyphs, so a second controller logs
      // nothing. The job captures nothing of this object and may outlive it.
      if (const int pictures = menubar::prepareTrayIcon())
        menuLog()->info("tray glyphs read ahead", {{"result", {{"pictures", pictures}}}});
    });
  }
}

MenuBarController::~MenuBarController() {
  // The icon goes before the menu it shows.
  delete tray_;
  tray_ = nullptr;
  // The rows handed out may outlive the menu: take them out first.
  for (auto* m : {sessionsMenu(), attachMenu()})
    if (m) m->clear();
}

// ---------------------------------------------------------------- building

std::string MenuBarController::formatSpeed(double speed) { return text::formatSpeed(speed); }

void MenuBarController::buildMenu() {
  for (const RowSpec& layoutRow : menuLayout()) addRow(menu_.get(), layoutRow);
  // The submenu is made by the loop above, from the main layout's dictation row, so its own rows
  // can be added only now.
  QMenu* dictation = submenu(RowId::dictation);
  for (const RowSpec& layoutRow : dictationLayout()) addRow(dictation, layoutRow);

  // The marks set here hold until the first applyRows(). std::stoi and std::stod throw on text
  // that is no number, so the values of the volume and speed steps must be numeric.
  buildSteps(RowId::volume, volumeSteps(100), [this](const Step& s) { chooseVolume(std::stoi(s.value)); });
  buildSteps(RowId::speed, speedSteps(1.5), [this](const Step& s) { chooseSpeed(std::stod(s.value)); });
  buildSteps(RowId::player, playerSteps(ServiceState().player), [this](const Step& s) {
    if (actions_.onPlayer) actions_.onPlayer(s.value);
  });
  buildSteps(RowId::dictationOverlay, overlaySteps(std::string(ports::kOverlayPlaces[0].raw)), [this](const Step& s) {
    if (actions_.onDictationOverlayPosition) actions_.onDictationOverlayPosition(s.value);
  });

  // The same disabled lines the populate methods put in when there is nothing to list, so both
  // submenus have a row before their first opening.
  sessionsMenu()->addAction(qs(std::string(kNothingNarrated)))->setEnabled(false);
  attachMenu()->addAction(qs(std::string(kNoSessionsDetected)))->setEnabled(false);
  QPointer<MenuBarController> self(this);
  connect(sessionsMenu(), &QMenu::aboutToShow, this, [self] {
    if (self) self->populateSessionsMenu();
  });
  connect(attachMenu(), &QMenu::aboutToShow, this, [self] {
    if (self) self->populateAttachMenu();
  });
  // A menu about to open is fitted to the room it has: its rows whole again
  // where the screen has room (the cuts made while it stood near the edge
  // were for that place), cut where a row grew while it was closed.
  for (QMenu* m : {menu_.get(), dictation}) {
    // The inner null checks are needed twice: onOpening_ is the owner's code and could destroy the
    // controller. The loop may call setRowTitle() while walking fullTitles_, since that writes to
    // an entry already there and adds none.
    connect(m, &QMenu::aboutToShow, this, [self, m] {
      if (!self) return;
      // The rows are brought up to date first, then fitted.
      if (m == self->menu_.get() && self->onOpening_) self->onOpening_();
      if (!self) return;
      for (const auto& [id, title] : self->fullTitles_)
        if (self->rowMenus_[id] == m) self->setRowTitle(id, title, true);
    });
  }
}

// A separator returns before its id is read; a row of another kind must have one, as it is
// dereferenced below. The row, the menu it stands in and its full title are filed under that id
// for applyRow() and setRowTitle().
QAction* MenuBarController::addRow(QMenu* menu, const RowSpec& layoutRow) {
  if (layoutRow.kind == RowKind::separator) return menu->addSeparator();
  QAction* action = nullptr;
  if (layoutRow.kind == RowKind::submenu) {
    // These two submenus are filled from session lists. QMenu hides its actions' tooltips unless
    // told otherwise, and the session rows carry some.
    const bool sessions = layoutRow.id == RowId::narrating || layoutRow.id == RowId::attach;
    QMenu* sub = sessions ? new RefillingMenu(menu) : new QMenu(menu);
    sub->setToolTipsVisible(sessions);
    action = menu->addMenu(sub);
    action->setText(qs(std::string(layoutRow.title)));
    submenus_[*layoutRow.id] = sub;
  } else {
    action = menu->addAction(qs(std::string(layoutRow.title)));
    // applyRow() goes by this flag: it sets a check mark only on a row that is checkable.
    action->setCheckable(layoutRow.kind == RowKind::toggle);
    if (layoutRow.kind != RowKind::label) wire(action, *layoutRow.id);
  }
  action->setEnabled(layoutRow.enabled);
  if (layoutRow.shortcut != RowShortcut::none) action->setShortcut(keysFor(layoutRow.shortcut));
  rows_[*layoutRow.id] = action;
  rowMenus_[*layoutRow.id] = menu;
  fullTitles_[*layoutRow.id] = action->text();
  return action;
}

void MenuBarController::wire(QAction* action, RowId id) {
  using A = ports::MenuActions;
  // The rows whose action is one callback without arguments.
  static const std::map<RowId, std::function<void()> A::*> plain = {
      {RowId::playPause, &A::onPlayPause},
      {RowId::skip, &A::onSkip},
      {RowId::stop, &A::onStop},
      {RowId::captions, &A::onToggleCaptions},
      {RowId::showCaptions, &A::onShowWindow},
      {RowId::search, &A::onSearch},
      {RowId::startAtLogin, &A::onToggleStartAtLogin},
      {RowId::welcome, &A::onShowWelcome},
      {RowId::connectClaudeCode, &A::onConnectClaudeCode},
      {RowId::useInTerminal, &A::onUseInTerminal},
      {RowId::pairIPhone, &A::onPairIPhone},
      {RowId::checkForUpdates, &A::onCheckForUpdates},
      {RowId::settings, &A::onOpenSettings},
      {RowId::about, &A::onAbout},
      {RowId::dictationDownloadModel, &A::onDictationDownloadModel},
      {RowId::dictationFinishSetup, &A::onDictationFinishSetup},
      {RowId::dictationSetHotkey, &A::onDictationOpenHotkey},
      {RowId::dictationFixConflict, &A::onDictationFixConflict},
      {RowId::dictationTestMic, &A::onDictationTestMic},
      {RowId::dictationDuck, &A::onDictationToggleDuck},
      {RowId::dictationVoiceCommands, &A::onDictationToggleVoiceCommands},
      {RowId::speakHotkey, &A::onSpeakOpenHotkey},
  };
  // What is built below looks up its callback in actions_ at each click, so setActions() can come
  // later, or come again, without wiring the rows anew.
  std::function<void()> run;
  if (id == RowId::mute) {
    run = [this] {
      menuLog()->child({{"method", "toggleMute"}})->info("mute toggled");
      if (actions_.onToggleMute) actions_.onToggleMute();
    };
  } else if (id == RowId::quit) {
    run = [this] {
      menuLog()->child({{"method", "quit"}})->info("quit requested");
      if (actions_.onQuit) actions_.onQuit();
    };
  } else if (auto it = plain.find(id); it != plain.end()) {
    run = [this, member = it->second] {
      if (actions_.*member) (actions_.*member)();
    };
  } else {
    // A row without a callback gets no target, so targetOf() answers null for it.
    return;
  }
  giveTarget(action, std::move(run));
}

void MenuBarController::buildSteps(RowId parent, const std::vector<Step>& steps,
                                   std::function<void(const Step&)> onChoose) {
  QMenu* sub = submenu(parent);
  // Deletes the old step rows together with their targets, which are children of the rows.
  sub->clear();
  // One of many: an exclusive group, so the menu (and a panel reading it over
  // D-Bus) shows radio marks, not check boxes. Kept across rebuilds; a
  // cleared row leaves its group by itself.
  auto* group = sub->findChild<QActionGroup*>(QString(), Qt::FindDirectChildrenOnly);
  if (!group) group = new QActionGroup(sub);
  group->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
  for (const Step& step : steps) {
    QAction* action = sub->addAction(qs(step.title));
    action->setCheckable(true);
    // The row joins the group before it is checked, so that the group sees the mark and clears the
    // one before it.
    group->addAction(action);
    action->setChecked(step.checked);
    // The step is copied into the closure, since the list it comes from may be gone by the time of
    // the click.
    giveTarget(action, [onChoose, step] { onChoose(step); });
  }
  // Kept so that applySteps() can tell a moved mark from a changed list.
  shownSteps_[parent] = steps;
}

void MenuBarController::trayActivated(int reason) {
  // The right button opens the context menu by itself; a left click comes
  // as Trigger (a double click as DoubleClick after it).
  if (reason != QSystemTrayIcon::Trigger || menu_->isVisible()) return;
  menu_->popup(QCursor::pos());
}

// ---------------------------------------------------------------- reflecting

bool MenuBarController::isPresent() const { return tray_ != nullptr; }

bool MenuBarController::isOpen() const { return menu_->isVisible(); }

void MenuBarController::setOnOpening(std::function<void()> opening) {
  MURLA_ASSERT_MAIN_THREAD();
  onOpening_ = std::move(opening);
}

// reflected_ lets the first reflection through even when it equals the default one; otherwise the
// header row, which applyRows() holds back until then, would stay as built.
void MenuBarController::reflect(const ports::MenuReflection& reflection) {
  MURLA_ASSERT_MAIN_THREAD();
  // The rows are drawn from what they are given alone: the same again, as
  // at most of the service's idle ticks, changes none of them.
  if (reflected_ && reflection == inputs_.reflection) return;
  inputs_.reflection = reflection;
  reflected_ = true;
  volumeReadout_.text = qs(formatVolume(reflection.state.volume));
  speedReadout_.text = qs(formatSpeed(reflection.state.speed));
  applyRows();
}

void MenuBarController::reflectDictation(const ports::DictationStatus& status) {
  MURLA_ASSERT_MAIN_THREAD();
  if (dictationReflected_ && status == inputs_.dictation) return;
  dictationReflected_ = true;
  inputs_.dictation = status;
  applyRows();
  // The icon depends on the state alone, so a change in the rest of the status redraws the rows
  // and leaves the tray as it is.
  if (dictationState_ != status.state) {
    dictationState_ = status.state;
    updateIcon();
  }
}

void MenuBarController::setActions(ports::MenuActions actions) {
  MURLA_ASSERT_MAIN_THREAD();
  actions_ = std::move(actions);
}

void MenuBarController::applyRows() {
  for (const auto& [id, action] : rows_) {
    if (id != RowId::header || reflected_) applyRow(id);
  }
  const ServiceState& state = inputs_.reflection.state;
  // The four values the step lists are drawn from. While they stay the same the lists are left
  // alone, however often the rows are redrawn.
  auto stepsFor = std::make_tuple(state.volume, state.speed, state.player, inputs_.dictation.overlayPosition);
  if (stepsShownFor_ == stepsFor) return;
  stepsShownFor_ = std::move(stepsFor);
  applySteps(RowId::volume, volumeSteps(state.volume), nullptr);
  applySteps(RowId::speed, speedSteps(state.speed), nullptr);
  // The player's list is given a callback because it may have to be rebuilt with new rows; the
  // others pass null and only have their marks moved.
  applySteps(RowId::player, playerSteps(state.player), [this](const Step& s) {
    if (actions_.onPlayer) actions_.onPlayer(s.value);
  });
  applySteps(RowId::dictationOverlay, overlaySteps(inputs_.dictation.overlayPosition), nullptr);
}

void MenuBarController::applyRow(RowId id) {
  QAction* action = rows_.at(id);
  const RowState s = rowState(id, inputs_);
  setRowTitle(id, qs(s.title));
  action->setEnabled(s.enabled);
  if (action->isCheckable()) action->setChecked(s.checked);
  action->setVisible(s.visible);
  // Starts out as an empty string, so a row that has no icon never reaches setIcon(), and a row
  // that keeps its icon is not given it again.
  std::string& shown = shownIcons_[id];
  if (shown != s.icon) {
    shown = s.icon;
    action->setIcon(glyphIcon(qs(s.icon)));
  }
}

// An open menu has the room from its left edge to the screen's right edge; a closed one is given
// the whole width of the screen the pointer is on. QRect::right() is the last pixel inside, hence
// the + 1: on a screen from 0 to 1919, a menu at x 1700 has 1919 + 1 - 1700 = 220 pixels.
int MenuBarController::roomFor(const QMenu* menu) {
  QScreen* screen = menu->isVisible() ? menu->screen() : QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  // With no screen at all the room is endless, so the overflow comes out negative and nothing is
  // cut.
  if (!screen) return std::numeric_limits<int>::max();
  const QRect area = screen->availableGeometry();
  return menu->isVisible() ? area.right() + 1 - menu->x() : area.width();
}

// fullTitles_ holds the whole title while the action may show a cut one. A new title is therefore
// compared with the whole one: the same title again leaves a cut in place, unless `refit` asks for
// a new measurement.
void MenuBarController::setRowTitle(RowId id, const QString& title, bool refit) {
  QAction* action = rows_.at(id);
  QString& full = fullTitles_[id];
  if (full == title && !refit) return;
  full = title;
  // On a refit this puts the whole title back first, so the menu is measured at full width and an
  // old cut does not last.
  if (action->text() != title) action->setText(title);
  QMenu* menu = rowMenus_[id];
  // A closed menu is fitted as it is about to open (`refit`, buildMenu):
  // measuring it now would lay out every row, loading the fonts and the
  // style's metrics, in a start that may never open it.
  if (!menu || title.isEmpty() || (!refit && !menu->isVisible())) return;
  int overflow = menu->sizeHint().width() - roomFor(menu);
  if (overflow <= 0) return;
  // Cut at character boundaries, never between the two halves of an
  // escaped "&&", until the menu fits or nothing of the title is left.
  const QFontMetrics metrics(menu->font());
  // Qt draws "&&" as one ampersand, so widths are measured on the text as drawn.
  const auto drawn = [](QString t) { return t.replace(QStringLiteral("&&"), QStringLiteral("&")); };
  const QString ellipsis = QStringLiteral("\u2026");
  std::vector<qsizetype> cuts;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, title);
  for (qsizetype at = finder.toNextBoundary(); at > 0 && at < title.size(); at = finder.toNextBoundary()) {
    qsizetype amps = 0;
    while (amps < at && title[at - 1 - amps] == QLatin1Char('&')) ++amps;
    // An odd run of ampersands before the cut means it would split a pair. In "A && B" the cut
    // after three characters has one before it and is skipped; the cut after four has two and is
    // kept. The usable cuts are 1, 2, 4 and 5.
    if (amps % 2 == 0) cuts.push_back(at);
  }
  // cutAt(0) is the bare ellipsis, and cutAt(n) ends the title at the n-th usable cut.
  const auto cutAt = [&](std::size_t n) { return n == 0 ? ellipsis : title.left(cuts[n - 1]) + ellipsis; };
  std::size_t keep = cuts.size() + 1;  // the whole title
  while (overflow > 0 && keep > 0) {
    // The longest shorter cut whose text spares the width the menu is over.
    const int target = metrics.horizontalAdvance(drawn(action->text())) - overflow;
    // Searches the cuts shorter than the present one, so `keep` falls on each round and the outer
    // loop ends. `mid` is rounded up because `lo = mid` must move: with lo 2 and hi 3, rounding
    // down would give 2 forever. If no cut is narrow enough, lo stays 0, the ellipsis alone.
    std::size_t lo = 0, hi = keep - 1;
    while (lo < hi) {
      const std::size_t mid = (lo + hi + 1) / 2;
      if (metrics.horizontalAdvance(drawn(cutAt(mid))) <= target) lo = mid;
      else hi = mid - 1;
    }
    keep = lo;
    action->setText(cutAt(keep));
    const int before = overflow;
    // Measured again because the menu's width comes from all its rows and their margins, not from
    // this text alone.
    overflow = menu->sizeHint().width() - roomFor(menu);
    if (overflow >= before) break;  // another row sets the width
  }
}

// Moves the marks when titles and values are the same. When they differ, the list is rebuilt if
// there is a callback to give the new rows, and is otherwise left as it stands.
void MenuBarController::applySteps(RowId parent, const std::vector<Step>& steps,
                                   std::function<void(const Step&)> onChoose) {
  const auto& shown = shownSteps_[parent];
  if (!sameSteps(shown, steps)) {
    // Only the player's list changes length (a player of one's own).
    if (onChoose) buildSteps(parent, steps, std::move(onChoose));
    return;
  }
  // buildSteps() adds one action per step and no other, so action i belongs to step i.
  // setChecked() does not emit triggered, so showing the service's value does not send it back as
  // a choice.
  const QList<QAction*> actions = submenu(parent)->actions();
  for (std::size_t i = 0; i < steps.size() && i < static_cast<std::size_t>(actions.size()); ++i)
    actions[static_cast<qsizetype>(i)]->setChecked(steps[i].checked);
}

// The new value is written to inputs_ and shown at once, before the service has confirmed it. The
// callback comes last and gets the value from volumeFromSlider(), not the raw percent, with the
// menu already in its new state.
void MenuBarController::chooseVolume(int percent) {
  const int v = volumeFromSlider(percent);
  inputs_.reflection.state.volume = v;
  volumeReadout_.text = qs(formatVolume(v));
  applyRow(RowId::volume);
  applySteps(RowId::volume, volumeSteps(v), nullptr);
  // Makes the next applyRows() set the marks again. Say the service stands at 100, the user picks
  // 50 and the next reflection still says 100: the remembered values would match, and the mark
  // would stay at 50.
  stepsShownFor_.reset();
  if (actions_.onVolume) actions_.onVolume(v);
}

// Follows the same steps as chooseVolume(): store, show, forget the remembered steps, then call
// back with the value from speedFromSlider().
void MenuBarController::chooseSpeed(double speed) {
  const double r = speedFromSlider(speed);
  menuLog()->child({{"method", "speedChanged"}})->info("speed changed", {{"input", {{"speed", r}}}});
  inputs_.reflection.state.speed = r;
  speedReadout_.text = qs(formatSpeed(r));
  applyRow(RowId::speed);
  applySteps(RowId::speed, speedSteps(r), nullptr);
  stepsShownFor_.reset();
  if (actions_.onSpeed) actions_.onSpeed(r);
}

void MenuBarController::setSynthesizing(bool synthesizing) {
  MURLA_ASSERT_MAIN_THREAD();
  synthesizing_ = synthesizing;
  updateIcon();
}

// Both flags come in one call so that the icon goes from one state to the next without showing a
// mix of old and new.
void MenuBarController::setPlaying(bool playing, bool muted) {
  MURLA_ASSERT_MAIN_THREAD();
  playing_ = playing;
  muted_ = muted;
  updateIcon();
}

void MenuBarController::updateIcon() {
  icon_ = menubar::statusIcon(playing_, muted_, dictationState_, synthesizing_);
  // Picture and tooltip are compared together here and one by one below, so a new tooltip alone
  // does not set the picture again. With shownIcon_ still empty, as on the constructor's call,
  // both are set.
  if (shownIcon_ && *shownIcon_ == icon_) return;
  if (tray_) {
    if (!shownIcon_ || shownIcon_->narration != icon_.narration || shownIcon_->dictation != icon_.dictation)
      tray_->setIcon(menubar::trayIcon(icon_.narration, icon_.dictation));
    if (!shownIcon_ || shownIcon_->toolTip != icon_.toolTip) tray_->setToolTip(qs(icon_.toolTip));
  }
  shownIcon_ = icon_;
}

// ---------------------------------------------------------------- session submenus

std::shared_ptr<QAction> MenuBarController::makeRow(const SessionRow& row, const QIcon& icon,
                                                    std::function<void()> onClick) {
  // No parent: clearing the submenu does not delete a row someone holds.
  auto action = std::make_shared<QAction>(qs(row.title));
  action->setToolTip(plainToolTip(row.tooltip));
  action->setIcon(icon);
  giveTarget(action.get(), std::move(onClick));
  return action;
}

void MenuBarController::populateSessionsMenu() {
  QMenu* menu = sessionsMenu();
  // The session rows have no parent, so this only takes them out of the menu; clearing
  // sessionRows_ then drops this object's share, and a row held elsewhere lives on. The disabled
  // line belongs to the menu and is deleted here.
  menu->clear();
  sessionRows_.clear();
  const auto& sessions = inputs_.reflection.sessions;
  if (sessions.empty()) {
    menu->addAction(qs(std::string(kNothingNarrated)))->setEnabled(false);
    return;
  }
  QPointer<MenuBarController> self(this);
  for (const auto& session : sessions) {
    // The id is copied, since a reflection that arrives while the submenu is open replaces the
    // list `session` refers to.
    auto action = makeRow(narratingRow(session), glyphIcon(QStringLiteral("stop-circle")), [self, id = session.id] {
      if (self && self->actions_.onDetach) self->actions_.onDetach(id);
    });
    menu->addAction(action.get());
    // addAction() does not take over a row passed to it. Without this share the row would be
    // destroyed at the end of the round and vanish from the menu.
    sessionRows_.push_back(std::move(action));
  }
  if (sessions.size() >= 2) {
    menu->addSeparator();
    // A copy of the ids, because onDetach may lead to a new reflection that changes the session
    // list halfway through. `self` is checked again for each id for the same reason: a callback
    // may end the controller.
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.id);
    auto all = makeRow(SessionRow{std::string(kStopAll), {}, {}, false}, QIcon(), [self, ids] {
      for (const auto& id : ids)
        if (self && self->actions_.onDetach) self->actions_.onDetach(id);
    });
    menu->addAction(all.get());
    sessionRows_.push_back(std::move(all));
  }
}

void MenuBarController::populateAttachMenu() {
  QMenu* menu = attachMenu();
  menu->clear();
  attachRows_.clear();
  const auto& r = inputs_.reflection;
  const auto candidates = mergedAttachCandidates(r.discovered, r.recent, r.sessions);
  if (candidates.empty()) {
    menu->addAction(qs(std::string(kNoSessionsDetected)))->setEnabled(false);
    return;
  }
  const double now = static_cast<double>(clock::nowMillis());
  const auto rows = menubar::attachRows(candidates, now);
  QPointer<MenuBarController> self(this);
  // Rows and candidates are matched by index, so attachRows() must return one row per candidate in
  // the same order; otherwise a click would attach another session than the one shown.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto chip = harnessChip(rows[i].source);
    // A source without a chip of its own gets a neutral one.
    const Rgb colour = chip ? chip->colour : Rgb::white(0.55);
    auto action = makeRow(rows[i], chipIcon(colour, rows[i].active), [self, c = candidates[i]] {
      if (self && self->actions_.onAttach) self->actions_.onAttach(c.id, c.cwd, c.transcript, c.source, c.branch, c.title);
    });
    menu->addAction(action.get());
    attachRows_.push_back(std::move(action));
  }
}

// ---------------------------------------------------------------- reading

QMenu* MenuBarController::menu() const { return menu_.get(); }

// Answers null for an id that is not in the layout, where the private code uses rows_.at() and
// would throw.
QAction* MenuBarController::row(RowId id) const {
  auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second;
}

QMenu* MenuBarController::submenu(RowId id) const {
  auto it = submenus_.find(id);
  return it == submenus_.end() ? nullptr : it->second;
}

QMenu* MenuBarController::sessionsMenu() const { return submenu(RowId::narrating); }
QMenu* MenuBarController::attachMenu() const { return submenu(RowId::attach); }

// False for a plain QMenu, and also for a RefillingMenu whose aboutToShow nothing is connected to.
bool MenuBarController::refillsOnOpen(const QMenu* menu) {
  const auto* refilling = dynamic_cast<const RefillingMenu*>(menu);
  return refilling && refilling->refills();
}

// Reads back what giveTarget() stored. A null row, a separator or a row without a target gives
// null.
ClosureTarget* MenuBarController::targetOf(const QAction* row) {
  return row ? qobject_cast<ClosureTarget*>(row->data().value<QObject*>()) : nullptr;
}

platform::CapturedRun MenuBarController::runCapturingOutput(const std::string& executable,
                                                            const std::vector<std::string>& arguments,
                                                            const platform::CaptureOptions& options) {
  return platform::runCapturingOutput(executable, arguments, options);
}

}  // namespace murla::menubar
