// Suites of the karaoke rules: cutting a caption into words, each word's
// role while the text is read out, the word that playback progress lights in
// a real caption window, and the scroll that keeps the spoken line visible.
#include "app/composition/composition_root.h"
#include "captions/caption_window.h"
#include "captions/model/karaoke.h"
#include "core/check_recorder.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace murla::selftest {

namespace {

// Copies the words' texts out in order, so a check can compare the whole list with one literal
// instead of word by word.
std::vector<std::string> texts(const std::vector<KaraokeWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

std::vector<std::int64_t> idsOf(const std::vector<KaraokeWord>& words) {
  std::vector<std::int64_t> out;
  for (const auto& w : words) out.push_back(w.id);
  return out;
}

// Prints a range in half-open form, such as "10..<15" for lower 10 and upper 15, and "nil" for no
// active word.
std::string describe(const std::optional<TextRange>& r) {
  if (!r) return "nil";
  return std::to_string(r->lower) + "..<" + std::to_string(r->upper);
}

}  // namespace

// ---------------------------------------------------------------- karaoke-tokenize

int runKaraokeTokenizeSelfTest(const std::string&) {
  Counts c;
  const auto check = Recorder::failOnly(c, "", Recorder::Detail::Spaced);
  using K = KaraokeMath;
  using Texts = std::vector<std::string>;

  check("empty", K::tokenize("").empty(), "");
  check("whitespace", K::tokenize("   \t\n ").empty(), "");

  const auto one = K::tokenize("  hello  ");
  check("one count", one.size() == 1, "got " + std::to_string(one.size()));
  // The emptiness test comes first in both the condition and the detail, so a tokenizer that
  // returns nothing is recorded as a failure and one[0] is not read.
  check("one text", !one.empty() && one[0].text == "hello", one.empty() ? "got nil" : "got " + one[0].text);

  const auto multi = K::tokenize("the quick brown fox");
  check("multi count", multi.size() == 4, "got " + std::to_string(multi.size()));
  check("multi texts", texts(multi) == Texts{"the", "quick", "brown", "fox"}, "");
  // Ids count from 0 in reading order, so they double as the word's position in the caption.
  check("multi ids", idsOf(multi) == std::vector<std::int64_t>{0, 1, 2, 3}, "");

  const auto mixed = K::tokenize("a\tb  c\nd");
  check("mixed count", mixed.size() == 4, "got " + std::to_string(mixed.size()));
  check("mixed texts", texts(mixed) == Texts{"a", "b", "c", "d"}, "");

  const auto punct = K::tokenize("Sure, I am.");
  check("punct count", punct.size() == 3, "got " + std::to_string(punct.size()));
  // Only white space separates words: the comma and the full stop stay attached to the word before
  // them.
  check("punct texts", texts(punct) == Texts{"Sure,", "I", "am."}, "");

  const std::string source = "alpha beta gamma";
  const auto words = K::tokenize(source);
  // Ranges are offsets into the source with an exclusive upper end. For "beta" that is 6..<10, so
  // substr(6, 4) must give the word back.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    const std::string slice = source.substr(w.range.lower, w.range.upper - w.range.lower);
    check("range[" + std::to_string(i) + "]", slice == w.text, "expected " + w.text + ", got " + slice);
  }

  return finish("[karaoke-tokenize]", c);
}

// ---------------------------------------------------------------- karaoke-role

