#pragma once
// The karaoke text of the caption panel: lays the chunk's words out in
// wrapped lines (once per text, font and width: each word gets a slot as wide
// as the wider of its two weights and is drawn centred in it, so nothing
// moves or overlaps when the highlight does) and paints them by role: spoken words light, words to
// come dark, the word being spoken bold in the agent's accent gradient over
// a soft glow, slightly enlarged. Scrolls so the spoken line stays in view,
// and lets the last lines dissolve when there is more text than room.
// Painting keeps its images: the lines are drawn once into a layer of their
// own, and the image of the window is made again only where it changed.

#include "captions/model/karaoke.h"
#include "transcripts/harness_theme.h"

#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QPainter;

namespace murla {

class KaraokeFlow {
 public:
  // The text, its font size and family; the layout is redone only when one
  // of them (or the width) changes. Returns whether anything changed.
  bool setText(const std::string& text, double fontSize, const QString& family);
  bool setWidth(double width);

  // Lays out now if the text, font or width changed since the last layout.
  void ensureLayout();

  const std::vector<KaraokeWord>& words() const { return words_; }
  const FlowLayout& layout() const { return layout_; }
  double fontSize() const { return fontSize_; }
  // How many layouts were computed (for tests and the benchmark).
  std::int64_t layoutPasses() const { return layoutPasses_; }

  // The index of the last word that overlaps `active` (binary search over
  // the word ranges); nothing when none does.
  std::optional<std::size_t> activeIndex(const std::optional<TextRange>& active) const;

  // The scroll frame, in whole lines, for a window `visibleHeight` high with
  // `active` spoken.
  FlowFrame frame(double visibleHeight, std::optional<std::size_t> active) const;
  // The frame from line `first` on, as the reader scrolled it (flowFrameFromLine).
  FlowFrame frameFromLine(double visibleHeight, std::ptrdiff_t first) const;
  // The height of one line of words at a font size and family.
  static double lineHeight(double fontSize, const QString& family);

  struct PaintState {
    std::optional<std::size_t> active;  // the word being spoken
    std::optional<std::size_t> pastEnd; // spoken boundary (byte offset)
    std::optional<TextRange> activeRange;
    double offset = 0;                  // current scroll offset
    double emphasis = 1;                // 0...1: how far the active word's entrance has run
    bool fade = false;
    bool message = false;               // the text is a message to the user
    // How far down the words are shown (the frame of whole lines); 0: all of
    // the image below the text's top. The spoken word's glow may reach
    // beyond it, to the image's edge.
    double frameHeight = 0;
    // Where the text's top-left corner stands in the image. The image may
    // reach beyond the text (as wide as the layout's width) on every side,
    // so that the glow fades out before the image's edge.
    QPointF origin;
  };
  // Paints the words that fall into an image `size` large (the text at the
  // state's origin, shifted up by the offset) into `image`, transparent
  // where nothing is drawn. The image is kept by the caller and made anew
  // only when its size or resolution differ; `dirty` (image coordinates)
  // limits the painting to the part that changed, the rest is left as it
  // is; nothing: all of it.
  void paint(QImage& image, QSizeF size, qreal devicePixelRatio, const PaintState& state, const HarnessTheme& theme,
             const std::optional<QRegion>& dirty = std::nullopt);
  // What differs between the images of two states of the same text, size
  // and theme: the spoken word with its glow in each, and the words whose
  // role changed. Empty when nothing differs; nothing when all of it may
  // (the scroll, the frame, the fade, the colours or the place differ).
  std::optional<QRegion> changes(const PaintState& from, const PaintState& to) const;
  // How many times paint() made the whole image anew, and how many times
  // all of the text was drawn (for tests and the benchmark).
  std::int64_t wholePaints() const { return wholePaints_; }
  std::int64_t textPaints() const { return layerPaints_; }
  // Gives back the text's layer (made again when next painted), and how
  // many bytes of images the flow keeps now.
  void releaseLayer();
  std::size_t keptBytes() const;
  // The size in device pixels of the text's layer the next paint at `dpr`
  // draws into (empty when there is no text), and an image at least that
  // large to draw into when none is kept yet: it may be made on another
  // thread, sparing the painting thread the making of fresh pages, and be
  // larger, to hold the texts to come. One too small is dropped.
  QSize layerPixels(qreal dpr);
  void adoptLayer(QImage layer);
  // How many images the painting made anew (the text's layer and the
  // window's image), for tests.
  std::int64_t imagesMade() const { return imagesMade_; }

