// The cleaner and chunker beyond what their built-in suites pin down:
// grapheme counting, trim sets, literal handling and long lines.
#include "core/text.h"
#include "narration/text/text_cleaner.h"

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <thread>
#include <vector>

namespace murla {
namespace {

using Chunks = std::vector<std::string>;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextCleaner, RulesTable) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // A link label keeps "$" and "\" as written (the template only fills group 1).
      {"Pay [$5 \\ now](https://x.example/pay) today.", "Pay $5 \\ now today."},
      // Code is replaced before emphasis: markup inside it never survives.
      {"Run ```**not bold**``` now.", "Run  code block.  now."},
      // An unclosed fence is no fence: two of its backticks make an empty
      // inline span, the third stays.
      {"Open ``` never closed", "Open ` never closed"},
      {"a ` b", "a ` b"},
      // Heading and bullet markers take all white space after them, line breaks included.
      {"#\n\nTitle", "Title"},
      {"-   item", "item"},
      // A heading needs white space after the hashes.
      {"#hashtag stays", "#hashtag stays"},
      // Italic needs non-asterisk content; a lone asterisk stays.
      {"2 * 3 = 6", "2 * 3 = 6"},
      // Bold goes first, then the asterisks left around it read as italic.
      {"***both***", "both"},
      // A bare address takes everything up to white space.
      {"see http://a.example/x).", "see"},
      // Collapsing blank lines keeps exactly two line feeds.
      {"a\n\n\nb\n\n\n\n\nc", "a\n\nb\n\nc"},
      // Trimming uses white space and line breaks, including non-breaking space.
      {"\u00a0\t\n Hello \u2028", "Hello"},
      // Non-ASCII text passes through.
      {"Grüße, **Welt** 🌍", "Grüße, Welt 🌍"},
      // No control character is left for the voice: the line breaks other
      // than the line feed become one (CR LF one in all), a tab a space, the
      // rest (C0, DEL, C1) goes; markdown written with CR LF is read as with
      // line feeds.
      // An escape sequence goes whole: nothing of a colour or a title is read out.
      {"Ring\a the bell\x1b[0m, now\x7f\u009b1m.", "Ring the bell, now."},
      {"\x1b[1;31mError:\x1b[0m the \x1b]8;;file:///a\x1b\\build\x1b]8;;\x1b\\ failed.", "Error: the build failed."},
      {"one\r\ntwo\rthree\vfour\ffive\u0085six", "one\ntwo\nthree\nfour\nfive\nsix"},
      {"tab\tbetween\x01\x1f", "tab between"},
      {"## Title\r\n\r\n\r\n\r\n- item\r\n", "Title\n\nitem"},
      {"\x07\t\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TextCleaner::cleanForSpeech(c.input), c.expected) << c.input;
}

// Agents write file names as bold code, alone or at the head of a list row.
// Once the code goes, the markers around it must go too: left behind they
// are read out ("asterisk asterisk") or paired with a later marker. What
// reaches the voice is the chunks.
TEST(TextCleaner, EmphasisAroundNothingButCodeGoesWithTheCode) {
  struct Case {
    const char* input;
    Chunks expected;
  };
  const std::vector<Case> cases = {
      // Lines of real replies.
      {"Created the design note:\n\n**`docs/session-lifecycle-detection.md`**\n\nIt covers the lock.",
       {"Created the design note:", "It covers the lock."}},
      {"- **`app/main.cpp`**: the entry point now checks the lock.", {": the entry point now checks the lock."}},
      {"I can see that **`a`** events have **`b` - meaning no data is present**.",
       {"I can see that  events have  - meaning no data is present."}},
      // Every wrapper, alone and nested.
      {"*`--dry-run`* is optional.", {"is optional."}},
      {"_`--dry-run`_ is optional.", {"is optional."}},
      {"Use __`npm test`__ here.", {"Use  here."}},
      {"***`build.sh`*** runs first.", {"runs first."}},
      {"**_`a.cpp`_** and _**`b.cpp`**_ changed.", {"and  changed."}},
      {"Both **`a`** and **`b`**.", {"Both  and ."}},
      {"Spans side by side: **`a``b`** done.", {"Spans side by side:  done."}},
      {"Inside a word: x**`y`**z.", {"Inside a word: xz."}},
      // Emphasis that holds more than code keeps its words, as before.
      {"**Note:** run `make` first.", {"Note: run  first."}},
      {"**`a` and `b`** differ.", {"and  differ."}},
      {"**Edited `main.cpp`** today.", {"Edited  today."}},
      // Underscores inside a word are no emphasis: they stay.
      {"snake_`x`_case", {"snake__case"}},
  };
  for (const Case& c : cases) {
    const Chunks chunks = NarrationChunker::split(TextCleaner::cleanForSpeech(c.input));
    EXPECT_EQ(chunks, c.expected) << c.input;
    for (const std::string& chunk : chunks) EXPECT_EQ(chunk.find('*'), std::string::npos) << chunk;
  }
}

// The cleaner's rules written directly as ICU expressions, applied in order:
// the control characters first, then the ten rules. The reference the cleaner
// must agree with, whatever matcher it uses.
std::string referenceClean(const std::string& input) {
  using text::Regex;
  static const std::pair<const char*, const char*> controls[] = {
      {R"([\x{00}-\x{08}\x{0E}-\x{1F}\x{7F}\x{80}-\x{84}\x{86}-\x{9F}])", ""},
      {R"(\r\n)", "\n"},
      {R"([\r\x{0B}\x{0C}\x{85}])", "\n"},
      {R"(\t)", " "},
  };
  struct Rule {
    const char* pattern;
    unsigned flags;
    const char* replacement;
    bool usesGroup;
  };
  static const Rule rules[] = {
      {R"(```[\s\S]*?```)", Regex::None, " code block. ", false},
      // Inline code, with emphasis markers that wrap nothing but code.
      {R"((?<!\*)(\*+)(?:(_+)(?:`[^`]*`)+\2|(?:`[^`]*`)+)\1(?!\*))"
       R"(|(?<!\w)(_+)(?:(\*+)(?:`[^`]*`)+\4|(?:`[^`]*`)+)\3(?!\w)|`[^`]*`)",
       Regex::None, "", false},
      {R"(!\[[^\]]*\]\([^)]*\))", Regex::None, "", false},
      {R"(\[([^\]]+)\]\([^)]*\))", Regex::None, "$1", true},
      {R"(https?://\S+)", Regex::None, "", false},
      {R"(\*\*([^*]+)\*\*)", Regex::None, "$1", true},
      {R"((?<!\*)\*([^*\n]+)\*(?!\*))", Regex::None, "$1", true},
      {R"(^#+\s+)", Regex::Multiline, "", false},
      {R"(^[-*+]\s+)", Regex::Multiline, "", false},
      {R"(\n{3,})", Regex::None, "\n\n", false},
  };
  std::string out = input;
  for (const auto& [pattern, replacement] : controls) out = Regex(pattern).replaceAllLiteral(out, replacement);
  for (const Rule& rule : rules) {
    Regex regex(rule.pattern, rule.flags);
    out = rule.usesGroup ? regex.replaceAllTemplate(out, rule.replacement)
                         : regex.replaceAllLiteral(out, rule.replacement);
  }
  return text::trimWhitespaceAndNewlines(out);
}

TEST(TextCleaner, AgreesWithTheRuleExpressionsOnRandomMarkdown) {
  // Pieces chosen to make the rules meet and overlap: brackets, parentheses,
  // asterisks, backticks, fences with languages, markers at line starts,
  // addresses, every kind of line end and white space the expressions treat
  // apart (vertical tab, next line, line separator, no-break space), and
  // bytes that are not UTF-8.
  const std::vector<std::string> pieces = {
      "[", "]", "(", ")", "![", "](", "*", "**", "`", "```", "```python\n", "````", "#", "# ", "##",
      "- ", "+ ", "-", "+", "\n", "\n\n\n", "\r", "\r\n", "\v", "\f", "\u0085", "\u2028", "\u2029", " ",
      "\t", "\u00a0", "\u3000", "\u200b", "a", "b c", "http://x.y/z", "https://", "http", "s://", "://", ".",
      "$1", "\\", "\u00e9", "\U0001F600", "\xff", "\xC3", "\xED\xA0\x80", "_", "__", "***", "`x`", "1",
      "\u0301", "\u200d"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 4000; ++round) {
    std::string input;
    for (int n = length(random); n > 0; --n) input += pieces[pick(random)];
    ASSERT_EQ(TextCleaner::cleanForSpeech(input), referenceClean(input)) << "input: " << input;
  }
}

TEST(TextCleaner, AgreesWithTheRuleExpressionsOnHostileShapes) {
  // The shapes of the benchmark, short enough for the reference: openers
  // that never close, fences with and without languages, runs of markers.
  struct Shape {
    const char* head;
    const char* unit;
  };
  const Shape shapes[] = {
      {"", "["},          {"", "!["},          {"", "[a]("},        {"", "[a] "},
      {"", "```\n"},      {"", "```python\n"}, {"", "```js\nx;\n"}, {"", "````\n"},
      {"```\n", "code\n"}, {"", "`"},           {"", "`x` "},        {"`", "words "},
      {"", "# Heading\n"}, {"", "####x\n"},     {"", "- item\n"},    {"", "*"},
      {"", "*a"},         {"", "**a*"},        {"*", "words "},     {"", "http://"},
      {"", "https:/ "},   {"", "\n"},          {"", "* \u2028"},    {"", "#\u0085"},
      {"", "**`x`**"},    {"", "_`x`_ "},      {"", "*`"},          {"", "**_`x`"},
  };
  for (const Shape& shape : shapes) {
    for (std::size_t size : {1u, 2u, 3u, 7u, 2000u}) {
      std::string input = shape.head;
      while (input.size() < size) input += shape.unit;
      ASSERT_EQ(TextCleaner::cleanForSpeech(input), referenceClean(input)) << "input: " << input;
    }
  }
}

TEST(TextCleaner, SafeFromManyThreadsAtOnce) {
  const std::string input = "## Title\nUse **bold** and `code` and [a link](https://x.example).";
  const std::string expected = "Title\nUse bold and  and a link.";
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) mismatches[t] += TextCleaner::cleanForSpeech(input) != expected;
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// The chunker's rules written plainly with the text helpers, one character
// at a time: the reference the chunker must agree with.
Chunks referenceSplit(const std::string& input) {
  const std::string valid = text::toUtf8(text::toUtf16(input));
  Chunks out;
  if (text::trimWhitespaceAndNewlines(valid).empty()) return out;
  const std::size_t limit = NarrationChunker::maxChunkChars;
  std::size_t start = 0;
  while (true) {
    std::size_t stop = valid.find('\n', start);
    if (stop == std::string::npos) stop = valid.size();
    std::string piece = text::trimSpacesAndTabs(valid.substr(start, stop - start));
    while (!piece.empty()) {
      if (text::graphemeCount(piece) <= limit) {
        out.push_back(piece);
        break;
      }
      // After the last ender among the first `limit` characters; else before
      // the last blank among the first `limit` + 1; else after the limit's.
      std::size_t cut = std::string::npos;
      std::size_t blank = std::string::npos;
      std::size_t before = 0;
      for (std::size_t k = 1; k <= limit + 1; ++k) {
        const std::size_t after = text::graphemePrefix(piece, k).size();
        const std::string character = piece.substr(before, after - before);
        if (k <= limit && (character == "." || character == "!" || character == "?" || character == "\u2026"))
          cut = after;
        if (character == " " || character == "\t") blank = before;
        before = after;
      }
      if (cut == std::string::npos) cut = blank;
      if (cut == std::string::npos) cut = text::graphemePrefix(piece, limit).size();
      const std::string head = text::trimSpacesAndTabs(piece.substr(0, cut));
      if (!head.empty()) out.push_back(head);
      piece = text::trimSpacesAndTabs(piece.substr(cut));
    }
    if (stop == valid.size()) break;
    start = stop;
    while (start < valid.size() && valid[start] == '\n') ++start;
  }
  return out;
}

TEST(NarrationChunker, AgreesWithThePlainRulesOnRandomText) {
  // Long runs to pass the limit; enders alone, with a mark, and at the
  // limit; clusters of many units; spaces of other widths; line ends that
  // are not line feeds; bytes that are not UTF-8.
  const std::vector<std::string> pieces = {
      std::string(97, 'a'), std::string(99, 'a'), repeat("b ", 60), repeat("Done. ", 20), "c", ". ", "!", "?", "\u2026", "\u0301", ".\u0301", "\r", "\r\n",
      "\n", "\n\n", " ", "\t", "\u00a0", "\u3000", "\u2028", "\U0001F469\u200D\U0001F4BB", "\u00e9", "\xff",
      "\xE2\x80"};
  std::mt19937 random(7031);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 60);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    for (int n = length(random); n > 0; --n) input += pieces[pick(random)];
    ASSERT_EQ(NarrationChunker::split(input), referenceSplit(input)) << "input: " << input;
  }
}

