#include "captions/model/caption_window_logic.h"

#include "core/text.h"
#include "platform/dispatch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace murla {

namespace {

double unitClamp(double v) {
  if (std::isnan(v)) return 0;
  return std::min(std::max(v, 0.0), 1.0);
}

// A run of ASCII digits as a signed 64-bit number; nothing for any other
// character or an overflow.
std::optional<std::int64_t> parseDigits(std::string_view run) {
  if (run.empty()) return std::nullopt;
  for (char ch : run) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

}  // namespace

CaptionWindowLogic::CaptionWindowLogic() {
  MURLA_ASSERT_MAIN_THREAD();
  // The model lives inside this object, so its callbacks never outlive it.
  model_.onPrev = [this] {
    if (onRestart) onRestart();
  };
  model_.onPlayPause = [this] {
    if (onPlayPause) onPlayPause();
  };
  model_.onNext = [this] {
    if (onSkip) onSkip();
  };
  model_.onJumpToLive = [this] {
    if (onJumpToLive) onJumpToLive();
  };
  model_.onScrub = [this](double fraction) { scrub(fraction); };
}

CaptionWindowLogic::~CaptionWindowLogic() = default;

std::int64_t CaptionWindowLogic::wordIndexForProgress(double c, std::size_t n) {
  if (n == 0) return -1;
  c = unitClamp(c);
  const auto k = static_cast<std::int64_t>(std::floor(c * static_cast<double>(n + 1))) - 1;
  return std::min<std::int64_t>(k, static_cast<std::int64_t>(n) - 1);
}

std::pair<std::int64_t, std::int64_t> CaptionWindowLogic::parseCounter(std::string_view text) {
  // The counters shown while speaking ("\u25B6", "\u25B6 3/7") are read
  // without the break iterator, which would bring ICU's break rules and
  // locale data into a service that only speaks plain text. No slash, no
  // counter. Digits whose neighbours on both sides are ASCII are clusters of
  // their own, and so is the slash between them: no mark can join them and
  // an ASCII neighbour is no other kind of digit.
  const std::size_t firstSlash = text.find('/');
  if (firstSlash == std::string_view::npos) return {0, 0};
  const auto isDigit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  std::size_t digitsFrom = firstSlash;
  while (digitsFrom > 0 && isDigit(digitsFrom - 1)) --digitsFrom;
  std::size_t digitsTo = firstSlash + 1;
  while (digitsTo < text.size() && isDigit(digitsTo)) ++digitsTo;
  const auto ascii = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
  if ((digitsFrom == 0 || ascii(digitsFrom - 1)) && (digitsTo == text.size() || ascii(digitsTo))) {
    auto left = parseDigits(text.substr(digitsFrom, firstSlash - digitsFrom));
    auto right = parseDigits(text.substr(firstSlash + 1, digitsTo - firstSlash - 1));
    if (!left || !right) return {0, 0};
    return {*left, *right};
  }
  // Characters are grapheme clusters: a digit carrying a combining mark is
  // one numeric character that is not a plain digit, so it spoils its run.
  const auto clusters = text::graphemes(text);
  std::size_t slash = clusters.size();
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const auto& g = clusters[i];
    if (g.end - g.begin == 1 && text[g.begin] == '/') {
      slash = i;
      break;
    }
  }
  if (slash == clusters.size()) return {0, 0};
  std::size_t leftStart = slash;
  while (leftStart > 0 && text::hasNumericType(clusters[leftStart - 1].first)) --leftStart;
  std::size_t rightEnd = slash + 1;
  while (rightEnd < clusters.size() && text::hasNumericType(clusters[rightEnd].first)) ++rightEnd;

  const std::size_t lb = leftStart < slash ? clusters[leftStart].begin : clusters[slash].begin;
  const std::size_t le = clusters[slash].begin;
  const std::size_t rb = clusters[slash].end;
  const std::size_t re = rightEnd > slash + 1 ? clusters[rightEnd - 1].end : rb;
  auto left = parseDigits(text.substr(lb, le - lb));
  auto right = parseDigits(text.substr(rb, re - rb));
  if (!left || !right) return {0, 0};
  return {*left, *right};
}

void CaptionWindowLogic::setText(std::string_view text) { setWords(text, false); }

void CaptionWindowLogic::setMessageText(std::string_view text) { setWords(text, true); }

void CaptionWindowLogic::setWords(std::string_view text, bool isMessage) {
  MURLA_ASSERT_MAIN_THREAD();
  snippet_ = std::string(text);
  words_.clear();
  wordRanges_.clear();
  for (auto& w : KaraokeMath::tokenize(snippet_)) {
    wordRanges_.push_back(w.range);
    words_.push_back(std::move(w.text));
  }
  lastIndex_ = -2;
  if (!userScrubbing_) model_.setProgress(0);
  model_.setChunkText(snippet_, isMessage);
  model_.setHighlight(std::nullopt, std::size_t{0});
}

void CaptionWindowLogic::updateProgress(double p) {
  MURLA_ASSERT_MAIN_THREAD();
  const double c = unitClamp(p);
  if (!userScrubbing_) model_.setProgress(c);
  if (words_.empty()) return;
  const std::int64_t k = wordIndexForProgress(c, words_.size());
  if (k == lastIndex_) return;
  lastIndex_ = k;
  if (k < 0) {
    model_.setHighlight(std::nullopt, std::size_t{0});
  } else {
    const TextRange r = wordRanges_[static_cast<std::size_t>(k)];
    model_.setHighlight(r, r.lower);
  }
}

void CaptionWindowLogic::setCounter(std::string_view text) {
  MURLA_ASSERT_MAIN_THREAD();
  auto [index, total] = parseCounter(text);
  model_.setCounter(index, total);
}

void CaptionWindowLogic::setPaused(bool paused) {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setPlaying(!paused, paused);
}

void CaptionWindowLogic::setIdle() {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setProgress(0);
  model_.setCounter(0, 0);
  model_.setSpectrum({}, {});
  model_.setStatus(NarrationStatus::idle());
}

void CaptionWindowLogic::updateSpectrum(std::vector<float> levels, std::vector<float> peaks) {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setSpectrum(std::move(levels), std::move(peaks));
}

void CaptionWindowLogic::setSpeed(double speed) {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setSpeed(speed);
}

void CaptionWindowLogic::setLiveIndicator(LiveIndicator indicator) {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setLiveIndicator(indicator);
}

void CaptionWindowLogic::setNewLiveCount(std::int64_t count) {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setNewLiveCount(std::max<std::int64_t>(count, 0));
}

void CaptionWindowLogic::setStatus(NarrationStatus status) {
  MURLA_ASSERT_MAIN_THREAD();
  model_.setStatus(status);
}

void CaptionWindowLogic::scrubFinished() {
  MURLA_ASSERT_MAIN_THREAD();
  userScrubbing_ = false;
}

void CaptionWindowLogic::scrub(double fraction) {
  userScrubbing_ = true;
  model_.setProgress(unitClamp(fraction));
  if (onSeek) onSeek(fraction);
  // A newer move supersedes the pending end; only the last one's fires.
  const std::uint64_t generation = ++scrubGeneration_;
  std::weak_ptr<bool> alive = alive_;
  platform::postMainAfter(std::chrono::milliseconds(kScrubEndDelayMs), [this, alive, generation] {
    if (alive.lock() && generation == scrubGeneration_) scrubFinished();
  });
}

}  // namespace murla