  // Word i's slot in the window for a scroll offset (without the space
  // after it); the word is drawn centred in it, the spoken one enlarged.
  QRectF wordRect(std::size_t i, double offset) const;

  // How far a word drawn enlarged by `scale` about its centre moves so that
  // it stays within 0…`width` (a word wider than that keeps its start).
  static double insideShift(const QRectF& word, double scale, double width);
  // How much the spoken word is enlarged when its entrance has run
  // `emphasis` (0...1), in a few steps.
  static double emphasisScale(double emphasis);
  // The step of the entrance the spoken word is drawn at for `emphasis`:
  // its size and its glow's strength change together, a few times in all,
  // so that most frames of the entrance have nothing new to draw.
  static double emphasisStep(double emphasis);

  QFont regularFont() const;
  QFont activeFont() const;

 private:
  const QImage& glowFor(QSizeF wordSize, qreal dpr, const HarnessTheme& theme);
  // Word i's bold text box where the state draws it enlarged by `scale`
  // about its centre (origin, scroll and the shift that keeps it inside the
  // lines applied), before the enlargement.
  QRectF activeRect(std::size_t i, const PaintState& s, double scale) const;
  // All that the spoken word i paints (glow and text) at any point of its
  // entrance, in image coordinates.
  QRectF activeReach(std::size_t i, const PaintState& s) const;
  // Word i's slot in the image with room for its ink; and in the text's layer.
  QRectF inkRect(std::size_t i, const PaintState& s) const;
  QRectF layerInkRect(std::size_t i, double shift) const;
  // How far the text's layer raises its words: the scroll's part of a
  // device pixel (in points).
  static double layerShift(double offset, qreal dpr);
  // Draws the words (but the spoken one) that reach `region`, the text's
  // top-left corner at `at`, shifted up by `offset`.
  void drawWords(QPainter& p, const QRegion& region, QPointF at, double offset, const PaintState& s) const;
  // Brings the text's layer up to the state's words and colours, drawing
  // again only the words whose look changed.
  void updateLayer(qreal dpr, const PaintState& s);

  std::string text_;
  double fontSize_ = 0;
  QString family_;
  double width_ = -1;
  bool stale_ = true;
  std::vector<KaraokeWord> words_;
  std::vector<QString> wordTexts_;
  std::vector<double> regularWidths_;
  std::vector<double> boldWidths_;
  FlowLayout layout_;
  std::int64_t layoutPasses_ = 0;
  std::int64_t wholePaints_ = 0;
  std::int64_t layerPaints_ = 0;
  std::int64_t imagesMade_ = 0;
  QFont regular_;
  QFont bold_;
  double regularAscent_ = 0;
  double boldAscent_ = 0;

  // All lines of the text, drawn once per text, size and colours: the
  // images of the window copy their part of it, at the scroll's offset.
  struct LayerKey {
    std::int64_t layout = 0;
    qreal dpr = 0;
    double shift = 0;
    bool message = false;
    std::optional<std::size_t> active;
    std::optional<TextRange> activeRange;
    std::optional<std::size_t> pastEnd;
    bool operator==(const LayerKey&) const = default;
  };
  // The layer is a view of the first rows and columns of `layerStore_`,
  // which is made again only when a text needs more room than it has: each
  // new chunk's text would otherwise take fresh pages, each a page fault.
  QImage layerStore_;
  QImage layer_;
  std::optional<LayerKey> layerKey_;
  // The spoken word's letters, filled with the accent (see paint()), and
  // what they were made for.
  struct WordKey {
    std::int64_t layout = 0;
    std::size_t word = 0;
    double scale = 0;
    qreal dpr = 0;
    double fractionX = 0;
    double fractionY = 0;
    Rgb start;
    Rgb end;
    bool operator==(const WordKey&) const = default;
  };
  QImage wordImage_;
  std::optional<WordKey> wordKey_;

  // The blurred glow behind the active word, at half the device resolution;
  // kept while the word's size and the colour hold.
  QImage glow_;
  QSizeF glowWordSize_;
  qreal glowDpr_ = 0;
  Rgb glowColor_;
};

}  // namespace murla
