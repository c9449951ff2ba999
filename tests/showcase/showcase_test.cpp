// The interface showcase as a user runs it: the real executable with
// TTS_UI_SHOWCASE in a scratch home, once; then every capture of its table
// must be a PNG of the size the table gives, drawn in its window's style
// (sampled pixels that a blank, unstyled or clipped window fails), and the
// capture routine's failure lines are checked on their own.
#include "integrations/brand_kit.h"
#include "platform/child_process.h"
#include "platform/text_recognition.h"
#include "selftest/ui_showcase.h"
#include "tests/pixel_probe.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QSet>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <functional>
#include <string>

using namespace murla;
using namespace murla::selftest;

namespace {

namespace fs = std::filesystem;

std::string scratchFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/showcase-test-" + name;
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  return root;
}

// One run of the executable for the whole program: it is the slow part.
struct ShowcaseRun {
  std::string folder;  // as handed over: ends in "/", so paths hold "//"
  platform::ChildResult result;
};

const ShowcaseRun& showcaseRun() {
  static const ShowcaseRun run = [] {
    ShowcaseRun r;
    r.folder = scratchFolder("run") + "/shots/";
    // A file of a capture's name is replaced; other files are left alone.
    fs::create_directories(r.folder);
    std::ofstream(r.folder + "caption-window.png") << "not a picture";
    std::ofstream(r.folder + "notes.txt") << "mine";
    platform::ChildOptions options;
    options.program = MURLA_BINARY;
    options.environment["TTS_UI_SHOWCASE"] = r.folder;
    platform::RunOptions limit;
    limit.timeout = platform::Millis((kShowcaseDeadlineSeconds + 60) * 1000);
    r.result = platform::runChild(options, limit);
    return r;
  }();
  return run;
}

using test_support::accentLike;
using test_support::countPixels;

int distinctColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  return static_cast<int>(colours.size());
}

bool saturated(QColor c) {
  const int hi = std::max({c.red(), c.green(), c.blue()});
  const int lo = std::min({c.red(), c.green(), c.blue()});
  return c.alpha() > 200 && hi - lo > 90;
}
// White or grey text on the dark panels.
bool lightText(QColor c) { return c.alpha() > 200 && !saturated(c) && c.lightness() > 130; }
bool darkPanel(QColor c) { return test_support::darkPanel(c) && c.alpha() == 255; }

QImage loadCapture(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  if (!bytes.startsWith("\x89PNG\r\n\x1a\n")) return {};
  QImage image;
  image.loadFromData(bytes, "PNG");
  return image.convertToFormat(QImage::Format_ARGB32);
}

class Showcase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFontDatabase::families().contains("DejaVu Sans"))
      GTEST_SKIP() << "DejaVu Sans is not installed (fonts-dejavu-core): the captures would differ between machines";
  }
};

}  // namespace

TEST_F(Showcase, RunEndsWithStatusZeroAndOnlyItsFinalLine) {
  const ShowcaseRun& run = showcaseRun();
  ASSERT_TRUE(run.result.started()) << run.result.spawnError;
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_TRUE(run.result.exit.exited);
  EXPECT_EQ(run.result.exit.code, 0);
  // Qt may add its own notes; of the showcase's lines only the last is there.
  std::string ours;
  std::size_t start = 0;
  const std::string& errors = run.result.errors;
  while (start < errors.size()) {
    std::size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    const std::string line = errors.substr(start, end - start);
    if (line.rfind("[ui-showcase]", 0) == 0) ours += line + "\n";
    start = end + 1;
  }
  EXPECT_EQ(ours, "[ui-showcase] wrote captures to " + run.folder + "\n") << errors;
}

TEST_F(Showcase, WritesExactlyTheTablesFiles) {
  const ShowcaseRun& run = showcaseRun();
  std::set<std::string> expected = {"notes.txt"};
  for (const ShowcaseCapture& row : showcaseCaptures()) expected.insert(row.file);
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(run.folder)) found.insert(entry.path().filename().string());
  EXPECT_EQ(found, expected);
  std::ifstream notes(run.folder + "notes.txt");
  std::string text;
  std::getline(notes, text);
  EXPECT_EQ(text, "mine");
}

