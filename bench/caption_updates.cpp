// What keeping the caption panel up to date costs on a 500-word caption, on
// Qt's offscreen platform with DejaVu Sans: one progress update and one
// spectrum update (the model and view work they cause, without painting; a
// progress update here always moves the highlight to another word), a new
// text (words, measuring, layout), painting what each update asks for, and
// how many repaints a settled panel makes in a second (none).
//
//   build/bench/bench_caption_updates [runs=2000]
#include "app/composition/composition_root.h"
#include "bench/goal.h"
#include "captions/caption_panel_view.h"
#include "captions/caption_window.h"
#include "platform/dispatch.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace murla;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double usSince(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

std::string caption(int words) {
  static const char* vocabulary[] = {"the",    "worker", "script",    "handshake", "failed,", "so",  "I",
                                     "moved",  "lookup", "to",        "prefer",    "bundled", "copy", "and",
                                     "report", "a",      "clear",     "error",     "when",    "it",   "cannot",
                                     "start;", "tests",  "cover",     "stale",     "paths",   "now."};
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i) text += ' ';
    text += vocabulary[(i * 7) % (sizeof vocabulary / sizeof *vocabulary)];
  }
  return text;
}

std::vector<float> levels(int frame) {
  std::vector<float> v(32);
  for (int i = 0; i < 32; ++i) v[i] = static_cast<float>(0.5 + 0.45 * std::sin(0.37 * i + 0.9 * frame));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  QApplication app(argc, argv);
  app.setFont(QFont("DejaVu Sans"));
  bench::Goals goals;

  CaptionWindow window(app::makeDefaultsStore());
  CaptionPanelView* view = window.view();
  view->setFontFamilies("DejaVu Sans", "DejaVu Sans Mono");
  window.show();
  window.window()->resize(780, 260);
  platform::runMainLoopFor(0.2);
  const std::string text = caption(500);
  std::printf("caption: %zu words, %zu bytes, panel %dx%d\n", static_cast<std::size_t>(500), text.size(),
              view->width(), view->height());

  // A new text: cutting it into words, measuring and laying them out
  // (once per text, font or width).
  std::vector<double> layout;
  for (int i = 0; i < 50; ++i) {
    const std::string next = i % 2 ? text : text + " ";
    const auto before = view->flow().layoutPasses();
    const auto t = Clock::now();
    window.setText(next);
    layout.push_back(msSince(t));
    if (view->flow().layoutPasses() != before + 1) std::printf("note: a new text did not lay out once\n");
  }
  window.setText(text);
  const auto passes = view->flow().layoutPasses();

  // One progress update, stepping through the chunk so that every update
  // moves the highlight to another word (the dearer case).
  std::vector<double> progress;
  for (int i = 0; i < runs; ++i) {
    const double p = static_cast<double>(i % 501) / 500.0;
    const auto t = Clock::now();
    window.updateProgress(p);
    progress.push_back(usSince(t));
  }
  const bool noLayout = view->flow().layoutPasses() == passes;

  std::vector<double> spectrum;
  for (int i = 0; i < runs; ++i) {
    std::vector<float> v = levels(i);
    const auto t = Clock::now();
    window.updateSpectrum(v, v);
    spectrum.push_back(usSince(t));
  }

  // Painting what the updates ask for: the backdrop strip, and the caption
  // area after a new word.
  view->settle();
  const PanelLayout l = view->panelLayout();
  QImage canvas(view->size(), QImage::Format_ARGB32_Premultiplied);
  const QRect strip(static_cast<int>(l.spectrum.x), static_cast<int>(l.spectrum.y), static_cast<int>(l.spectrum.width),
                    static_cast<int>(l.spectrum.height));
  const QRect area(static_cast<int>(l.captionArea.x), static_cast<int>(l.captionArea.y),
                   static_cast<int>(l.captionArea.width), static_cast<int>(l.captionArea.height));
  std::vector<double> paintStrip;
  std::vector<double> paintWord;
  for (int i = 0; i < 200; ++i) {
    window.updateSpectrum(levels(i), {});
    view->settle();
    auto t = Clock::now();
    view->render(&canvas, strip.topLeft(), QRegion(strip));
    paintStrip.push_back(msSince(t));
    window.updateProgress(0.2 + 0.6 * (i % 100) / 100.0);
    view->settle();
    t = Clock::now();
    view->render(&canvas, area.topLeft(), QRegion(area));
    paintWord.push_back(msSince(t));
  }

  // A settled panel stays still.
  view->settle();
  platform::runMainLoopFor(0.2);
  const auto before = view->paintCount();
  platform::runMainLoopFor(1.0);
  const auto idlePaints = view->paintCount() - before;

  std::sort(progress.begin(), progress.end());
  std::sort(spectrum.begin(), spectrum.end());
  const auto p99 = [](const std::vector<double>& v) { return v[v.size() * 99 / 100]; };
  goals.under("new text: words, measures, layout, median", bench::median(layout), 20, "ms");
  goals.under("progress update (model + view), median", bench::median(progress), 1000, "us");
  goals.under("progress update, 99th percentile", p99(progress), 1000, "us");
  goals.under("spectrum update (model + view), median", bench::median(spectrum), 1000, "us");
  goals.under("spectrum update, 99th percentile", p99(spectrum), 1000, "us");
  goals.atMost("layouts during progress updates", noLayout ? 0 : 1, 0, "");
  goals.under("paint the backdrop strip, median", bench::median(paintStrip), 4, "ms");
  goals.under("paint the caption area after a new word, median", bench::median(paintWord), 8, "ms");
  goals.atMost("repaints of a settled panel in 1 s", static_cast<double>(idlePaints), 0, "");
  std::fflush(stdout);
  const int status = goals.exitStatus();
  std::fflush(nullptr);
  std::_Exit(status);
}
