// A long file starts from its head while the rest is decoded in the
// background: what plays first, the whole that follows, and a file that ends
// early after its head.
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "tests/unit/playback/audio_queue_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla {
namespace {

namespace fx = selftest::playback_fixtures;
using platform::AudioOutput;
using queue_test::cutFloatWav;
using queue_test::DecodingHeld;
using queue_test::ManualClock;
using queue_test::tempPath;

constexpr int kRate = 24000;

// A float WAV whose every frame differs from its neighbours (a sweep), so a
// frame out of place shows.
std::string sweepWav(const std::string& name, double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  for (size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    samples[n] = static_cast<float>(0.5 * std::sin(2 * M_PI * (200 + 50 * t) * t));
  }
  const std::string path = tempPath(name);
  EXPECT_TRUE(fx::writeFloatWav(path, samples, kRate));
  return path;
}

std::vector<float> firstFrames(const platform::DecodedAudio& audio, std::int64_t frames) {
  return {audio.samples.begin(), audio.samples.begin() + frames * audio.channels};
}

class AudioOutputDecodingTest : public ::testing::Test {
 protected:
  void SetUp() override { AudioOutput::_test_setBackend(AudioOutput::Backend::silent); }

  // Records the decoded callback of `output` into `order`.
  void watch(AudioOutput& output) {
    output.setOnDecoded([this](const std::string& error) { order.push_back("decoded: " + error); });
    output.setOnFinished([this](bool ok) { order.push_back(ok ? "finished" : "failed"); });
  }
  bool runUntil(std::size_t events) {
    return platform::runMainLoopFor(60, [&] { return order.size() >= events; });
  }
  // Opens a sweep of `seconds` with decoding held past its head, watched;
  // `reference` gets a whole decode of it made first.
  std::unique_ptr<AudioOutput> openHeld(const std::string& name, double seconds) {
    path = sweepWav(name, seconds);
    reference = AudioOutput::decode(path);
    held.emplace();
    auto output = AudioOutput::open(path);
    if (output) watch(*output);
    return output;
  }

