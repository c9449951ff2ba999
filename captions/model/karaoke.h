#pragma once
// Karaoke words: a caption text cut into words, each word's role while the
// text is spoken (already spoken, being spoken, to come), and the pure
// geometry of the flowing text: where each word stands for a given width and
// word sizes, and how far the text scrolls to keep the spoken line in view.
//
// Positions are byte offsets into the UTF-8 text, always at grapheme-cluster
// boundaries, so cutting the text at a word's range gives its text.

#include "core/brand_palette.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla {

// A half-open range [lower, upper) of byte offsets in a text.
struct TextRange {
  std::size_t lower = 0;
  std::size_t upper = 0;

  bool empty() const { return upper <= lower; }
  bool operator==(const TextRange&) const = default;
};

struct KaraokeWord {
  std::int64_t id = 0;  // 0-based position of the word in its text
  std::string text;
  TextRange range;

  bool operator==(const KaraokeWord&) const = default;
};

struct KaraokeMath {
  enum class WordRole { past, active, future };

  // The maximal runs of grapheme clusters that are not white space (Unicode
  // White_Space, judged by a cluster's first code point), in order.
  // Punctuation stays with its word; emoji, combining marks and scripts
  // without spaces are never cut inside a cluster.
  static std::vector<KaraokeWord> tokenize(std::string_view text);

  // A word touching the (non-empty) highlighted range is the one being read;
  // words the speech has already passed are past, the rest still to come.
  static WordRole role(const KaraokeWord& word, const std::optional<TextRange>& activeRange,
                       const std::optional<std::size_t>& pastEndIndex);

  static constexpr double kDefaultBias = 0.45;
  // How far the text moves up so that the active line sits `bias` of the way
  // down the window: activeTop - visibleHeight * bias, kept within
  // 0 ... contentHeight - visibleHeight; 0 when the text fits or there is no
  // window.
  static double scrollOffset(double activeTop, double visibleHeight, double contentHeight,
                             double bias = kDefaultBias);
};

// ---------------------------------------------------------------- flow layout

// A word's measured size with the space after it.
struct WordBox {
  double width = 0;
  double height = 0;
};

struct PlacedWord {
  double x = 0;  // from the text's left edge
  double y = 0;  // top of the word's line
  double width = 0;
  double height = 0;
};

// One line of laid-out words: its top and the bottom of its tallest word.
struct FlowLine {
  double top = 0;
  double bottom = 0;
};

struct FlowLayout {
  std::vector<PlacedWord> words;  // same order as the words laid out
  std::vector<FlowLine> lines;    // top to bottom, each holding at least one word
  double contentHeight = 0;       // the last word's line top plus its height

  // Top of the line of the last word that overlaps `active`; nothing when
  // no word does.
  std::optional<double> activeTop(const std::vector<KaraokeWord>& words, const std::optional<TextRange>& active) const;
  // The line whose top is nearest to a scroll offset; nothing without lines.
  std::optional<std::size_t> firstLineAt(double offset) const;
};

// Lays the words out in wrapped lines for `width`: a word moves to a new
// line when it would end more than half a point past the right edge (also
// the first word); a line advances by its tallest word plus lineSpacing; a
// word wider than the line stands alone and runs past the edge.
FlowLayout layoutFlow(const std::vector<WordBox>& boxes, double width, double lineSpacing);

// Where the visible window of a flow stands for one rendering.
struct FlowFrame {
  double offset = 0;       // how far the text is shifted up
  double frameHeight = 0;  // height of the flow's frame
  bool fade = false;       // the bottom band fades out: the text overflows by more than 1 point
};

struct KaraokeFlowStyle {
  static constexpr double kWordSpacing = 8;
  static constexpr double kLineSpacing = 6;
  static constexpr double kFadeBand = 24;           // points of the bottom fade
  static constexpr double kMinContentLines = 1.6;   // content height is at least this × font size
  static constexpr double kActiveScale = 1.04;
  static constexpr double kGlowOutset = 18;
  static constexpr double kGlowCornerRadius = 10;
  static constexpr double kGlowBlurRadius = 12;
  static constexpr double kGlowStartRadius = 2;
  static constexpr double kGlowEndRadius = 64;
  static constexpr double kGlowInnerOpacity = 0.55;
  static constexpr double kGlowMiddleOpacity = 0.18;
  static constexpr double kPastGrey = 0.97;
  static constexpr double kFutureGrey = 0.3;
  // A message to the user (a failure to speak) is read at once, so never in
  // the dim grey of words to come: the brand's coral, the accent's warm end,
  // about 6:1 against the panel.
  static const Rgb& messageColor() { return murlaAccentColors().back(); }
  static constexpr double kActiveAnimationSeconds = 0.18;
  static constexpr double kScrollAnimationSeconds = 0.25;
};

// The frame for a measured content height and active line top. Without a
// window (visibleHeight <= 0) the flow shows all of its content.
FlowFrame flowFrame(double contentHeight, std::optional<double> activeTop, double fontSize, double visibleHeight);

// The frame the panel shows a laid-out text in: as flowFrame() places it, but
// in whole lines. A text that overflows the window stops scrolling only at
// the top of a line, and the frame is as tall as the whole lines that fit
// the window, so no line is ever cut at either edge once the text rests; the
// active line stays among those shown, and the fade (which dims the last
// line shown) is off while that line is the active one. A text that fits is
// framed as flowFrame() frames it.
FlowFrame flowFrameInLines(const FlowLayout& layout, std::optional<double> activeTop, double fontSize,
                           double visibleHeight);

// The frame of a text the reader scrolls by hand (the mouse wheel), in whole
// lines from line `first` on; `first` is held within 0 and the line from
// which the rest of the text fits, so the last line can be reached and no
// scroll runs past it. The fade stays on while lines below are hidden. A
// text that fits is framed as flowFrame() frames it.
FlowFrame flowFrameFromLine(const FlowLayout& layout, std::ptrdiff_t first, double fontSize, double visibleHeight);

}  // namespace murla
