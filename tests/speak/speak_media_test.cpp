// Speak-selection's files and images with the real libraries: a PDF written
// here with QPdfWriter read back page by page (and cut past the page limit),
// text rendered into a PNG with DejaVu Sans recognised by tesseract line by
// line, the English data missing named by its package, and an image spoken
// through the pipeline from what was recognised in it.
#include "core/json.h"
#include "platform/text_recognition.h"
#include "speak/speak_pipeline.h"
#include "speak/speak_text.h"
#include "tests/unit/memory_state_store.h"
#include "tests/unit/store_state_model.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace murla::speak {
namespace {

namespace fs = std::filesystem;

// The process id in the directory name keeps two test processes running at once from overwriting
// each other's files. An existing directory is accepted, so every call may create it again.
std::string scratch(const std::string& name) {
  const std::string dir = fs::temp_directory_path().string() + "/speak-media-" + std::to_string(::getpid());
  fs::create_directories(dir);
  return dir + "/" + name;
}

// Writes one page per entry. An empty string still gets its page, only with nothing drawn on it,
// which is how a test gets a blank page in the middle.
void writePdf(const std::string& path, const std::vector<std::string>& pages) {
  QPdfWriter writer(QString::fromStdString(path));
  writer.setPageSize(QPageSize(QPageSize::A5));
  QPainter painter(&writer);
  painter.setFont(QFont("DejaVu Sans", 12));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The painter opens the first page itself, so a new page is asked for only from the second
    // entry on: three entries make two calls, and no blank page leads the document.
    if (i) writer.newPage();
    // The point is the left end of the baseline in the writer's own units, 1200 to the inch by
    // default: about 4 mm across and 17 mm down.
    if (!pages[i].empty()) painter.drawText(QPointF(200, 800), QString::fromStdString(pages[i]));
  }
  painter.end();
}

// The height follows the number of lines: two lines give 340 pixels with baselines at 120 and 230,
// and no lines give a plain white strip 120 high.
std::string renderText(const std::vector<std::string>& lines, const std::string& name) {
  QImage image(1400, 120 + 110 * static_cast<int>(lines.size()), QImage::Format_RGB32);
  // A new QImage holds uninitialised pixels, so without the fill the background would be
  // arbitrary.
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setPen(Qt::black);
  painter.setFont(QFont("DejaVu Sans", 40));
  for (std::size_t i = 0; i < lines.size(); ++i)
    painter.drawText(QPointF(60, 120 + 110 * static_cast<double>(i)), QString::fromStdString(lines[i]));
  painter.end();
  const std::string path = scratch(name);
  image.save(QString::fromStdString(path), "PNG");
  return path;
}

TEST(SpeakMedia, PdfPagesAreJoinedWithABlankLine) {
  const std::string path = scratch("three.pdf");
  writePdf(path, {"First page text", "", "Third page"});
  const ExtractedText got = extractText(path);
  // The streamed message is evaluated only when the assertion fails, so taking the error out of
  // the variant cannot throw on success.
  ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<SpeakExtractError>(got).description();
  const std::string& text = std::get<std::string>(got);
  const auto first = text.find("First page text");
  const auto third = text.find("Third page");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  // Two separators (the empty page in between gives nothing of its own).
  std::size_t separators = 0;
  // Stepping by two counts pairs that do not overlap: four newlines in a row are two separators,
  // three are one.
  for (auto at = text.find("\n\n", first); at != std::string::npos && at < third; at = text.find("\n\n", at + 2))
    ++separators;
  EXPECT_EQ(separators, 2u) << text;
}

TEST(SpeakMedia, PdfPastThePageLimitIsCutWithANote) {
  const std::string path = scratch("long.pdf");
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < kMaxPdfPages + 5; ++i) pages.push_back("Page " + std::to_string(i + 1));
  writePdf(path, pages);
  const std::string text = std::get<std::string>(extractText(path));
  EXPECT_NE(text.find("Page " + std::to_string(kMaxPdfPages)), std::string::npos);
  // The closing note cannot satisfy this search, since its numbers follow "first" and "of", never
  // "Page ".
  EXPECT_EQ(text.find("Page " + std::to_string(kMaxPdfPages + 1)), std::string::npos);
  const std::string note = "Only the first " + std::to_string(kMaxPdfPages) + " of " +
                           std::to_string(kMaxPdfPages + 5) + " pages of long.pdf were read.";
  // Comparing the tail shows that nothing follows the note, and that it names the file without its
  // directory.
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
}

