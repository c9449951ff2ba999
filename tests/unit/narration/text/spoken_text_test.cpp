// A message's text while it is spoken: its chunks come out exactly as the
// chunker cuts them, from memory for a short text and from a file without a
// name for a long one, which leaves nothing behind in its folder.
#include "narration/text/spoken_text.h"

#include "narration/text/text_cleaner.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace murla {
namespace {

using Chunks = std::vector<std::string>;

Chunks drain(SpokenText& spoken, std::string* why = nullptr) {
  Chunks out;
  while (auto chunk = spoken.next(why)) out.push_back(std::move(*chunk));
  return out;
}

// Markdown-free prose of at least `bytes` bytes built from `pieces`.
std::string textOf(const std::vector<std::string>& pieces, std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  while (text.size() < bytes) text += pieces[pick(random)];
  return text;
}

TEST(SpokenText, ShortTextsStayInMemoryAndGiveSplitsChunks) {
  const std::string folder = test_support::scratchDir("spoken-short-");
  const std::string cases[] = {
      "", " \n\t\n", "One line only.", "First line.\nSecond line.\n\n\nThird line.",
      std::string(600, 'a') + ". " + std::string(100, 'b') + "\nend",
      "Caf\u00e9 \U0001F469\u200D\U0001F4BB works.\u2028Next\u3000line."};
  for (const std::string& text : cases) {
    SpokenText spoken(text, folder);
    EXPECT_FALSE(spoken.inFile()) << text;
    EXPECT_EQ(spoken.chunkCount(), NarrationChunker::split(text).size()) << text;
    EXPECT_EQ(drain(spoken), NarrationChunker::split(text)) << text;
    EXPECT_FALSE(spoken.next()) << "nothing after the last chunk";
  }
  EXPECT_TRUE(test_support::namesIn(folder).empty());
}

// Chunks that straddle the blocks read back, and one longer than a block
// (a line with no sentence end is one chunk, however long).
TEST(SpokenText, LongTextsAreReadBackFromAFileWithoutANameChunkForChunk) {
  const std::string folder = test_support::scratchDir("spoken-long-");
  const std::vector<std::string> prose = {"The parser reads each line once. ", "Caf\u00e9 au lait! ", "\n",
                                          "\n\n", "Why? ", std::string(480, 'x') + ". ", "\u2026 ",
                                          "\U0001F469\u200D\U0001F4BB done. ", "\t- a bullet\n"};
  const std::string endless = std::string(3 * SpokenText::kBlockBytes + 17, 'w');
  const std::string cases[] = {
      textOf(prose, SpokenText::kFileBytes, 1),
      textOf(prose, SpokenText::kFileBytes / 2, 2) + "\n" + endless + "\n" +
          textOf(prose, SpokenText::kFileBytes / 2, 3),
      endless + std::string(SpokenText::kFileBytes, ' ') + "last",
  };
  for (const std::string& text : cases) {
    const Chunks expected = NarrationChunker::split(text);
    SpokenText spoken(text, folder);
    EXPECT_TRUE(spoken.inFile());
    EXPECT_TRUE(test_support::namesIn(folder).empty()) << "the file has no name";
    EXPECT_EQ(spoken.chunkCount(), expected.size());
    std::string why;
    const Chunks got = drain(spoken, &why);
    EXPECT_EQ(why, "");
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "chunk " << i;
  }
  EXPECT_TRUE(test_support::namesIn(folder).empty());
}

TEST(SpokenText, ALongTextThatCannotBeWrittenAsideIsSpokenFromMemory) {
  const std::string dir = test_support::scratchDir("spoken-nofolder-");
  const std::string notAFolder = dir + "/file";
  test_support::writeFile(notAFolder, "x");
  const std::string text = textOf({"A sentence that ends. ", "\n"}, SpokenText::kFileBytes, 4);
  SpokenText spoken(text, notAFolder);
  EXPECT_FALSE(spoken.inFile());
  EXPECT_EQ(drain(spoken), NarrationChunker::split(text));
}

}  // namespace
}  // namespace murla