class ShowcaseCaptureFile : public Showcase, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ShowcaseCaptureFile, IsAPngOfItsSizeInItsStyle) {
  const ShowcaseCapture& row = showcaseCaptures()[GetParam()];
  SCOPED_TRACE(row.file);
  const QImage image = loadCapture(capturePath(showcaseRun().folder, row.file));
  ASSERT_FALSE(image.isNull()) << "not a decodable PNG";
  const int w = image.width();
  const int h = image.height();
  if (row.look == CaptureLook::note) {
    // As large as its texts need, and wide enough for its title in a bold
    // face beside a title bar's icon and three buttons (24 points each).
    QFont bold(QStringLiteral("DejaVu Sans"));
    bold.setBold(true);
    EXPECT_GE(w, QFontMetrics(bold).horizontalAdvance(QStringLiteral("About Murla")) + 4 * 24);
    EXPECT_GT(h, 60);
    EXPECT_LT(h, 400);
  } else if (row.size.height() > 0) {
    EXPECT_EQ(image.size(), row.size);
  } else {
    EXPECT_EQ(w, row.size.width());
    EXPECT_GT(h, 100) << "the header and a line at least";
    EXPECT_LT(h, 1080) << "taller than the screen";
  }
  // Not blank: a drawn window has text, gradients and edges.
  if (row.look != CaptureLook::note) {
    EXPECT_GT(distinctColours(image), 60);
  }
  if (row.look != CaptureLook::settingsWindow && row.look != CaptureLook::note) {
    EXPECT_GT(countPixels(image, image.rect(), lightText), 100) << "no text";
  }