  std::vector<std::string> order;
  std::string path;
  std::shared_ptr<const platform::DecodedAudio> reference;
  std::optional<DecodingHeld> held;
};

// Up to twice the head's length a file is decoded whole before open()
// returns; beyond that only its head is. Either way the decoded callback
// comes later, from the main queue, never inside open().
TEST_F(AudioOutputDecodingTest, ALongFileOpensWithItsHeadAShortOneWhole) {
  struct Case {
    double seconds;
    bool wholeAtOnce;
  };
  const double head = AudioOutput::kHeadSeconds;
  for (const Case c : {Case{1.0, true}, Case{2 * head, true}, Case{2 * head + 0.5, false}}) {
    SCOPED_TRACE(c.seconds);
    order.clear();
    const std::string path = sweepWav("head-or-whole.wav", c.seconds);
    const auto output = AudioOutput::open(path);
    ASSERT_TRUE(output);
    watch(*output);
    EXPECT_DOUBLE_EQ(output->duration(), c.seconds);
    const auto first = output->source()->view();
    EXPECT_EQ(first.whole, c.wholeAtOnce);
    EXPECT_EQ(first.samples->frames,
              static_cast<std::int64_t>((c.wholeAtOnce ? c.seconds : head) * kRate));
    EXPECT_EQ(output->decoded() != nullptr, c.wholeAtOnce);
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(runUntil(1));
    EXPECT_EQ(order, std::vector<std::string>{"decoded: "});
    ASSERT_TRUE(output->decoded());
    EXPECT_EQ(output->decoded()->frames, static_cast<std::int64_t>(c.seconds * kRate));
  }
}

// The head plays, and the position moves and is set anywhere in the file,
// before the rest is decoded; the rest then arrives sample for sample as a
// whole decode of the file gives it.
TEST_F(AudioOutputDecodingTest, TheHeadPlaysBeforeTheRestIsDecodedAndTheWholeIsRight) {
  ManualClock clock;
  const auto output = openHeld("head-first.wav", 10);
  ASSERT_TRUE(output && reference);
  EXPECT_DOUBLE_EQ(output->duration(), 10.0);  // the header's length
  EXPECT_FALSE(output->decoded());
  const auto head = output->source()->view();
  ASSERT_FALSE(head.whole);
  const auto headFrames = static_cast<std::int64_t>(AudioOutput::kHeadSeconds * kRate);
  ASSERT_EQ(head.samples->frames, headFrames);
  EXPECT_EQ(head.samples->samples, firstFrames(*reference, headFrames));

  ASSERT_TRUE(output->play());
  order.push_back("playing");
  clock.advance(1.5);
  EXPECT_DOUBLE_EQ(output->currentTime(), 1.5);
  output->setCurrentTime(7.25);  // beyond the head
  output->pause();
  EXPECT_DOUBLE_EQ(output->currentTime(), 7.25);
  platform::runMainLoopFor(0.2);
  EXPECT_EQ(order, std::vector<std::string>{"playing"});  // nothing more while the rest is held
  EXPECT_FALSE(output->decoded());

  held.reset();
  ASSERT_TRUE(runUntil(2));
  EXPECT_EQ(order, (std::vector<std::string>{"playing", "decoded: "}));
  const auto whole = output->decoded();
  ASSERT_TRUE(whole);
  EXPECT_EQ(output->source()->view().samples, whole);
  EXPECT_EQ(whole->frames, reference->frames);
  EXPECT_EQ(whole->samples, reference->samples);
  EXPECT_DOUBLE_EQ(output->duration(), 10.0);
  EXPECT_DOUBLE_EQ(output->currentTime(), 7.25);
}

// A file cut short after its head was read: what was decoded is kept, the
// duration shrinks to it and the reason names the file. An output playing
// past the new end finishes then (instead of at the header's end, minutes
// away); a paused one stands at the new end.
TEST_F(AudioOutputDecodingTest, AFileThatEndsAfterItsHeadIsReportedAndPlaysWhatItHas) {
  ManualClock clock;
  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "paused");
    order.clear();
    const auto output = openHeld("cut-short.wav", 90);
    ASSERT_TRUE(output && reference);
    ASSERT_TRUE(output->play());
    output->setCurrentTime(5.0);
    if (!playing) output->pause();
    ASSERT_NO_FATAL_FAILURE(cutFloatWav(path, 3 * kRate, reference->frames));
    held.reset();

    const std::string why = path + ": the file ended after 72000 of 2160000 frames";
    ASSERT_TRUE(runUntil(playing ? 2 : 1));
    platform::runMainLoopFor(0.1);
    const std::vector<std::string> expected =
        playing ? std::vector<std::string>{"decoded: " + why, "finished"} : std::vector<std::string>{"decoded: " + why};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(output->source()->error(), why);
    const auto whole = output->decoded();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frames, 3 * kRate);
    EXPECT_EQ(whole->samples, firstFrames(*reference, 3 * kRate));
    EXPECT_DOUBLE_EQ(output->duration(), 3.0);
    EXPECT_DOUBLE_EQ(output->currentTime(), playing ? 0.0 : 3.0);  // a finished output rewinds
    EXPECT_FALSE(output->isPlaying());
  }
}

// An output closed while its rest waits to be decoded never calls back, and
// the decoding goes on for the outputs after it.
TEST_F(AudioOutputDecodingTest, AnOutputClosedBeforeItsRestIsDecodedHearsNothing) {
  auto closed = openHeld("closed-early.wav", 6);
  ASSERT_TRUE(closed);
  bool heard = false;
  closed->setOnDecoded([&](const std::string&) { heard = true; });
  ASSERT_TRUE(closed->play());
  platform::runMainLoopFor(0.1);  // its rest is handed to the decoding thread, which waits
  closed.reset();
  held.reset();

  const auto next = AudioOutput::open(path);
  ASSERT_TRUE(next);
  watch(*next);
  ASSERT_TRUE(runUntil(1));  // decoded after the closed one's turn
  EXPECT_EQ(order, std::vector<std::string>{"decoded: "});
  platform::runMainLoopFor(0.1);
  EXPECT_FALSE(heard);
}

}  // namespace
}  // namespace murla
