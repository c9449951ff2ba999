#include "speak/speak_text.h"

#include "core/files.h"
#include "core/text.h"
#include "platform/pdf_text.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace murla::speak {

namespace {

struct Rule {
  const char* pattern;
  const char* tmpl;
};

// Applied in this order: fences before inline code, images before links,
// bold before italic. Inline code takes along emphasis markers that wrap
// nothing but code ("**`a`**", "_`a`_"): left behind, they would be read out
// or paired with a later marker. Narration cleans the same way.
constexpr std::array<Rule, 10> kRules{{
    {R"(```[\s\S]*?```)", " code block. "},
    {R"((?<!\*)(\*+)(?:(_+)(?:`[^`]*`)+\2|(?:`[^`]*`)+)\1(?!\*))"
     R"(|(?<!\w)(_+)(?:(\*+)(?:`[^`]*`)+\4|(?:`[^`]*`)+)\3(?!\w)|`[^`]*`)",
     ""},
    {R"(!\[[^\]]*\]\([^)]*\))", ""},
    {R"(\[([^\]]+)\]\([^)]*\))", "$1"},
    {R"(https?://\S+)", ""},
    {R"(\*\*([^*]+)\*\*)", "$1"},
    {R"((?<!\*)\*([^*\n]+)\*(?!\*))", "$1"},
    {R"((?m)^#+\s+)", ""},
    {R"((?m)^[-*+]\s+)", ""},
    {"\\n{3,}", "\n\n"},
}};

const std::array<std::shared_ptr<const text::Regex>, kRules.size()>& compiledRules() {
  static const auto rules = [] {
    std::array<std::shared_ptr<const text::Regex>, kRules.size()> out;
    for (std::size_t i = 0; i < kRules.size(); ++i) out[i] = text::Regex::tryCompile(kRules[i].pattern);
    return out;
  }();
  return rules;
}

std::string lowerExtension(const std::string& path) {
  const std::string name = fileNameOf(path);
  const auto dot = name.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return {};
  return text::lowercased(name.substr(dot + 1));
}

SpeakExtractError unreadable(std::string message) {
  return {SpeakExtractError::Kind::unreadable, std::move(message)};
}

ExtractedText readTextFile(const std::string& path) {
  // Non-blocking open, so a FIFO given by mistake cannot hold the caller.
  auto fd = files::open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return unreadable(std::strerror(fd.code()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return unreadable(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return unreadable(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return unreadable("it is not a regular file");
  auto bytes = files::readRange(fd->get(), 0, kMaxTextFileBytes + 1, path);
  if (!bytes) return unreadable(std::strerror(bytes.code()));
  std::string content = std::move(bytes).value();
  const bool cut = content.size() > kMaxTextFileBytes;
  if (cut) {
    // Back off to the start of a character cut in two by the limit.
    std::size_t end = kMaxTextFileBytes;
    while (end > 0 && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) --end;
    content.resize(end);
  }
  if (!text::isValidUtf8(content)) return unreadable("the file is not UTF-8 text");
  if (cut) content += "\n\nOnly the first megabyte of " + fileNameOf(path) + " was read.";
  return content;
}

ExtractedText readPdf(const std::string& path) {
  const auto pdf = platform::readPdfText(path, kMaxPdfPages);
  if (!pdf) return unreadable("Could not open PDF.");
  std::string joined;
  for (std::size_t i = 0; i < pdf->pages.size(); ++i) {
    if (i) joined += "\n\n";
    joined += pdf->pages[i];
  }
  if (pdf->pageCount > pdf->pages.size()) {
    joined += "\n\nOnly the first " + std::to_string(pdf->pages.size()) + " of " + std::to_string(pdf->pageCount) +
              " pages of " + fileNameOf(path) + " were read.";
  }
  return joined;
}

}  // namespace

std::string cleanForSpeech(std::string_view input) {
  std::string out(input);
  const auto& rules = compiledRules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]) out = rules[i]->replaceAllTemplate(out, kRules[i].tmpl);
  }
  return text::trimWhitespaceAndNewlines(out);
}

std::size_t wordCount(std::string_view s) {
  std::size_t words = 0;
  bool inWord = false;
  for (const text::Grapheme& g : text::graphemes(s)) {
    const bool space = text::isUnicodeWhiteSpace(g.first);
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

bool isUsable(std::string_view ocrText, double meanConfidence) {
  return meanConfidence >= 0.5 && wordCount(ocrText) > 2;
}

std::string fileNameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SpeakExtractError::description() const {
  return kind == Kind::unsupported ? "Can't read ." + detail + " files." : detail;
}

bool looksBinary(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string boundedForSpeech(std::string text) {
  // Bytes bound characters from above: most texts are settled without
  // counting.
  if (text.size() <= kMaxSpokenCharacters || text::graphemeCount(text) <= kMaxSpokenCharacters) return text;
  std::string cut = text::graphemePrefix(text, kMaxSpokenCharacters);
  // A word cut in two would be read as a word of its own.
  constexpr std::size_t kWordReach = 200;
  const std::size_t reach = cut.size() > kWordReach ? cut.size() - kWordReach : 0;
  const std::size_t space = cut.find_last_of(" \t\n\r");
  if (space != std::string::npos && space >= reach) cut.resize(space);
  cut = text::trimWhitespaceAndNewlines(cut);
  static_assert(kMaxSpokenCharacters == 20000, "the closing sentence names the bound");
  cut += "\n\nOnly the first 20,000 characters were read.";
  return cut;
}

std::string speakableText(std::string_view text) {
  return boundedForSpeech(cleanForSpeech(text::withoutControlCharacters(text)));
}

ExtractedText extractText(const std::string& path) {
  const std::string ext = lowerExtension(path);
  if (ext == "txt" || ext == "md" || ext == "markdown" || ext == "log" || ext == "rtf") return readTextFile(path);
  if (ext == "pdf") return readPdf(path);
  return SpeakExtractError{SpeakExtractError::Kind::unsupported, ext.empty() ? "<unknown>" : ext};
}

}  // namespace murla::speak
