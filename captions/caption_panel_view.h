#pragma once
// The caption panel, painted: transport row (previous, play/pause, next, the
// live pill with its "+N new" badge, chunk counter, progress bar you can
// scrub, speed badge), the karaoke text or a status placeholder over the
// spectrum backdrop, and the keyboard hint. It renders one CaptionPanelModel
// and reports presses through the model's callbacks.
//
// Cheap to keep up to date: the karaoke text is laid out only when its text,
// font or width changes; a progress tick repaints the progress bar, a new
// spoken word the places of the words it moves between, a spectrum update
// the backdrop strip. Its images are kept and drawn again only where they
// change. Timers run only while something animates, so a settled panel does
// not repaint; while they run, changes are shown with their next step.

#include "captions/karaoke_flow.h"
#include "captions/level_bars.h"
#include "captions/model/caption_panel_model.h"
#include "captions/model/panel_layout.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace murla {

class CaptionPanelView : public QWidget {
 public:
  explicit CaptionPanelView(CaptionPanelModel& model, QWidget* parent = nullptr);
  ~CaptionPanelView() override;

  // Font families of the texts and of the monospaced parts; empty: the
  // application's font and the system's fixed-width font.
  void setFontFamilies(const QString& text, const QString& mono);
  // The fonts a new panel measures and draws with, at the default families
  // and a text size of `textPx`: each makes a font engine per thread.
  static std::vector<QFont> defaultFonts(double textPx);

  // The panel's own close button was pressed.
  std::function<void()> onClose;

  // Geometry and state, for tests and the window.
  const PanelLayout& panelLayout();
  KaraokeFlow& flow() { return flow_; }
  // Word i of the karaoke text where it is drawn now (panel coordinates,
  // scroll applied); empty when there is no such word.
  QRectF wordRect(std::size_t i);
  std::optional<std::size_t> activeWord() const { return active_; }
  double scrollOffset() const;
  double targetScrollOffset() const { return scroll_.to; }
  bool fadeShown() const { return fade_; }
  // How tall the shown lines of the karaoke text stand (from the text area's top).
  double textFrameHeight() const { return frameHeight_; }
  bool animating() const;
  // Ends every running animation at its end value (tests, captures).
  void settle();
  std::int64_t paintCount() const { return paintCount_; }
  const QRegion& lastPaintRegion() const { return lastPaintRegion_; }
  // The region the model's latest changes asked to repaint.
  const QRegion& requestedRegion() const { return requested_; }
  void clearRequestedRegion() { requested_ = QRegion(); }
  // Where the bars' glide stands now, and the levels the bars are drawn at
  // on screen (they follow the glide only by steps that show).
  std::vector<double> displayedLevels() const;
  const std::vector<double>& shownLevels() const { return shownLevels_; }

