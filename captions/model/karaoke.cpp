#include "captions/model/karaoke.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>

namespace murla {

std::vector<KaraokeWord> KaraokeMath::tokenize(std::string_view text) {
  std::vector<KaraokeWord> words;
  const std::vector<text::Grapheme> clusters = text::graphemes(text);
  std::size_t i = 0;
  while (i < clusters.size()) {
    if (text::isUnicodeWhiteSpace(clusters[i].first)) {
      ++i;
      continue;
    }
    const std::size_t start = clusters[i].begin;
    while (i < clusters.size() && !text::isUnicodeWhiteSpace(clusters[i].first)) ++i;
    const std::size_t end = clusters[i - 1].end;
    words.push_back(KaraokeWord{static_cast<std::int64_t>(words.size()), std::string(text.substr(start, end - start)),
                                TextRange{start, end}});
  }
  return words;
}

KaraokeMath::WordRole KaraokeMath::role(const KaraokeWord& word, const std::optional<TextRange>& activeRange,
                                        const std::optional<std::size_t>& pastEndIndex) {
  if (activeRange && !activeRange->empty() && !word.range.empty() && word.range.lower < activeRange->upper &&
      activeRange->lower < word.range.upper) {
    return WordRole::active;
  }
  if (!pastEndIndex) return WordRole::future;
  return *pastEndIndex >= word.range.upper ? WordRole::past : WordRole::future;
}

double KaraokeMath::scrollOffset(double activeTop, double visibleHeight, double contentHeight, double bias) {
  if (!(visibleHeight > 0) || !(visibleHeight < contentHeight)) return 0;
  const double wanted = activeTop - visibleHeight * bias;
  return std::max(0.0, std::min(wanted, contentHeight - visibleHeight));
}

std::optional<double> FlowLayout::activeTop(const std::vector<KaraokeWord>& words,
                                            const std::optional<TextRange>& active) const {
  std::optional<double> top;
  const std::size_t n = std::min(words.size(), this->words.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (KaraokeMath::role(words[i], active, std::nullopt) == KaraokeMath::WordRole::active) top = this->words[i].y;
  }
  return top;
}

FlowLayout layoutFlow(const std::vector<WordBox>& boxes, double width, double lineSpacing) {
  FlowLayout out;
  out.words.reserve(boxes.size());
  double x = 0;
  double y = 0;
  double lineHeight = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const WordBox& b = boxes[i];
    if (x + b.width > width + 0.5) {
      x = 0;
      y += lineHeight + lineSpacing;
      lineHeight = 0;
    }
    out.words.push_back(PlacedWord{x, y, b.width, b.height});
    if (out.lines.empty() || out.lines.back().top != y) out.lines.push_back(FlowLine{y, y});
    out.lines.back().bottom = std::max(out.lines.back().bottom, y + b.height);
    const bool last = i + 1 == boxes.size();
    x = last ? 0 : x + b.width;
    lineHeight = std::max(lineHeight, b.height);
    if (last) out.contentHeight = y + b.height;
  }
  return out;
}

FlowFrame flowFrame(double contentHeight, std::optional<double> activeTop, double fontSize, double visibleHeight) {
  const double height = std::max(contentHeight, KaraokeFlowStyle::kMinContentLines * fontSize);
  FlowFrame f;
  if (visibleHeight > 0) {
    const double top = activeTop && visibleHeight < height ? *activeTop : 0;
    f.offset = KaraokeMath::scrollOffset(top, visibleHeight, height);
    f.frameHeight = visibleHeight;
    f.fade = visibleHeight + 1 < height;
  } else {
    f.frameHeight = height;
  }
  return f;
}

namespace {

// Whether the laid-out text overflows a window of `visibleHeight`, so that
// it is framed in whole lines.
bool overflows(const FlowLayout& layout, double visibleHeight) {
  return visibleHeight > 0 && !layout.lines.empty() && visibleHeight < layout.contentHeight;
}

// How far from line `first` the window reaches in whole lines (at least one).
std::size_t lastShown(const std::vector<FlowLine>& lines, std::size_t first, double visibleHeight) {
  std::size_t last = first;
  while (last + 1 < lines.size() && lines[last + 1].bottom - lines[first].top <= visibleHeight) ++last;
  return last;
}

// The last line a frame may start at: from it on, the rest of the text fits.
std::size_t lastFirstLine(const std::vector<FlowLine>& lines, double visibleHeight) {
  const std::size_t count = lines.size();
  std::size_t end = count - 1;
  while (end > 0 && lines[count - 1].bottom - lines[end - 1].top <= visibleHeight) --end;
  return end;
}

}  // namespace

FlowFrame flowFrameInLines(const FlowLayout& layout, std::optional<double> activeTop, double fontSize,
                           double visibleHeight) {
  FlowFrame f = flowFrame(layout.contentHeight, activeTop, fontSize, visibleHeight);
  if (!overflows(layout, visibleHeight)) return f;
  const std::vector<FlowLine>& lines = layout.lines;
  const std::size_t count = lines.size();
  // The line whose top is nearest to where flowFrame() would scroll ...
  std::size_t first = *layout.firstLineAt(f.offset);
  // ... but no further than the end of the text needs ...
  first = std::min(first, lastFirstLine(lines, visibleHeight));
  // ... and with the active line among the lines shown.
  std::optional<std::size_t> active;
  if (activeTop) {
    active = 0;
    while (*active + 1 < count && lines[*active + 1].top <= *activeTop) ++*active;
    if (first > *active) first = *active;
    while (first < *active && lastShown(lines, first, visibleHeight) < *active) ++first;
  }
  f.offset = lines[first].top;
  const std::size_t last = lastShown(lines, first, visibleHeight);
  // A single line taller than the window is cut, as it cannot be helped.
  f.frameHeight = std::min(lines[last].bottom - lines[first].top, visibleHeight);
  // The fade dims the last line shown: never the one being spoken.
  if (active == last) f.fade = false;
  return f;
}

std::optional<std::size_t> FlowLayout::firstLineAt(double offset) const {
  if (lines.empty()) return std::nullopt;
  std::size_t first = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (std::abs(lines[i].top - offset) < std::abs(lines[first].top - offset)) first = i;
  }
  return first;
}

FlowFrame flowFrameFromLine(const FlowLayout& layout, std::ptrdiff_t first, double fontSize, double visibleHeight) {
  FlowFrame f = flowFrame(layout.contentHeight, std::nullopt, fontSize, visibleHeight);
  if (!overflows(layout, visibleHeight)) return f;
  const std::vector<FlowLine>& lines = layout.lines;
  const auto end = static_cast<std::ptrdiff_t>(lastFirstLine(lines, visibleHeight));
  const auto from = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(first, 0, end));
  const std::size_t last = lastShown(lines, from, visibleHeight);
  f.offset = lines[from].top;
  f.frameHeight = std::min(lines[last].bottom - lines[from].top, visibleHeight);
  // Dimming the last line shown says there is more below; at the end there is not.
  f.fade = last + 1 < lines.size();
  return f;
}

}  // namespace murla
