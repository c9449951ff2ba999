// Speak-selection's text preparation: the markdown cleaning rules one by one
// and together, the usable-text rule at its edges, and reading files by
// kind, with bad bytes, odd entries and files past the size limit.
#include "speak/speak_text.h"

#include "core/text.h"
#include "narration/text/text_cleaner.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace murla::speak {
namespace {

using test_support::freshFolder;
using test_support::writeFile;

TEST(SpeakText, CleaningRemovesWhatShouldNotBeReadOut) {
  struct Case {
    std::string in, out;
  };
  // Blanks around a removed piece stay, so "say `rm -rf` now" keeps two in a row, and a web
  // address takes the comma that touches it along. A link leaves its label but an image leaves
  // nothing. A fenced block becomes "code block. ", whose last blank survives before "\nDone" and
  // is trimmed at the end of the text, as is the line separator U+2028.
  const Case cases[] = {
      {"**Bold** and *italic* text", "Bold and italic text"},
      {"***both***", "both"},
      {"say `rm -rf` now", "say  now"},
      {"See [the docs](docs/x.md) for more", "See the docs for more"},
      {"Look: ![diagram](img.png) here", "Look:  here"},
      {"[](x.md) stays", "[](x.md) stays"},  // a link needs a label
      {"```swift\nlet x = 1\n```\nDone", "code block. \nDone"},
      {"  \n```\ncode\n```  \n", "code block."},
      {"# Title\n\nBody", "Title\n\nBody"},
      {"#hashtag stays", "#hashtag stays"},
      {"- one\n- two\n* three\n+ four", "one\ntwo\nthree\nfour"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"__under__ and _single_", "__under__ and _single_"},
      {"1. first", "1. first"},
      {"go to https://example.com/x?y=1, then stop", "go to  then stop"},
      {"http://a.b", ""},
      {"a *b\nc* d", "a *b\nc* d"},  // italic stops at a line end
      {"ünïcode **bøld** \u2028", "ünïcode bøld"},
      {"`only code`", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanForSpeech(c.in), c.out) << c.in;
}

// A file name written as bold code leaves no marker to read out once the
// code goes, and narration's cleaner gives the same text for any markdown.
TEST(SpeakText, EmphasisAroundNothingButCodeGoesWithItAsInNarration) {
  struct Case {
    std::string in, out;
  };
  // In the third row the second pair of stars still encloses words once `b` is gone, so just the
  // stars go and " - meaning no data is present" stays. Underscores vanish with the code they
  // enclose, as in "_`b`_", but not inside a word: "snake_`x`_case" keeps both.
  const Case cases[] = {
      {"**`docs/session-lifecycle-detection.md`**", ""},
      {"- **`app/main.cpp`**: the entry point now checks the lock.", ": the entry point now checks the lock."},
      {"I can see that **`a`** events have **`b` - meaning no data is present**.",
       "I can see that  events have  - meaning no data is present."},
      {"*`a`*, _`b`_, __`c`__, ***`d`*** and **_`e`_**.", ", , ,  and ."},
      {"snake_`x`_case", "snake__case"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanForSpeech(c.in), c.out) << c.in;
    EXPECT_EQ(cleanForSpeech(c.in).find('*'), std::string::npos) << c.in;
  }

  // Whole markers, halves of markers, line starts, a two-byte letter and a combining accent that
  // joins whatever precedes it. Glued together at random they give unbalanced and nested markup
  // that no table would list.
  const std::vector<std::string> pieces = {"*", "**", "***", "_", "__", "`", "`x`", "```", "a", " ", "\n", "[a](b)",
                                           "# ", "- ", "\u00e9", "\u0301", "1", "http://x.y"};
  // A fixed seed repeats the same inputs from run to run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(5150);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Zero pieces is allowed, which brings the empty text into the comparison.
  std::uniform_int_distribution<int> length(0, 16);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    for (int n = length(random); n > 0; --n) input += pieces[pick(random)];
    // Two cleaners are held to the same output here, so a rule changed in one has to be changed in
    // the other. The assertion stops at the first difference and prints its input.
    ASSERT_EQ(cleanForSpeech(input), TextCleaner::cleanForSpeech(input)) << "input: " << input;
  }
}

TEST(SpeakText, UsableTextNeedsThreeWordsAndHalfConfidence) {
  struct Case {
    const char* text;
    double confidence;
    bool usable;
  };
  // Both conditions have to hold: two words fail at 0.9, and three words fail at 0.49 but pass at
  // exactly 0.5. Words are counted between runs of whitespace, so the extra blanks in "  one  two
  // " add none.
  const Case cases[] = {
      {"hello world", 0.9, false},     {"one two three", 0.5, true},  {"one two three", 0.49, false},
      {"one\ntwo\tthree", 1.0, true},  {"  one  two  ", 1.0, false},  {"", 1.0, false},
      {"a\u00a0b\u3000c", 0.7, true},  // Unicode spaces separate words
      {"one two three", -1.0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUsable(c.text, c.confidence), c.usable) << c.text << " " << c.confidence;
}

TEST(SpeakText, FilesAreReadByTheirLowerCasedExtension) {
  const std::string dir = freshFolder("speak-text");
  writeFile(dir + "/notes.TXT", "Hello *there*");
  writeFile(dir + "/doc.markdown", "# Head");
  writeFile(dir + "/a.rtf", "{\\rtf1 plain}");
  // Extraction gives back the file's text as it stands: stars, heading marks and RTF control words
  // are still there, since cleaning is a separate step.
  EXPECT_EQ(std::get<std::string>(extractText(dir + "/notes.TXT")), "Hello *there*");
  EXPECT_EQ(std::get<std::string>(extractText(dir + "/doc.markdown")), "# Head");
  EXPECT_EQ(std::get<std::string>(extractText(dir + "/a.rtf")), "{\\rtf1 plain}");

  struct Case {
    std::string name, description;
  };
  // This file and the next exist and are readable, so their refusal can come from the extension
  // alone.
  writeFile(dir + "/README", "x");
  writeFile(dir + "/report.docx", "x");
  // The bytes FF and FE cannot occur in UTF-8, which makes the whole file unreadable as text
  // although it starts with two plain letters.
  writeFile(dir + "/bad.txt", std::string("ab\xff\xfe", 4));
  writeFile(dir + "/fake.pdf", "not a pdf at all");
  const Case failures[] = {
      {"README", "Can't read .<unknown> files."},
      {"report.docx", "Can't read .docx files."},
      {"bad.txt", "the file is not UTF-8 text"},
      {"fake.pdf", "Could not open PDF."},
      {"missing.md", "No such file or directory"},
  };
  for (const Case& c : failures) {
    const auto result = extractText(dir + "/" + c.name);
    // Asserted first, because std::get on the other alternative would throw instead of naming the
    // case.
    ASSERT_TRUE(std::holds_alternative<SpeakExtractError>(result)) << c.name;
    EXPECT_EQ(std::get<SpeakExtractError>(result).description(), c.description) << c.name;
  }
  // The error carries the bare extension, and the dot seen in ".<unknown>" is added by the
  // description.
  EXPECT_EQ(std::get<SpeakExtractError>(extractText(dir + "/README")),
            (SpeakExtractError{SpeakExtractError::Kind::unsupported, "<unknown>"}));
}

TEST(SpeakText, OddEntriesAreRefusedWithoutBlocking) {
  const std::string dir = freshFolder("speak-odd");
  // The extension is one that is read, so the name does not get the pipe refused. Opening a pipe
  // for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((dir + "/pipe.txt").c_str(), 0600), 0);
  const auto fifo = extractText(dir + "/pipe.txt");
  ASSERT_TRUE(std::holds_alternative<SpeakExtractError>(fifo));
  EXPECT_EQ(std::get<SpeakExtractError>(fifo).description(), "it is not a regular file");
  std::filesystem::create_directories(dir + "/folder.md");
  // A folder with a readable extension must give an error too, but its wording is left open.
  EXPECT_TRUE(std::holds_alternative<SpeakExtractError>(extractText(dir + "/folder.md")));
}

TEST(SpeakText, LongFilesAreCutAtACharacterBoundaryWithANote) {
  const std::string dir = freshFolder("speak-long");
  // "é" is two bytes: the limit falls inside one when one byte leads.
  std::string body = "x";
  while (body.size() < kMaxTextFileBytes + 100) body += "\xc3\xa9";
  writeFile(dir + "/long.txt", body);
  const auto result = extractText(dir + "/long.txt");
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  const std::string& text = std::get<std::string>(result);
  const std::string note = "\n\nOnly the first megabyte of long.txt was read.";
  // Guards the subtraction below: a text shorter than the note would wrap the unsigned length
  // around.
  ASSERT_GT(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  const std::string kept = text.substr(0, text.size() - note.size());
  EXPECT_EQ(kept.size(), kMaxTextFileBytes - 1);
  EXPECT_EQ(kept, body.substr(0, kept.size()));

  // Exactly at the limit: read whole, no note.
  writeFile(dir + "/exact.txt", std::string(kMaxTextFileBytes, 'a'));
  // The unchanged size shows both that nothing was cut and that no note was added.
  EXPECT_EQ(std::get<std::string>(extractText(dir + "/exact.txt")).size(), kMaxTextFileBytes);
}

TEST(SpeakText, ControlCharactersGoAndANulByteMarksBinaryData) {
  struct Case {
    std::string in, out;
  };
  // An escape sequence goes as a whole, so "\x1b[1m" does not leave "[1m" to be read out, and the
  // one-character introducer U+009B takes its "1m" along in the same way. U+0085 stays because it
  // is a line break, while its neighbour U+0080 goes. The row with a NUL gives its length, or the
  // literal would end at "a".
  const Case cases[] = {
      {"ring\x07 the \x1b[1mbell\x1b[0m", "ring the bell"},
      {"keep\ttabs\nand\r\nbreaks\v\f", "keep\ttabs\nand\r\nbreaks\v\f"},
      {"del\x7f and \u0085 line \u009b1m csi \u0080", "del and \u0085 line  csi "},
      {"caf\u00e9 \u00a0 \u00ff", "caf\u00e9 \u00a0 \u00ff"},  // C2 A0 and up are letters and spaces
      {std::string("a\0b", 3), "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::withoutControlCharacters(c.in), c.out) << c.in;
  // The explicit length keeps the two NUL bytes in the string. It is these that mark the data as
  // binary: the bell in the next check is a control character as well and does not.
  EXPECT_TRUE(looksBinary(std::string("PK\x03\x04\0\0", 6)));
  EXPECT_FALSE(looksBinary("plain words\x07"));
}

TEST(SpeakText, WhatIsSpokenIsBoundedWithAClosingSentence) {
  const std::string closing = "\n\nOnly the first 20,000 characters were read.";
  // Exactly at the bound, in two-byte characters: whole, no sentence.
  std::string atBound;
  // The bound counts characters, not bytes: nine letters in ten take two bytes here, so the text
  // is far longer in bytes than the limit and must still pass whole.
  for (std::size_t i = 0; i < kMaxSpokenCharacters; ++i) atBound += i % 10 == 9 ? " " : "\u00e9";
  EXPECT_EQ(boundedForSpeech(atBound), atBound);

  // Words of nine characters and a blank: the cut keeps whole words.
  std::string longer = atBound + "\u00e9\u00e9 more words after the bound";
  // The bound falls just behind a blank, so the last word before it is complete. That blank is
  // trimmed before the closing sentence is added, hence the comparison with the trimmed text.
  const std::string cut = boundedForSpeech(longer);
  ASSERT_GT(cut.size(), closing.size());
  EXPECT_EQ(cut.substr(cut.size() - closing.size()), closing);
  const std::string kept = cut.substr(0, cut.size() - closing.size());
  EXPECT_EQ(kept, text::trimWhitespaceAndNewlines(atBound));
  EXPECT_LE(text::graphemeCount(kept), kMaxSpokenCharacters);

  // One word longer than the reach of the word break is cut where it stands.
  const std::string unbroken(kMaxSpokenCharacters + 500, 'x');
  // With no blank to go back to, the cut keeps exactly the bound and drops the other 500
  // characters.
  EXPECT_EQ(boundedForSpeech(unbroken), std::string(kMaxSpokenCharacters, 'x') + closing);

  // The whole road: controls out, markdown cleaned, then bounded.
  EXPECT_EQ(speakableText("\x1b]0;title\x07**Bold** words"), "Bold words");
  // One character too many is enough to bring the cut and its sentence.
  EXPECT_EQ(speakableText(std::string(kMaxSpokenCharacters + 1, 'y')), std::string(kMaxSpokenCharacters, 'y') + closing);
}

}  // namespace
}  // namespace murla::speak
