#pragma once
// Turns what the user selected into text worth hearing: markdown loses the
// symbols a voice would otherwise read aloud, recognised text too short or
// too unsure is set aside, and plain-text, markdown, log, RTF and PDF files
// give up their text. No state; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace murla::speak {

// Fenced code becomes " code block. ", inline code (with emphasis markers
// around nothing but code), images and web addresses go, links keep their label, bold and italic their content,
// heading hashes and bullet markers at line starts go, runs of three or more
// newlines become two; then whitespace is trimmed from both ends.
std::string cleanForSpeech(std::string_view text);

// Pieces between runs of Unicode whitespace (line breaks included).
std::size_t wordCount(std::string_view text);

// More than two words and a mean confidence of at least 0.5.
bool isUsable(std::string_view ocrText, double meanConfidence);

// The last component of a path ("notes.md" of "/a/notes.md").
std::string fileNameOf(const std::string& path);

struct SpeakExtractError {
  enum class Kind { unsupported, unreadable };
  Kind kind = Kind::unreadable;
  // unsupported: the lower-cased extension, or "<unknown>"; unreadable: the
  // message.
  std::string detail;

  // "Can't read .docx files." or the message itself.
  std::string description() const;
  bool operator==(const SpeakExtractError&) const = default;
};

// A file's text is read up to these limits; a longer file is cut there and
// the text ends with a sentence saying so.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPdfPages = 300;

using ExtractedText = std::variant<std::string, SpeakExtractError>;

// By the lower-cased extension: txt, md, markdown, log and rtf as UTF-8 text
// unchanged (RTF is not interpreted); pdf as the pages' texts joined with a
// blank line; anything else is unsupported.
ExtractedText extractText(const std::string& path);

// Text handed in to be spoken (a selection, the session bus, the control
// socket) beyond this is refused whole: as much as a file read gives.
inline constexpr std::size_t kMaxSpeakTextBytes = kMaxTextFileBytes;

// What one request speaks at most, about twenty minutes at the normal rate:
// a longer text is cut there and ends with a sentence saying so.
inline constexpr std::size_t kMaxSpokenCharacters = 20000;

// Binary data rather than text: it holds a NUL byte.
bool looksBinary(std::string_view text);

// `text` cut to kMaxSpokenCharacters, at the last word break before the
// limit where there is one close by, and a closing sentence; shorter text
// comes back unchanged.
std::string boundedForSpeech(std::string text);

// What is read aloud of a text: control characters removed, cleaned,
// bounded. Empty when nothing is left to speak.
std::string speakableText(std::string_view text);

}  // namespace murla::speak
