#pragma once
// What every settings pane is built from: the scaffold (a large title over a
// scrolling column), the card (an optional small-caps title over a rounded
// body), rows with a trailing button, and what the panes share.

#include "ports/state_model.h"
#include "ports/defaults_store.h"
#include "ports/integration_sheets.h"
#include "ports/paired_devices.h"
#include "ports/settings.h"
#include "ports/terminal_skill.h"
#include "settings/model/voice_preview.h"

#include <QColor>
#include <QFrame>
#include <QImage>
#include <QLinearGradient>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QBoxLayout;
class QLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace murla::settings {

// What a pane reaches outside itself.
struct PaneContext {
  ports::SettingsActions actions;
  std::shared_ptr<VoicePreviewController> preview;
  ports::DefaultsStore* store = nullptr;
  std::shared_ptr<ports::IntegrationSheets> sheets;
  std::function<void()> showWelcome;
  std::string lexiconDir;
  std::shared_ptr<ports::PairedDevices> devices;
  // The terminal skill card's text; none: the card is not shown.
  std::optional<ports::TerminalSkillContent> terminalSkill;
  // Asks before a device loses its access; unset: a modal question box.
  std::function<bool(const std::string& label)> confirmRemoval;
  // What dictation stands on, for the setup list; unset: nothing is known
  // (every row missing, without words).
  std::shared_ptr<ports::DictationSetupFacts> dictationSetup;
  // The shared state file's settings, as the panes show and set them.
  // Required: the settings window refuses a context without it.
  std::shared_ptr<ports::StateModel> state;
};

QString qs(const std::string& text);
std::string utf8(const QString& text);

// The title at 28 bold; the content in a vertical scroll area.
class PaneScaffold : public QWidget {
 public:
  PaneScaffold(const QString& title, QWidget* parent = nullptr);
  // Where the pane puts its cards (16 apart).
  QVBoxLayout* column() const { return column_; }

 private:
  QVBoxLayout* column_;
};

// A rounded body on the control background with a separator outline.
class SettingsCard : public QWidget {
 public:
  SettingsCard(const QString& title, QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }

 private:
  QVBoxLayout* body_;
};

// Body text and caption text (secondary).
QLabel* bodyLabel(const QString& text, QWidget* parent = nullptr);
QLabel* captionLabel(const QString& text, QWidget* parent = nullptr, bool wraps = true);
QFrame* divider(QWidget* parent = nullptr);
// Shown as written (no markup), in the monospaced face.
QLabel* monoLabel(const QString& text, QWidget* parent = nullptr, int pixelSize = 0);
void useMonospace(QWidget* widget, int pixelSize = 0);
QPushButton* borderedButton(const QString& text, const char* objectName, QWidget* parent = nullptr);
// label | stretch | trailing
QWidget* trailingRow(QWidget* leading, QWidget* trailing, QWidget* parent = nullptr);

QColor secondaryColor(const QWidget* widget);

// A symbol the program ships (packaging/icons/<name>.svg, compiled in: icon
// themes are empty on many desktops and in CI) drawn over `pixels`, in its
// own grey or, when `colour` is valid, filled with it; null when it cannot
// be read.
QImage settingsSymbol(std::string_view name, const QSize& pixels, const QColor& colour = QColor());
// That symbol `points` square in the secondary colour, drawn for the
// parent's device pixels per point: a row's leading symbol. Named "symbol",
// with the symbol's name in its "symbol" property.
QLabel* symbolLabel(std::string_view name, int points, QWidget* parent);

// The sliders, drop-downs and spin boxes under `root` take the mouse wheel
// only while they have the keyboard focus (a click or Tab gives it): a
// wheel turned over one while scrolling the column around it scrolls the
// column, and changes no setting. Their focus comes by Tab or click only,
// never by the wheel. Controls added under `root` later are not covered:
// call it again.
void wheelOnlyWhenFocused(QWidget* root);

// Removes and deletes every item of `layout` and the widgets they hold.
void clearLayout(QLayout* layout);
// A rounded rectangle of radius 10 over the widget, filled and outlined 1 px.
class RoundedPanel : public QWidget {
 public:
  RoundedPanel(QColor fill, QColor stroke, QWidget* parent = nullptr)
      : QWidget(parent), fill_(fill), stroke_(stroke) {}

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_, stroke_;
};

// The brand accent, leading to trailing across `r`.
QLinearGradient accentGradient(const QRectF& r);

}  // namespace murla::settings
