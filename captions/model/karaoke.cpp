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

}  // namespace murla