TEST(SpeakMedia, RenderedTextIsRecognisedLineByLine) {
  const std::string png = renderText({"The quick brown fox", "jumps over the lazy dog"}, "lines.png");
  const platform::TextRecognition got = platform::recognizeText(png);
  ASSERT_EQ(got.outcome, platform::TextRecognition::Outcome::recognized);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0].text, "The quick brown fox");
  EXPECT_EQ(got.lines[1].text, "jumps over the lazy dog");
  for (const auto& line : got.lines) {
    // Tesseract's own confidences run to 100, so the upper bound catches a value that was not
    // scaled to a fraction.
    EXPECT_GT(line.confidence, 0.5) << line.text;
    EXPECT_LE(line.confidence, 1.0) << line.text;
  }
}

TEST(SpeakMedia, ABlankImageHasNoLinesAndAFileThatIsNoImageIsUnloadable) {
  const std::string blank = renderText({}, "blank.png");
  const platform::TextRecognition none = platform::recognizeText(blank);
  EXPECT_EQ(none.outcome, platform::TextRecognition::Outcome::recognized);
  EXPECT_TRUE(none.lines.empty());
  // The name says PNG while the content is plain text, so the outcome has to come from the
  // content.
  const std::string notImage = scratch("not-image.png");
  {
    std::FILE* f = std::fopen(notImage.c_str(), "w");
    std::fputs("plain text", f);
    std::fclose(f);
  }
  EXPECT_EQ(platform::recognizeText(notImage).outcome, platform::TextRecognition::Outcome::unloadable);
}

TEST(SpeakMedia, MissingEnglishDataIsReportedByPackage) {
  const std::string png = renderText({"Some words here"}, "nodata.png");
  const std::string empty = scratch("no-tessdata");
  fs::create_directories(empty);
  const char* before = std::getenv("TESSDATA_PREFIX");
  // The value is copied because setenv may invalidate the pointer getenv returned; afterwards the
  // pointer only tells whether the variable was set at all.
  const std::string saved = before ? before : "";
  ::setenv("TESSDATA_PREFIX", empty.c_str(), 1);
  const platform::TextRecognition got = platform::recognizeText(png);
  // Restored before the expectations, so later tests in this process find their language data
  // whatever the outcome here.
  if (before) ::setenv("TESSDATA_PREFIX", saved.c_str(), 1);
  else ::unsetenv("TESSDATA_PREFIX");
  EXPECT_EQ(got.outcome, platform::TextRecognition::Outcome::engineMissing);
  EXPECT_NE(std::string(speak_messages::kRecognitionMissing).find(platform::kRecognitionDataPackage),
            std::string::npos);
}

// The pipeline with the real recogniser: what it read is what is played.
TEST(SpeakMedia, AnImageIsSpokenFromItsRecognisedText) {
  struct Recorder : ports::SpeakPlaybackSink {
    std::mutex lock;
    std::vector<std::string> played;
    void play(const std::string& text, std::function<void(std::optional<std::string>)> done) override {
      {
        std::lock_guard g(lock);
        played.push_back(text);
      }
      // Playback finishes at once and without error. The lock is released first, so a further play
      // made from within the callback would not deadlock on it.
      done(std::nullopt);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  SpeakPipeline::Parts parts;
  parts.playback = recorder;
  parts.kokoroScript = [] { return std::string("/k/tts_kokoro.py"); };
  std::vector<std::string> errors;
  std::mutex lock;
  auto state = std::make_shared<test_support::MemoryStateStore>();
  state->onWrite = [&](const Json& obj) {
    std::lock_guard g(lock);
    if (obj.contains("lastSpeakError")) errors.push_back(obj["lastSpeakError"].get<std::string>());
  };
  SpeakPipeline pipeline(std::make_shared<test_support::StoreStateModel>(state), std::move(parts));
  const std::string png = renderText({"Meeting moved to", "Thursday at noon"}, "tts-clip-MEDIA.png");
  pipeline.speakImage(png);
  // The results below are read without their locks, so the pipeline has to be idle first.
  ASSERT_TRUE(pipeline.waitIdle(60));
  EXPECT_TRUE(errors.empty());
  // Both recognised lines arrive as one text joined by a newline, in a single play call.
  EXPECT_EQ(recorder->played, std::vector<std::string>{"Meeting moved to\nThursday at noon"});
  EXPECT_FALSE(fs::exists(png));
}

}  // namespace
}  // namespace murla::speak