  if (row.look == CaptureLook::settingsWindow) {
    // Dark text on the light window: the sidebar's rows and the pane's
    // large title, the chosen row highlighted.
    EXPECT_GT(countPixels(image, image.rect(), [](QColor c) { return c.lightness() < 90; }), 1500) << "no text";
    EXPECT_GT(image.pixelColor(w - 3, h - 3).lightness(), 180);
    EXPECT_GT(countPixels(image, QRect(0, 0, 200, h), saturated), 500) << "no highlighted pane in the sidebar";
    EXPECT_GT(countPixels(image, QRect(220, 15, 300, 45), [](QColor c) { return c.lightness() < 60; }), 300)
        << "no pane title";
  } else if (row.look == CaptureLook::welcome) {
    // A dark page, the hear button in the accent across the top, light text.
    EXPECT_TRUE(darkPanel(image.pixelColor(w - 5, h / 2)));
    EXPECT_GT(countPixels(image, QRect(24, 82, w - 48, 44), accentLike), (w - 48) * 44 / 2) << "no hear button";
  } else if (row.look == CaptureLook::pill) {
    // A dark capsule: clear corners, a nearly opaque middle, the accent disc
    // with its symbol at the left, the state's words beside it.
    for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)})
      EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
    EXPECT_GT(image.pixelColor(w / 2, h / 2).alpha(), 200);
    EXPECT_LT(image.pixelColor(w / 2, h - 4).lightness(), 90);
    EXPECT_GT(countPixels(image, QRect(0, 0, h, h), saturated), 300) << "no accent disc";
  } else if (row.look == CaptureLook::note) {
    // The system's light box with dark text: the name and version line and
    // the line on what the program does.
    EXPECT_GT(image.pixelColor(w - 3, h / 2).lightness(), 180);
    EXPECT_GT(countPixels(image, image.rect(), [](QColor c) { return c.lightness() < 90; }), 150) << "no text";
  } else if (row.look == CaptureLook::sheetOverCaptions) {
    // The sheet stands whole in front of the caption window: where it
    // stands the capture is what the same sheet paints (none of the caption
    // panel's text or controls show through), and beside it the caption
    // panel goes on (its play button in the accent).
    static const std::shared_ptr<ShowcaseStage> stage = makeShowcaseStage();
    QWidget* built = row.build(*stage);
    const QRect caption = showcaseCaptionWindow(*stage)->geometry();
    const QRect both = caption.united(built->geometry());
    EXPECT_EQ(image.size(), both.size());
    const QRect sheetArea = built->geometry().translated(-both.topLeft());
    const QImage own = built->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    built->close();
    ASSERT_TRUE(image.rect().contains(sheetArea));
    int unlike = 0;
    for (int y = 0; y < own.height(); ++y)
      for (int x = 0; x < own.width(); ++x) {
        const QColor a = own.pixelColor(x, y), b = image.pixelColor(sheetArea.topLeft() + QPoint(x, y));
        if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 24) ++unlike;
      }
    EXPECT_LT(unlike, own.width() * own.height() / 50) << "the sheet is covered";
    const QRect play = QRect(caption.x() + 58, caption.y() + 13, 30, 30).translated(-both.topLeft());
    EXPECT_FALSE(play.intersects(sheetArea));
    EXPECT_GT(countPixels(image, play, accentLike), 200) << "no caption panel beside the sheet";
  } else if (row.look == CaptureLook::captionPanel) {
    // The rounded panel fills the window: its corners are clear, its middle
    // and the middle of every edge opaque.
    for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)})
      EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
    for (QPoint edge : {QPoint(w / 2, 2), QPoint(w / 2, h - 3), QPoint(2, h / 2), QPoint(w - 3, h / 2), QPoint(w / 2, h / 2)})
      EXPECT_EQ(image.pixelColor(edge).alpha(), 255) << edge.x() << "," << edge.y();
    // Styled: a dark backdrop and the theme's accent (play disc, progress, spectrum).
    EXPECT_LT(image.pixelColor(w / 2, h - 6).lightness(), 80);
    EXPECT_GT(countPixels(image, image.rect(), saturated), 800) << "no accent";
    // The transport sits in the lower part, the caption text above it.
    EXPECT_GT(countPixels(image, QRect(0, 0, w, h / 2), lightText), 100);
  } else {
    // As tall as its content needs: the same sheet built here lays out to
    // the captured height (a squeezed or cut window does not).
    static const std::shared_ptr<ShowcaseStage> stage = makeShowcaseStage();
    QWidget* built = row.build(*stage);
    ASSERT_NE(built->layout(), nullptr);
    // A sheet's body sits in a scroll area, which asks for no height of its
    // own: the sheet says what its content needs.
    auto* sheet = dynamic_cast<integrations::SheetWindow*>(built);
    const int needed = sheet ? sheet->contentHeight() : built->layout()->totalHeightForWidth(w);
    EXPECT_EQ(h, needed) << "not the height its content needs";
    built->close();
    // The dark panel reaches every edge, warmer in the glow at the top left.
    EXPECT_TRUE(darkPanel(image.pixelColor(w - 10, h - 3)));
    EXPECT_GE(image.pixelColor(2, 2).red(), image.pixelColor(w - 3, h - 3).red());
    // The brand mark carries the accent.
    EXPECT_GT(countPixels(image, QRect(28, 28, 28, 30), accentLike), 200);
    // Nothing runs off the bottom or the right: the margins are bare panel.
    const QRect bottom(0, h - 12, w, 12);
    const QRect right(w - 12, 0, 12, h);
    EXPECT_EQ(countPixels(image, bottom, [](QColor c) { return !darkPanel(c); }), 0) << "content cut at the bottom";
    EXPECT_EQ(countPixels(image, right, [](QColor c) { return !darkPanel(c); }), 0) << "content cut at the right";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ShowcaseCaptureFile, ::testing::Range<std::size_t>(0, showcaseCaptures().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = showcaseCaptures()[info.param].file;
                           name = name.substr(0, name.size() - 4);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

QByteArray pixelDigest(const std::string& file) {
  const QImage image = loadCapture(capturePath(showcaseRun().folder, file));
  return QCryptographicHash::hash(
      QByteArray(reinterpret_cast<const char*>(image.constBits()), static_cast<int>(image.sizeInBytes())),
      QCryptographicHash::Sha256);
}

// Every theme draws its own colours and every pane its own content: no two
// captures of a group are the same picture.
TEST_F(Showcase, ThemeAndPaneCapturesDiffer) {
  for (const std::string prefix : {"caption-window-", "settings-"}) {
    SCOPED_TRACE(prefix);
    QSet<QByteArray> digests;
    int count = 0;
    for (const ShowcaseCapture& row : showcaseCaptures()) {
      if (row.file.rfind(prefix, 0) != 0 || row.file == "caption-window-long.png") continue;
      ++count;
      digests.insert(pixelDigest(row.file));
    }
    EXPECT_GE(count, 6);
    EXPECT_EQ(digests.size(), count);
  }
}

// The welcome page and the Dictation pane as a user reads them: their
// captures, read back by text recognition, speak Linux (the key chips as
// the menu names them, the tray) and hold none of the other system's words.
// What is found shows the reading works; what must be absent then counts.
TEST_F(Showcase, TheWelcomeAndDictationCapturesReadInLinuxWords) {
  struct Page {
    const char* file;
    std::vector<const char*> found;
  };
  const Page pages[] = {
      {"welcome.png", {"Alt+Super+S", "Alt+Super+D", "tray"}},
      {"settings-dictation.png", {"Alt+Super+D", "Dictation"}},
      {"settings-dictation-setup.png", {"whisper-cli", "XTest", "sound server", "Hearing the dictation key"}},
  };
  const std::string folder = scratchFolder("read");
  for (const Page& page : pages) {
    SCOPED_TRACE(page.file);
    QImage image = loadCapture(capturePath(showcaseRun().folder, page.file));
    ASSERT_FALSE(image.isNull());
    // The pane without the sidebar, larger and grey, dark text on light:
    // how the recogniser reads best (and soonest).
    if (image.width() > 800) image = image.copy(200, 0, image.width() - 200, image.height());
    image = image.scaled(image.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_Grayscale8);
    if (std::string(page.file) == "welcome.png") image.invertPixels();
    const std::string path = folder + "/" + page.file;
    ASSERT_TRUE(image.save(QString::fromStdString(path)));
    const platform::TextRecognition read = platform::recognizeText(path);
    if (read.outcome == platform::TextRecognition::Outcome::engineMissing)
      GTEST_SKIP() << "no text recognition (" << platform::kRecognitionDataPackage << ")";
    std::string text;
    for (const auto& line : read.lines) text += line.text + "\n";
    for (const char* word : page.found) EXPECT_NE(text.find(word), std::string::npos) << word << " in:\n" << text;
    for (const char* word : {"menu bar", "System Settings", "Accessibility", "Input Monitoring", "Access granted",
                             "Cmd", "Option", "Finder", "Tap fn", "Needs access"})
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in:\n" << text;
  }
}

// The capture routine's own failures: each a line naming the path.
TEST_F(Showcase, CaptureFailuresAreNamedLines) {
  const std::string folder = scratchFolder("capture");
  QLabel label("hidden");
  label.resize(120, 40);
  EXPECT_EQ(captureWindow(&label, folder + "/a.png"), "[ui-showcase] window not visible: " + folder + "/a.png");
  EXPECT_EQ(captureWindow(nullptr, folder + "/b.png"), "[ui-showcase] window not visible: " + folder + "/b.png");

  label.show();
  const std::string missing = folder + "/no/such/folder/c.png";
  const auto failure = captureWindow(&label, missing);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("[ui-showcase] write failed (" + missing + "): ", 0), 0u) << *failure;
  EXPECT_FALSE(fs::exists(missing));

  // A shown window is written, replacing what was there.
  std::ofstream(folder + "/d.png") << "old";
  EXPECT_EQ(captureWindow(&label, folder + "/d.png"), std::nullopt);
  const QImage image = loadCapture(folder + "/d.png");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(120, 40));
}

