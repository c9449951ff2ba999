#pragma once
// Markdown to speakable text, and speakable text to synthesis chunks. Both are
// pure functions, safe from any thread, and take time linear in the text
// whatever its shape (a reply can be megabytes of unbalanced markup).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murla {

class TextCleaner {
 public:
  TextCleaner() = delete;

  // Removes what should not be read aloud (code, images, link targets, bare
  // web addresses, emphasis, heading and bullet markers), collapses runs of
  // blank lines and trims the result. Never fails.
  static std::string cleanForSpeech(std::string_view text);
};

class NarrationChunker {
 public:
  NarrationChunker() = delete;

  // The most characters (grapheme clusters) a cut piece may have.
  static constexpr std::size_t maxChunkChars = 500;

  // True for the four sentence enders: "." "!" "?" and U+2026.
  static bool isSentenceEnder(char32_t c);

  // One chunk per line; a line longer than maxChunkChars is cut after the
  // last sentence ender within its first maxChunkChars characters (kept whole
  // when it has none). Chunks are non-empty and carry no line feed and no
  // leading or trailing spaces or tabs.
  static std::vector<std::string> split(std::string_view text);
};

}  // namespace murla
