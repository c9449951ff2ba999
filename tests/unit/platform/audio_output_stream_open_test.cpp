// The sound server's outputs open their stream while the main queue goes
// on: play() returns at once and the output hears on the main queue how the
// open went (then, on failure, that it ended). Whatever the caller does
// meanwhile (stop, destroy, play again, pause, seek) is taken in order and
// nothing is heard of an output that was stopped or destroyed. The audio
// thread's opens are held while the test acts, so each case runs before the
// open, never by luck.
//
// AudioOutputStreamOpen runs with the unit tests, where no sound server runs:
// every open fails. SinkStreamOpen needs a server (registered with a private
// PulseAudio, tests/audio/sink-gtest.sh) and counts the server's streams.
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "tests/unit/playback/audio_queue_test_support.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

namespace murla {
namespace {

using platform::AudioOutput;

// What an output told, in order: "started", "not started", "finished",
// "finished unsuccessfully".
struct Told {
  std::vector<std::string> events;
  void watch(AudioOutput& output) {
    output.setOnStarted([this](bool ok) { events.push_back(ok ? "started" : "not started"); });
    output.setOnFinished([this](bool ok) { events.push_back(ok ? "finished" : "finished unsuccessfully"); });
  }
};

class HeldOpens : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioOutput::_test_setBackend(AudioOutput::Backend::sink);
    AudioOutput::_test_holdStreamOpens(true);
  }
  // Released even when a check failed, so no later test waits on it.
  void TearDown() override { AudioOutput::_test_holdStreamOpens(false); }

  static std::unique_ptr<AudioOutput> open(const std::string& name, double seconds = 0.3) {
    std::string error;
    auto output = AudioOutput::open(queue_test::tone(name, seconds), &error);
    EXPECT_TRUE(output) << error;
    return output;
  }
};

// ---------------------------------------------------------------- no server

using AudioOutputStreamOpen = HeldOpens;

TEST_F(AudioOutputStreamOpen, PlayReturnsBeforeTheOpenAndAFailedOpenIsToldThenEndsTheOutput) {
  auto output = open("open-fails.wav");
  ASSERT_TRUE(output);
  Told told;
  told.watch(*output);
  ASSERT_TRUE(output->play()) << "play() waited for the open: " << output->playError();
  EXPECT_TRUE(output->isPlaying());
  platform::runMainLoopFor(0.1);
  EXPECT_TRUE(told.events.empty()) << "told before the open was let through";

  AudioOutput::_test_holdStreamOpens(false);
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return told.events.size() >= 2; }));
  EXPECT_EQ(told.events, (std::vector<std::string>{"not started", "finished unsuccessfully"}));
  EXPECT_FALSE(output->isPlaying());
  EXPECT_NE(output->playError().find("sound server"), std::string::npos) << output->playError();
}

// What the caller does while the open is held, and what it must then hear.
struct Order {
  const char* name;
  void (*act)(std::unique_ptr<AudioOutput>& output);
  std::vector<std::string> expected;
};

// The caller's moves while the open is held: a stop or a destroy hears
// nothing; any move that leaves the output playing hears `playing`.
std::vector<Order> callerOrders(const std::vector<std::string>& playing) {
  return {
      {"stopped", [](auto& o) { o->stop(); }, {}},
      {"destroyed", [](auto& o) { o.reset(); }, {}},
      {"played twice", [](auto& o) { o->play(); }, playing},
      {"paused and played again", [](auto& o) {
         o->pause();
         o->play();
       }, playing},
      {"stopped and played again", [](auto& o) {
         o->stop();
         o->play();
       }, playing},
      {"moved", [](auto& o) { o->setCurrentTime(0.1); }, playing},
  };
}