// The ranges are where split() cuts: the same chunks, in order, out of the
// text itself, so a long message need not be copied to be cut.
TEST(NarrationChunker, RangesLieWhereSplitCuts) {
  const std::vector<std::string> pieces = {
      std::string(97, 'a'), repeat("b ", 60), repeat("Done. ", 20), "c", ". ", "\u2026", ".\u0301", "\r\n", "\n",
      "\n\n", " ", "\t", "\u00a0", "\u2028", "\U0001F469\u200D\U0001F4BB", "\u00e9"};
  std::mt19937 random(4101);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 60);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    for (int n = length(random); n > 0; --n) input += pieces[pick(random)];
    Chunks cut;
    std::size_t end = 0;
    NarrationChunker::forEachRange(input, [&](NarrationChunker::Range r) {
      EXPECT_LE(end, r.begin) << "in order, never overlapping";
      end = r.end;
      cut.emplace_back(r.of(input));
    });
    ASSERT_EQ(cut, NarrationChunker::split(input)) << "input: " << input;
  }
}

TEST(NarrationChunker, LinesAndTrimming) {
  struct Case {
    const char* input;
    Chunks expected;
  };
  const std::vector<Case> cases = {
      {" \t\n\n  \t", {}},
      {"\n\nOnly line\n\n", {"Only line"}},
      {"  padded  \n\tline\t", {"padded", "line"}},
      // Other Unicode spaces are trimmed like blanks.
      {"\u3000wide\u00a0", {"wide"}},
      // A carriage return is not a line feed: it stays inside its chunk.
      {"one\r\ntwo", {"one\r", "two"}},
      // Blank lines between lines vanish; short lines are never joined.
      {"a\n   \nb", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NarrationChunker::split(c.input), c.expected) << c.input;
}

TEST(NarrationChunker, LimitIsInGraphemeClusters) {
  // 500 family emoji (many code units each) are 500 characters: one chunk.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string line = repeat(family, 499) + ".";
  ASSERT_EQ(text::graphemeCount(line), 500u);
  EXPECT_EQ(NarrationChunker::split(line), Chunks{line});

  // 501 characters with no ender and no blank: cut after the 500th
  // character, never between a letter and its mark.
  const std::string noEnder = repeat("e\u0301", 501);
  EXPECT_EQ(NarrationChunker::split(noEnder), (Chunks{repeat("e\u0301", 500), "e\u0301"}));

  // A full stop carrying a combining mark is not a sentence ender, also
  // when it is the last character within the limit.
  const std::string marked = repeat("x", 300) + ".\u0301" + repeat("y", 300);
  EXPECT_EQ(NarrationChunker::split(marked), (Chunks{repeat("x", 300) + ".\u0301" + repeat("y", 199), repeat("y", 101)}));
  // Nor is a blank carrying one a blank to cut at.
  const std::string markedBlank = repeat("x", 300) + " \u0301" + repeat("y", 300);
  EXPECT_EQ(NarrationChunker::split(markedBlank),
            (Chunks{repeat("x", 300) + " \u0301" + repeat("y", 199), repeat("y", 101)}));
  const std::string markedLast = repeat("x", 100) + "." + repeat("x", 398) + ".\u0301" + "yy";
  EXPECT_EQ(NarrationChunker::split(markedLast), (Chunks{repeat("x", 100) + ".", repeat("x", 398) + ".\u0301" + "yy"}));
  // 501 bytes but 500 characters: the mark joins the last letter.
  const std::string joined = repeat("x", 100) + "." + repeat("x", 399) + "\u0301";
  EXPECT_EQ(NarrationChunker::split(joined), Chunks{joined});
}

TEST(NarrationChunker, CutsAfterLastEnderWithinLimit) {
  // Enders at characters 100 ("!"), 300 ("?") and 450 (U+2026); 600 in all.
  const std::string line = repeat("a", 99) + "!" + repeat("b", 199) + "?" + repeat("c", 149) + "\u2026" +
                           " \t" + repeat("d", 148) + ".";
  const Chunks chunks = NarrationChunker::split(line);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(text::graphemeCount(chunks[0]), 450u);
  EXPECT_EQ(chunks[0].substr(chunks[0].size() - 3), "\u2026");
  EXPECT_EQ(chunks[1], repeat("d", 148) + ".");

  // An ender that is the last character within the limit does.
  const std::string atLimit = repeat("a", 499) + "." + repeat("b", 10);
  EXPECT_EQ(NarrationChunker::split(atLimit), (Chunks{repeat("a", 499) + ".", repeat("b", 10)}));

  // An ender just past the limit is not the cut: the limit is.
  const std::string late = repeat("z", 500) + ". tail";
  EXPECT_EQ(NarrationChunker::split(late), (Chunks{repeat("z", 500), ". tail"}));
}

// A line with no sentence end within the limit is cut at its last blank
// (space or tab) within the limit's reach, else after the limit's
// character: no chunk is longer than the limit, however long the line.
TEST(NarrationChunker, ALineWithoutSentenceEndIsCutAtItsLastBlank) {
  struct Case {
    const char* name;
    std::string line;
    Chunks expected;
  };
  const std::string w499 = repeat("abcd ", 99) + "abcd";  // 499 characters
  const Case cases[] = {
      {"a blank just past the 500th character", repeat("a", 500) + " " + repeat("b", 20),
       {repeat("a", 500), repeat("b", 20)}},
      {"the last of several blanks", w499 + " bbbbbbbbbb", {w499, "bbbbbbbbbb"}},
      {"a tab", repeat("a", 450) + "\t" + repeat("b", 100), {repeat("a", 450), repeat("b", 100)}},
      {"blanks around the cut go", repeat("a", 400) + "  \t " + repeat("b", 200), {repeat("a", 400), repeat("b", 200)}},
      {"an ender within the limit wins over a later blank", "Done. " + repeat("a", 300) + " " + repeat("b", 300),
       {"Done.", repeat("a", 300), repeat("b", 300)}},
      {"no blank at all: at the limit", repeat("a", 1234), {repeat("a", 500), repeat("a", 500), repeat("a", 234)}},
      {"wide characters, no blank", repeat("\u65e5\u672c", 300), {repeat("\u65e5\u672c", 250), repeat("\u65e5\u672c", 50)}},
      {"a blank among wide characters", repeat("\u65e5", 480) + " " + repeat("\u672c", 30),
       {repeat("\u65e5", 480), repeat("\u672c", 30)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NarrationChunker::split(c.line), c.expected) << c.name;
    EXPECT_EQ(NarrationChunker::split(c.line), referenceSplit(c.line)) << c.name;
  }
}

// A reply of one sentence and then megabytes of words with no full stop:
// every chunk is within the limit, ends where a word ends, and is as long as
// whole words allow; rejoined with blanks they are the reply again.
TEST(NarrationChunker, MegabytesWithoutAFullStopComeInChunksOfWholeWords) {
  std::mt19937 random(71);
  const std::vector<std::string> words = {"a", "to", "the", "build", "parser", "records", "narration",
                                          "configuration", "na\u00efve", "\u00fcber", "\U0001F680"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string line = "Big reply starts here.";
  while (line.size() < 2 * 1024 * 1024) line += " " + words[pick(random)];
  const Chunks chunks = NarrationChunker::split(line);
  ASSERT_GT(chunks.size(), 3000u);
  EXPECT_EQ(chunks.front(), "Big reply starts here.");
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t length = text::graphemeCount(chunks[i]);
    ASSERT_LE(length, NarrationChunker::maxChunkChars) << "chunk " << i;
    ASSERT_FALSE(chunks[i].empty());
    ASSERT_NE(chunks[i].front(), ' ');
    ASSERT_NE(chunks[i].back(), ' ');
    if (i > 0 && i + 1 < chunks.size()) {
      // The word after it would not have fitted.
      const std::string next = chunks[i + 1].substr(0, chunks[i + 1].find(' '));
      ASSERT_GT(length + 1 + text::graphemeCount(next), NarrationChunker::maxChunkChars) << "chunk " << i;
    }
    if (!joined.empty()) joined += ' ';
    joined += chunks[i];
  }
  EXPECT_EQ(joined, line);
}

TEST(NarrationChunker, LongLineIsCutRepeatedly) {
  const std::string sentence = "Sentence number with some words in it to fill space. ";  // 53
  const std::string line = text::trimSpacesAndTabs(repeat(sentence, 60));
  const Chunks chunks = NarrationChunker::split(line);
  ASSERT_GT(chunks.size(), 5u);
  std::string joined;
  for (const auto& chunk : chunks) {
    EXPECT_LE(text::graphemeCount(chunk), NarrationChunker::maxChunkChars);
    EXPECT_EQ(chunk.back(), '.');
    EXPECT_NE(chunk.front(), ' ');
    if (!joined.empty()) joined += ' ';
    joined += chunk;
  }
  EXPECT_EQ(joined, line);  // nothing lost but the blanks at the cuts
}

}  // namespace
}  // namespace murla
