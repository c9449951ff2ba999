// The query grammar and the fuzzy scorer's worked examples, Unicode
// positions included.
#include "search/scorer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murla::search {
namespace {

using Positions = std::vector<std::int64_t>;

TEST(SearchQuery, Grammar) {
  struct Case {
    const char* line;
    ParsedQuery expected;
  };
  const Case cases[] = {
      {" \t\n ", {}},
      {"  Project:TTS\t\tfoo  ", {{"foo"}, {"tts"}, {}, {}}},
      {"project:", {{"project:"}, {}, {}, {}}},
      {"repo:x", {{"repo:x"}, {}, {}, {}}},
      {":x", {{":x"}, {}, {}, {}}},
      {"session:ab:cd", {{}, {}, {}, {"ab:cd"}}},
      {"a:b:c", {{"a:b:c"}, {}, {}, {}}},
      {"CWD:/Src cwd:x cwd:x", {{}, {}, {"/src", "x", "x"}, {}}},
      {"line\nbreak", {{"line\nbreak"}, {}, {}, {}}},
      {"ÉCOLE Straße", {{"école", "straße"}, {}, {}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.line), c.expected) << c.line;
}

TEST(SearchScorer, WorkedExamples) {
  struct Case {
    const char* term;
    const char* field;
    Positions positions;
    std::int64_t score;
  };
  const Case cases[] = {
      {"tts", "tts-server", {0, 1, 2}, 29},
      {"tts", "claude-tts", {7, 8, 9}, 17},
      {"to", "tts-opener", {0, 4}, 14},
      {"to", "hotdog", {2, 4}, 2},
      {"kok", "kokoro", {0, 1, 2}, 29},
      {"kok", "k.o.k", {0, 2, 4}, 21},
      {"oo", "kokoro", {1, 3}, 2},
      {"k", "kokoro", {0}, 19},
      {"ts", "tts", {0, 2}, 8},
      {"search", "why is search slow", {5, 8, 9, 10, 11, 12}, 22},
      {"ttso", "tts-opener", {0, 1, 2, 4}, 24},
      {"KOKORO", "kokoro warmup", {0, 1, 2, 3, 4, 5}, 44},
  };
  for (const auto& c : cases) {
    const auto m = Scorer::match(c.term, c.field);
    ASSERT_TRUE(m) << c.term << " in " << c.field;
    EXPECT_EQ(m->matchedIndices, c.positions) << c.term << " in " << c.field;
    EXPECT_EQ(m->score, c.score) << c.term << " in " << c.field;
  }
  EXPECT_FALSE(Scorer::match("zzz", "tts-server"));
  EXPECT_FALSE(Scorer::match("toolong", "abc"));
  EXPECT_EQ(Scorer::match("", ""), Scorer::FieldMatch{});
}

// Positions count UTF-16 units of the lower-cased field.
TEST(SearchScorer, UnicodePositionsAreUtf16UnitsAfterFullLowerCasing) {
  // U+0130 lower-cases to "i" + U+0307: one unit becomes two.
  auto m = Scorer::match("x", "\xC4\xB0x");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->matchedIndices, Positions{2});
  // An emoji is two units (a surrogate pair).
  m = Scorer::match("a", "\xF0\x9F\x98\x80 a");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->matchedIndices, Positions{3});
  EXPECT_EQ(m->score, 1 + 6);  // after a space: a word start
  // Case-insensitive beyond ASCII, both ways round.
  m = Scorer::match("ÉCO", "école");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->score, 3 + 8 + 6 + 12);
  // The Kelvin sign lower-cases to an ASCII "k".
  EXPECT_TRUE(Scorer::match("\xE2\x84\xAA", "kelvin"));
  EXPECT_TRUE(Scorer::match("k", "\xE2\x84\xAA"));
}

}  // namespace
}  // namespace murla::search
