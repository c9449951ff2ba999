#pragma once
// The karaoke text of the caption panel: lays the chunk's words out in
// wrapped lines (once per text, font and width: each word gets a slot as wide
// as the wider of its two weights and is drawn centred in it, so nothing
// moves or overlaps when the highlight does) and paints them by role: spoken words light, words to
// come dark, the word being spoken bold in the agent's accent gradient over
// a soft glow, slightly enlarged. Scrolls so the spoken line stays in view,
// and lets the last lines dissolve when there is more text than room.

#include "captions/model/karaoke.h"
#include "transcripts/harness_theme.h"

#include <QFont>
#include <QImage>
#include <QRectF>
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
    // `size`. The spoken word's glow may reach beyond it, to the image's edge.
    double frameHeight = 0;
  };
  // Paints the words that fall into the window `size` (text top-left at the
  // origin, shifted up by the offset) into a transparent image.
  QImage render(QSizeF size, qreal devicePixelRatio, const PaintState& state, const HarnessTheme& theme);

  // Word i's slot in the window for a scroll offset (without the space
  // after it); the word is drawn centred in it, the spoken one enlarged.
  QRectF wordRect(std::size_t i, double offset) const;

  // How far a word drawn enlarged by `scale` about its centre moves so that
  // it stays within 0…`width` (a word wider than that keeps its start).
  static double insideShift(const QRectF& word, double scale, double width);

  QFont regularFont() const;
  QFont activeFont() const;

 private:
  const QImage& glowFor(QSizeF wordSize, qreal dpr, const HarnessTheme& theme);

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

  // The blurred glow behind the active word, at half the device resolution;
  // kept while the word's size and the colour hold.
  QImage glow_;
  QSizeF glowWordSize_;
  qreal glowDpr_ = 0;
  Rgb glowColor_;
};

}  // namespace murla
