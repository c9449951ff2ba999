#pragma once
// Markdown to speakable text, and speakable text to synthesis chunks. Both are
// pure functions, safe from any thread, and take time linear in the text
// whatever its shape (a reply can be megabytes of unbalanced markup).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace murla {

class TextCleaner {
 public:
  TextCleaner() = delete;

  // Strips what makes no sense spoken: control characters (other line
  // breaks become line feeds, tabs spaces), code, images, the targets of
  // links, bare addresses, emphasis marks, heading and bullet markers; then
  // folds runs of blank lines and trims. Total: any input gives a result.
  static std::string cleanForSpeech(std::string_view text);
};

class NarrationChunker {
 public:
  NarrationChunker() = delete;

  // The most characters (grapheme clusters) a cut piece may have.
  static constexpr std::size_t maxChunkChars = 500;

  // True for the four sentence enders: "." "!" "?" and U+2026.
  static bool isSentenceEnder(char32_t c);

  // A chunk per line. Lines over maxChunkChars characters are split after the
  // final sentence end inside that many characters; with none there, before
  // the last space or tab among the first maxChunkChars + 1 characters; with
  // none of those either, after the maxChunkChars-th character. So no chunk
  // is longer than maxChunkChars characters, and none is cut inside a
  // character. No chunk is empty, holds a line feed, or starts or ends with
  // spaces or tabs.
  static std::vector<std::string> split(std::string_view text);

  // Where a chunk of split() stands in its text: the half-open byte range.
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
    bool operator==(const Range&) const = default;
  };
  // split()'s chunks as ranges of `text`, handed to `visit` one by one in
  // order and none kept, so a long message need not be held twice. `text`
  // must be valid UTF-8 (as cleanForSpeech() always returns); other text is
  // still cut safely, though maybe not where split() cuts it after repairing
  // it.
  using RangeVisitor = std::function<void(Range)>;
  static void forEachRange(std::string_view text, const RangeVisitor& visit);
};

}  // namespace murla
