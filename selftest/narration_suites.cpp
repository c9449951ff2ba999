// Suites of the narration text road: markdown cleaning and chunking.
#include "core/check_recorder.h"
#include "core/text.h"
#include "narration/text/text_cleaner.h"

#include <string>
#include <vector>

namespace murla::selftest {

// Runs a table of inputs through TextCleaner::cleanForSpeech and compares whole strings. Spacing
// and line breaks count as much as the words, so a change in how the cleaner trims or collapses
// whitespace fails cases here too.
int runTextCleanerSelfTest(const std::string&) {
  static const char* const tag = "[textcleaner]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);

  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Markup taken out of the middle of a line leaves the spaces on both sides: dropping the code
  // span from "the `fooBar()` function" gives two spaces. A fenced block turns into " code block.
  // " with its own padding, hence the double spaces around it, while the ends of the whole result
  // are trimmed, so a lone block gives "code block.".
  const std::vector<Case> cases = {
      {"fenced code block", "Before. ```\nlet x = 1\nlet y = 2\n``` After.", "Before.  code block.  After."},
      {"inline code stripped", "Use the `fooBar()` function to initialize.", "Use the  function to initialize."},
      {"image link removed", "![ alt text](https://example.com/img.png) some text", "some text"},
      {"markdown link flattened", "See the [official docs](https://example.com/docs) for more.",
       "See the official docs for more."},
      {"bare URL removed", "Visit https://example.com/path?q=1 for details.", "Visit  for details."},
      {"bold stripped", "This is **important** text here.", "This is important text here."},
      {"italic stripped", "This is *emphasized* text here.", "This is emphasized text here."},
      {"heading prefix removed", "## Section Title\nSome content here.", "Section Title\nSome content here."},
      {"bullet list prefixes removed", "- First item\n* Second item\n+ Third item",
       "First item\nSecond item\nThird item"},
      {"triple newlines collapsed", "Para one.\n\n\n\nPara two.", "Para one.\n\nPara two."},
      {"plain text unchanged", "Hello, world! This is plain text.", "Hello, world! This is plain text."},
      {"empty string", "", ""},
      {"code-block-only becomes 'code block.'", "```js\nconst x = 1;\n```", "code block."},
      {"mixed markdown",
       "## Overview\nUse **bold** and *italic* or `code`. See [link](http://example.com) and "
       "![img](http://example.com/a.png).\n\n\nDone.",
       "Overview\nUse bold and italic or . See link and .\n\nDone."},
      {"italic at string start", "*emphasized* at start", "emphasized at start"},
      {"italic spanning newline not stripped", "Before *not\nmatched* after.", "Before *not\nmatched* after."},
      {"bold and italic in same string", "This **bold** and *italic* text mixed.",
       "This bold and italic text mixed."},
      {"multiple fenced blocks", "text ```block1``` middle ```block2``` end",
       "text  code block.  middle  code block.  end"},
      {"multiple heading levels", "# H1\n## H2\n### H3\nContent.", "H1\nH2\nH3\nContent."},
  };
  for (const Case& c : cases) check(c.name, TextCleaner::cleanForSpeech(c.input) == c.expected);
  return finish(tag, counts);
}

// Compares complete chunk lists for short inputs, then only counts and lengths for a long one.
int runChunkerSelfTest(const std::string&) {
  static const char* const tag = "[chunker]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);
  using Chunks = std::vector<std::string>;

  check("two short sentences stay in one chunk",
        NarrationChunker::split("Hello world. This is a test.") == Chunks{"Hello world. This is a test."});
  check("single fragment", NarrationChunker::split("Hey.") == Chunks{"Hey."});
  // Empty input must give no chunks at all, not one empty chunk.
  check("empty string", NarrationChunker::split("").empty());
  // A line break ends a chunk even when the lines would easily fit together, unlike the two
  // sentences above that share one. The breaks are dropped, and a double newline must not leave an
  // empty chunk between its paragraphs.
  check("single newlines split", NarrationChunker::split("First line.\nSecond line.\nThird line.") ==
                                     Chunks{"First line.", "Second line.", "Third line."});
  check("double newline paragraph break", NarrationChunker::split("First paragraph.\n\nSecond paragraph.") ==
                                              Chunks{"First paragraph.", "Second paragraph."});
  // The dots inside "v1.2.3" and "e.g." must not cut the text, so the input doubles as the
  // expected chunk.
  const std::string abbreviations = "Version v1.2.3 was released. Use e.g. the latest build.";
  check("abbreviations stay in one chunk", NarrationChunker::split(abbreviations) == Chunks{abbreviations});

  // One sentence with its trailing space is 46 characters, so twelve make 552, or 551 once
  // trimmed.
  std::string longText;
  for (int i = 0; i < 12; ++i) longText += "The quick brown fox jumped over the lazy dog. ";
  longText = text::trimSpacesAndTabs(longText);
  const Chunks chunks = NarrationChunker::split(longText);
  check("very long text splits into 2 chunks", chunks.size() == 2);
  // Ten sentences without the last space are 10 * 46 - 1 = 459, and the other two are 2 * 46 - 1 =
  // 91. The one missing character is the space at the cut. A new length limit in the chunker moves
  // these numbers.
  check("very long chunk[0] = 459 chars", !chunks.empty() && text::graphemeCount(chunks.front()) == 459);
  check("very long chunk[1] = 91 chars", !chunks.empty() && text::graphemeCount(chunks.back()) == 91);
  return finish(tag, counts);
}

}  // namespace murla::selftest