// A capture that never completes cannot hold the run: at the deadline the
// captures not made are named, the final line follows and the status stays 0.
TEST_F(Showcase, DeadlineEndsAHungRunWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = scratchFolder("deadline");
  auto shown = [](ShowcaseStage&) -> QWidget* {
    auto* label = new QLabel("drawn");
    label->resize(100, 30);
    label->show();
    return label;
  };
  auto hangs = [](ShowcaseStage&) -> QWidget* {
    for (;;) ::pause();
  };
  std::vector<ShowcaseCapture> rows = {{"drawn.png", QSize(100, 30), CaptureLook::sheet, 0, shown},
                                       {"hangs.png", QSize(100, 30), CaptureLook::sheet, 0, hangs},
                                       {"after.png", QSize(100, 30), CaptureLook::sheet, 0, shown}};
  EXPECT_EXIT(runShowcase(folder, rows, 2), ::testing::ExitedWithCode(0),
              "\\[ui-showcase\\] not captured within 2 s: [^\n]*-deadline/hangs.png\n"
              "\\[ui-showcase\\] not captured within 2 s: [^\n]*-deadline/after.png\n"
              "\\[ui-showcase\\] wrote captures to [^\n]*-deadline\n");
  EXPECT_FALSE(loadCapture(folder + "/drawn.png").isNull());
  EXPECT_FALSE(fs::exists(folder + "/hangs.png"));
}
