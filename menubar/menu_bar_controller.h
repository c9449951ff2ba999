#pragma once
// The status menu: a tray icon (StatusNotifierItem where the desktop has a
// watcher, else an XEmbed tray) and the QMenu it opens. The menu is built
// once from menuLayout() and never rebuilt; afterwards each reflection only
// changes titles, ticks, enabled and visible flags, and the two session
// submenus are filled each time they are about to open. Everything shown is
// worked out by menubar/model; every action goes to a callback of
// ports::MenuActions, which the coordinator fills.
//
// Exported menus carry plain text only: the volume and speed sliders are
// submenus of checkable steps whose parents show the readouts, and the
// status marks and agent colours are painted into icons. A reflection that
// changes nothing sends nothing to the desktop.
//
// On Qt's offscreen platform (self-tests, a service without a display) the
// menu is built but no tray icon is made. Main queue only.

#include "menubar/model/menu_model.h"
#include "menubar/model/session_rows.h"
#include "platform/captured_run.h"
#include "ports/menu.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace murla::menubar {

// Runs a stored action when fired: the target of every clickable row. A row
// made for a submenu owns its target, so the target lives while anything
// holds the row, even after the submenu was emptied.
class ClosureTarget : public QObject {
  Q_OBJECT
 public:
  ClosureTarget(std::function<void()> action, QObject* parent);
  void fire();

 private:
  std::function<void()> action_;
};

// A menu that tells whether it is refilled when it opens.
class RefillingMenu;

// A readout beside a slider row: the text the parent row also shows.
struct Readout {
  QString text;
};

class MenuBarController final : public QObject, public ports::MenuTarget {
  Q_OBJECT
 public:
  MenuBarController();
  ~MenuBarController() override;

  // ports::MenuTarget
  bool isPresent() const override;
  bool isOpen() const override;
  void setOnOpening(std::function<void()> opening) override;
  void reflect(const ports::MenuReflection& reflection) override;
  void setSynthesizing(bool synthesizing) override;
  void setPlaying(bool playing, bool muted) override;
  void reflectDictation(const ports::DictationStatus& status) override;
  void setActions(ports::MenuActions actions) override;

  // The callbacks, for the suites' recorders.
  ports::MenuActions& actions() { return actions_; }

  // Rebuild a session submenu from the lists of the last reflection; run
  // when the submenu is about to open.
  void populateSessionsMenu();
  void populateAttachMenu();

  // The menu and its rows, as the suites read them.
  QMenu* menu() const;
  QAction* row(RowId id) const;
  QAction* playPauseItem() const { return row(RowId::playPause); }
  QAction* skipItem() const { return row(RowId::skip); }
  QAction* stopItem() const { return row(RowId::stop); }
  QAction* muteItem() const { return row(RowId::mute); }
  QAction* captionsItem() const { return row(RowId::captions); }
  QAction* sessionsParent() const { return row(RowId::narrating); }
  QAction* attachParent() const { return row(RowId::attach); }
  QMenu* sessionsMenu() const;
  QMenu* attachMenu() const;
  QMenu* submenu(RowId id) const;
  // Whether `menu` is refilled each time it opens.
  static bool refillsOnOpen(const QMenu* menu);
  const Readout& volumeValueLabel() const { return volumeReadout_; }
  const Readout& speedValueLabel() const { return speedReadout_; }
  // The rows of the session submenus built last; each keeps its target.
  const std::vector<std::shared_ptr<QAction>>& sessionRows() const { return sessionRows_; }
  const std::vector<std::shared_ptr<QAction>>& attachRows() const { return attachRows_; }
  // The row's target (its represented object).
  static ClosureTarget* targetOf(const QAction* row);
  // What the tray icon shows now.
  const StatusIcon& statusIcon() const { return icon_; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  // What a click on the tray icon does: the menu opens on the left button
  // as on the right, as on most Linux panels.
  void trayActivated(int reason);

  // The readout texts.
  static std::string formatSpeed(double speed);

  // Runs a program to its end with both outputs captured (the diagnostics
  // runner): see platform/captured_run.h. Never on the main queue.
  static platform::CapturedRun runCapturingOutput(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const platform::CaptureOptions& options = {});

 private:
  void buildMenu();
  QAction* addRow(QMenu* menu, const RowSpec& layoutRow);
  void wire(QAction* action, RowId id);
  void buildSteps(RowId parent, const std::vector<Step>& steps, std::function<void(const Step&)> onChoose);
  void applyRows();
  void applyRow(RowId id);
  // Sets a row's title, cut with "…" where the whole title would widen its
  // open menu past the screen's edge; a closed menu's rows are whole until
  // it is about to open, when `refit` fits them again even where the title
  // is unchanged.
  void setRowTitle(RowId id, const QString& title, bool refit = false);
  // How wide the menu holding a row may grow: to the screen's edge while it
  // is open, the screen's width while it is closed.
  static int roomFor(const QMenu* menu);
  void applySteps(RowId parent, const std::vector<Step>& steps, std::function<void(const Step&)> onChoose);
  void updateIcon();
  void chooseVolume(int percent);
  void chooseSpeed(double speed);
  std::shared_ptr<QAction> makeRow(const SessionRow& row, const QIcon& icon, std::function<void()> onClick);

  std::unique_ptr<QMenu> menu_;
  std::function<void()> onOpening_;  // as the menu is about to open
  QSystemTrayIcon* tray_ = nullptr;
  std::map<RowId, QAction*> rows_;
  std::map<RowId, QMenu*> submenus_;
  std::map<RowId, QMenu*> rowMenus_;     // the menu each row stands in
  std::map<RowId, QString> fullTitles_;  // each row's title before any cut
  std::map<RowId, std::vector<Step>> shownSteps_;
  std::map<RowId, std::string> shownIcons_;
  Readout volumeReadout_{QStringLiteral("100%")};
  Readout speedReadout_{QStringLiteral("1.5x")};
  MenuInputs inputs_;
  bool reflected_ = false;
  bool dictationReflected_ = false;
  // The volume, speed, player and indicator place the step submenus last
  // showed: a reflection that keeps them builds no steps.
  std::optional<std::tuple<int, double, std::string, std::string>> stepsShownFor_;
  std::vector<std::shared_ptr<QAction>> sessionRows_;
  std::vector<std::shared_ptr<QAction>> attachRows_;
  ports::MenuActions actions_;
  bool playing_ = false;
  bool muted_ = false;
  bool synthesizing_ = false;
  ports::DictationState dictationState_;
  StatusIcon icon_;
  std::optional<StatusIcon> shownIcon_;
};

}  // namespace murla::menubar