TEST_F(AudioOutputStreamOpen, WhatTheCallerDoesBeforeTheOpenSettlesIsTakenInOrder) {
  const std::vector<Order> orders = callerOrders({"not started", "finished unsuccessfully"});
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    AudioOutput::_test_holdStreamOpens(true);
    auto output = open(std::string("open-order-") + std::to_string(&order - orders.data()) + ".wav");
    ASSERT_TRUE(output);
    Told told;
    told.watch(*output);
    ASSERT_TRUE(output->play());
    EXPECT_TRUE(output->isPlaying()) << "play() waited for the open";
    order.act(output);
    AudioOutput::_test_holdStreamOpens(false);
    // A later output's answer comes after everything the audio thread had
    // for this one: whatever this one was to hear is there by then.
    auto marker = open("open-order-marker.wav");
    ASSERT_TRUE(marker);
    Told markerTold;
    markerTold.watch(*marker);
    ASSERT_TRUE(marker->play());
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return markerTold.events.size() >= 2; }));
    platform::runMainLoopFor(0.05);
    EXPECT_EQ(told.events, order.expected);
  }
}

// ---------------------------------------------------------------- a real server

// The sound server's playback streams now.
int serverStreams() {
  QProcess p;
  p.start("pactl", QStringList{"list", "short", "sink-inputs"});
  if (!p.waitForFinished(30000) || p.exitCode() != 0) {
    ADD_FAILURE() << "pactl failed: " << p.readAllStandardError().toStdString();
    return -1;
  }
  const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  return out.isEmpty() ? 0 : static_cast<int>(out.split('\n').size());
}

using SinkStreamOpen = HeldOpens;

TEST_F(SinkStreamOpen, PlayReturnsBeforeTheStreamIsOpenAndThePlayerHearsOfItOnTheMainQueue) {
  ASSERT_EQ(serverStreams(), 0);
  auto output = open("sink-open.wav", 0.4);
  ASSERT_TRUE(output);
  Told told;
  told.watch(*output);
  ASSERT_TRUE(output->play());
  EXPECT_EQ(serverStreams(), 0) << "play() returned after the stream was open";
  EXPECT_TRUE(told.events.empty());

  AudioOutput::_test_holdStreamOpens(false);
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return !told.events.empty(); }));
  EXPECT_EQ(told.events, std::vector<std::string>{"started"});
  EXPECT_EQ(serverStreams(), 1);
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return told.events.size() >= 2; }));
  EXPECT_EQ(told.events, (std::vector<std::string>{"started", "finished"}));
  EXPECT_GT(output->currentTime(), 0.3);
  output.reset();
  EXPECT_TRUE(platform::runMainLoopFor(30, [&] { return serverStreams() == 0; }));
}

TEST_F(SinkStreamOpen, WhatTheCallerDoesBeforeTheStreamOpensLeavesNoStrayStreamNorCallback) {
  const std::vector<Order> orders = callerOrders({"started", "finished"});
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return serverStreams() == 0; }));
    AudioOutput::_test_holdStreamOpens(true);
    auto output = open(std::string("sink-order-") + std::to_string(&order - orders.data()) + ".wav");
    ASSERT_TRUE(output);
    Told told;
    told.watch(*output);
    ASSERT_TRUE(output->play());
    EXPECT_TRUE(output->isPlaying()) << "play() waited for the open";
    order.act(output);
    EXPECT_EQ(serverStreams(), 0);
    AudioOutput::_test_holdStreamOpens(false);
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] {
      return told.events.size() >= order.expected.size() && (order.expected.empty() || told.events.back() == "finished");
    }));
    // The audio thread answers in order: once a later output has started,
    // whatever it had of this one is done.
    auto marker = open("sink-order-marker.wav", 0.1);
    ASSERT_TRUE(marker);
    Told markerTold;
    markerTold.watch(*marker);
    ASSERT_TRUE(marker->play());
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return !markerTold.events.empty(); }));
    EXPECT_EQ(told.events, order.expected);
    // Stopped or destroyed before its open: its stream is gone; otherwise
    // the marker follows on in it.
    EXPECT_EQ(serverStreams(), 1);
    ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return markerTold.events.size() >= 2; }));
    marker.reset();
    output.reset();
    // Idle streams retire after a second and a half.
    EXPECT_TRUE(platform::runMainLoopFor(30, [&] { return serverStreams() == 0; }));
  }
}

}  // namespace
}  // namespace murla