int runKaraokeRoleSelfTest(const std::string&) {
  Counts c;
  const auto check = Recorder::failOnly(c, "", Recorder::Detail::None);
  using K = KaraokeMath;
  using R = K::WordRole;

  const auto words = K::tokenize("the quick brown fox");
  // The checks below index words[0] to words[3], so any other count ends the suite here with one
  // failure.
  if (words.size() != 4) {
    check("tokenize gives four words", false);
    return finish("[karaoke-role]", c);
  }
  const KaraokeWord& brown = words[2];
  const std::optional<TextRange> active = brown.range;
  // The past ends where the active word starts, here at offset 10. "the" ends at 3 and "quick" at
  // 9, so both are past, while "fox" starts at 16 and is still to come.
  const std::optional<std::size_t> past = brown.range.lower;
  check("the past", K::role(words[0], active, past) == R::past);
  check("quick past", K::role(words[1], active, past) == R::past);
  check("brown active", K::role(words[2], active, past) == R::active);
  check("fox future", K::role(words[3], active, past) == R::future);

  // With neither an active range nor a past end nothing has been spoken yet, so even the first
  // word counts as future.
  for (const auto& w : words) check("nil/nil future", K::role(w, std::nullopt, std::nullopt) == R::future);

  // The range 12..<15 covers only the end of "brown" (10..<15). Overlap is enough to light a word;
  // the ranges need not be equal.
  const TextRange partial{brown.range.lower + 2, brown.range.upper};
  check("partial overlap active", K::role(brown, partial, past) == R::active);

  return finish("[karaoke-role]", c);
}

// ---------------------------------------------------------------- caption-flow

int runCaptionFlowSelfTest(const std::string&) {
  Counts c;
  const auto check = Recorder::failOnly(c, "", Recorder::Detail::Spaced);

  const std::string text = "the quick brown fox jumps";
  CaptionWindow window(app::makeDefaultsStore());
  window.setText(text);
  const auto words = KaraokeMath::tokenize(text);
  // Held by reference, so every check below sees the state left by the latest setText or
  // updateProgress.
  const CaptionPanelModel& model = window.viewModel();
  auto rangeOf = [&](std::size_t i) -> std::optional<TextRange> {
    if (i >= words.size()) return std::nullopt;
    return words[i].range;
  };

  check("model chunkText set", model.chunkText() == text, "");
  check("active nil after setText", !model.activeWordRange(), "");
  check("past at start after setText", model.pastEndIndex() == std::optional<std::size_t>(0), "");

  // Progress 0 lights no word at all. Of the five words, 0.2 still lights the first, 0.5 the third
  // and 0.99 the last.
  window.updateProgress(0.0);
  check("p0 active nil", !model.activeWordRange(), describe(model.activeWordRange()));
  window.updateProgress(0.2);
  check("p0.2 active = the", model.activeWordRange() == rangeOf(0), describe(model.activeWordRange()));
  window.updateProgress(0.5);
  check("p0.5 active = brown", model.activeWordRange() == rangeOf(2), describe(model.activeWordRange()));
  window.updateProgress(0.99);
  check("p0.99 active = jumps", model.activeWordRange() == rangeOf(4), describe(model.activeWordRange()));
  const auto last = rangeOf(4);
  // The past ends at the start of the lit word, offset 20 for "jumps", so that word itself is not
  // yet past.
  check("past tracks active.lower", last && model.pastEndIndex() == std::optional<std::size_t>(last->lower), "");

  window.setText("");
  check("empty chunkText", model.chunkText().empty(), "");
  window.updateProgress(0.5);
  check("empty progress no-op", !model.activeWordRange(), describe(model.activeWordRange()));

  struct Row {
    double activeTop, visible, content, expected;
    const char* name;
  };
  const Row rows[] = {
      {40, 120, 90, 0, "scroll: fits \u2192 0"},
      {0, 100, 400, 0, "scroll: active at top \u2192 0"},
      {200, 100, 400, 155, "scroll: mid active slides up"},
      {395, 100, 400, 300, "scroll: end clamps to maxOffset"},
      {50, 0, 400, 0, "scroll: zero visible \u2192 0"},
  };
  for (const Row& r : rows) {
    const double got = KaraokeMath::scrollOffset(r.activeTop, r.visible, r.content);
    // Offsets are floating point, so they are compared within a tiny tolerance instead of exactly.
    check(r.name, std::abs(got - r.expected) < 1e-9, "got " + std::to_string(got));
  }

  return finish("[caption-flow]", c);
}

}  // namespace murla::selftest
