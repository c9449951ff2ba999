#pragma once
// The interface showcase (TTS_UI_SHOWCASE=<folder>): the program's windows in
// fixed sample states, each written to a PNG file in one folder, so that a
// reviewer sees the whole interface without driving it.
//
// The captures are a table: one row per file, giving its name, the size it
// must have, how it is judged and the function that brings its window into
// its sample state. A new window adds its rows to makeCaptures() in
// ui_showcase.cpp. The rows run in table order on the main queue; the run
// always ends with status 0.

#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace murla::selftest {

// What a capture shows, for the checks that judge it: the caption panel
// (rounded corners clear, the themed transport), the dictation pill (a dark
// capsule, its symbol and its text), a sheet (the dark panel edge to edge,
// the brand mark top left), the settings window (the sidebar beside a
// pane), the welcome window (a dark page under the accent button), a note
// of the system's style (the About box: as wide as its title needs), or a
// sheet over the caption window (the screen under both, as they stack).
enum class CaptureLook { captionPanel, pill, sheet, settingsWindow, welcome, note, sheetOverCaptions };

// The windows and sample data the rows share; made by the run.
struct ShowcaseStage;

struct ShowcaseCapture {
  std::string file;
  // Pixels at one device pixel per point. A height of 0: the window is as
  // tall as its content (the sheets), which only has to fit the screen. A
  // note is as large as its texts and title need (no size here).
  QSize size;
  CaptureLook look;
  // How long the window draws in its new state before it is captured.
  double settleSeconds;
  // Brings a window into the sample state and shows it; returns it (for a
  // sheet over the caption window: the sheet).
  std::function<QWidget*(ShowcaseStage&)> build;
};

// Every capture, in the order they are written.
const std::vector<ShowcaseCapture>& showcaseCaptures();

// The shared windows and data, the caption window built (hidden) with its
// pinned fonts, speed and sample spectrum. Needs a QApplication.
std::shared_ptr<ShowcaseStage> makeShowcaseStage();
// The stage's caption window (its toolkit window).
QWidget* showcaseCaptionWindow(ShowcaseStage& stage);

// The folder and the name joined as they stand ("" + "/x.png" is "/x.png";
// a folder ending in "/" gives "//").
std::string capturePath(const std::string& folder, const std::string& file);

// Writes the window's content as a PNG file at `path`, replacing a file of
// that name. On failure nothing is written and the line that says why is
// returned (without its newline).
std::optional<std::string> captureWindow(QWidget* window, const std::string& path);
// The same for the part of the screen the windows cover, each drawn where it
// stands, in the order given (bottom to top); what no window covers is clear.
std::optional<std::string> captureStack(const std::vector<QWidget*>& bottomToTop, const std::string& path);

// The sample spectrum: loud lows that fall off, with a ripple; levels stay
// within [0.04, 1], each peak 0.08 above its level, at most 1.
float sampleSpectrumLevel(int band, int bandCount);
float sampleSpectrumPeak(float level);

// The first and the long sample caption texts.
extern const char* const kShowcaseCaption;
extern const char* const kShowcaseLongCaption;

// Seconds after which a run that has not finished writes what it could not
// capture, its final line, and ends (still with status 0).
inline constexpr int kShowcaseDeadlineSeconds = 120;

// The switch's suite: renders every capture into `folder`.
int runUiShowcase(const std::string& folder);

// The same run over other rows with another deadline (for tests). Ends the
// process with status 0; never returns.
[[noreturn]] void runShowcase(const std::string& folder, std::vector<ShowcaseCapture> rows, int deadlineSeconds);

}  // namespace murla::selftest