  // The images the panel paints through (its background, the spectrum's
  // strip, the karaoke text's image and layer), at the sizes in device
  // pixels the next paint would make them. Making them takes the kernel's
  // fresh pages, a long task at the first paint; made on another thread
  // (makeImages) and handed over (adoptImages) before the first paint, they
  // are reused instead. One whose size no longer fits is made anew.
  struct ImageSizes {
    QSize background, spectrum, body, textLayer;
    qreal dpr = 1;
    // The text's width and font: the layer is made tall enough for the
    // longest chunk at them.
    double textWidth = 0, fontSize = 0;
    QString family;
  };
  struct Images {
    QImage background, spectrum, body, textLayer;
  };
  ImageSizes imageSizes();
  static Images makeImages(const ImageSizes& sizes);  // any thread
  // The rows of a text layer that holds the longest chunk, laid out as prose.
  static int longestChunkRows(const ImageSizes& sizes);
  void adoptImages(Images images);
  // How many images painting made anew, the karaoke text's included (tests).
  std::int64_t imagesMade() const { return imagesMade_ + flow_.imagesMade(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Scrolls the text a line per notch, to read what the window cannot hold.
  void wheelEvent(QWheelEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Animation {
    double from = 0;
    double to = 0;
    double startedAt = 0;
    double seconds = 0;
    bool running = false;
    double value(double now) const;
  };
  enum class Target { none, close, prev, playPause, next, pill, progress };

  void modelChanged(unsigned changes);
  void invalidatePanelLayout();
  void syncFlow();
  void updateActive(bool animateEntrance);
  void applyFrame(const FlowFrame& f, bool animate);
  void retarget(Animation& a, double to, double seconds);
  void ensureTicking();
  void frame();
  // Brings the drawn bars to where the glide has them and repaints the
  // reach of those that moved by a step that shows; ends the glide once no
  // later step of it would show.
  void stepBars();
  void request(const QRectF& rect);
  void request(const QRegion& region);
  // Shows what was asked for, unless the animations' next step will.
  void flushPending();
  void requestAll();
  // The karaoke text's image in the panel: from the transport row's bottom
  // to the caption area's bottom, across the whole panel, so that the
  // spoken word's glow fades out around the lines instead of being cut at
  // the text area's edge. Whole pixels.
  QRectF bodyRect();
  // The caption area with the text's image: what a new text or scroll repaints.
  QRectF captionReach();
  // What the karaoke text's image shows now, and what it is drawn for.
  KaraokeFlow::PaintState bodyState();
  struct BodyKey {
    std::int64_t layout = -1;
    HarnessTheme theme;
    QSize pixels;
    qreal dpr = 0;
    bool operator==(const BodyKey&) const = default;
  };
  BodyKey bodyKey();
  // Asks to repaint what changed in the text's image since it was last
  // drawn: the spoken words and their neighbours, or all of it.
  void requestBody();
  double now() const;
  Target targetAt(QPointF pos) const;
  void scrubAt(double x);
  Qt::Edges resizeEdgesAt(QPointF pos) const;
  void updateSpinnerTimer();

  QFont monoFont(double px, QFont::Weight weight) const { return monoFont(monoFamily_, px, weight); }
  static QFont monoFont(const QString& family, double px, QFont::Weight weight);

  void paintBackground(QPainter& p, const QRect& reach);
  void paintTransport(QPainter& p, const QRegion& dirty);
  void paintPlayButton(QPainter& p);
  void paintLivePill(QPainter& p);
  void paintSpectrum(QPainter& p, const QRect& dirty);
  void paintBody(QPainter& p, const QRegion& painted);
  void paintHint(QPainter& p);

  CaptionPanelModel& model_;
  QString textFamily_;
  QString monoFamily_;
  // The model's transport and theme as last drawn: the model reports every
  // write, also one that repeats a value (the state tick sets the speed and
  // the theme every time), and such a write changes nothing on screen.
  bool drawnPaused_;
  double drawnSpeed_;
  HarnessTheme drawnTheme_;

  bool layoutStale_ = true;
  PanelLayout layout_;
  std::optional<std::string> pillLabel_;
  std::optional<std::string> badgeLabel_;

  KaraokeFlow flow_;
  std::optional<std::size_t> active_;
  Animation scroll_;
  // The first line the reader scrolled to with the wheel; the speech leads
  // again once its word moves on or the text changes.
  std::optional<std::ptrdiff_t> readerLine_;
  int wheelRemainder_ = 0;  // eighths of a degree short of a notch
  Animation emphasis_;
  bool fade_ = false;
  double frameHeight_ = 0;  // the karaoke text's frame: the whole lines shown
  // The karaoke text's image, kept and drawn again only where it changed,
  // and the state it shows.
  QImage bodyCache_;
  bool bodyStale_ = true;  // draw all of it at the next paint
  std::optional<KaraokeFlow::PaintState> drawnBody_;
  BodyKey drawnKey_;
  QImage backgroundCache_;
  bool backgroundDrawn_ = false;  // the panel's shape is in backgroundCache_
  QImage spectrumLayer_;
  std::optional<HarnessTheme> layerTheme_;  // the colours the whole layer was drawn in
  SpectrumBars spectrumBars_;

  std::vector<double> barsFrom_;
  std::vector<double> barsTo_;
  Animation bars_;  // 0 → 1 between barsFrom_ and barsTo_
  std::vector<double> shownLevels_;  // what the strip shows

  int spinnerStep_ = 0;
  QTimer spinnerTimer_;
  QTimer frameTimer_;
  QTimer flushTimer_;  // the end of this turn of the loop
  QElapsedTimer clock_;

  Target pressed_ = Target::none;
  bool scrubbing_ = false;

  std::int64_t paintCount_ = 0;
  std::int64_t imagesMade_ = 0;
  QRegion lastPaintRegion_;
  QRegion requested_;
  QRegion pending_;  // asked for and not yet handed to update()
};

}  // namespace murla
