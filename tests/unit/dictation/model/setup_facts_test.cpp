// What dictation stands on, as each fact is checked in a session without a
// display or a sound server (the unit tests' scratch home): the words say
// what is missing and what to do, the recogniser and the model follow
// their files, and the sound server's answer about its input arrives later
// and is then kept, and replaced by what a recording found out.
#include "dictation/model/setup_facts.h"

#include "core/user_defaults.h"
#include "keys/key_monitors.h"
#include "platform/dispatch.h"
#include "platform/sound_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace murla::dictation {

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::Mode;

namespace {

namespace fs = std::filesystem;

struct ScopedVariable {
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SetupFacts, TheRecogniserAndTheModelFollowTheirFiles) {
  const fs::path dir = fs::path(std::getenv("TMPDIR")) / "facts";
  fs::create_directories(dir);
  const fs::path program = dir / "whisper-cli";
  const fs::path model = dir / "model.bin";
  {
    ScopedVariable cli("TTS_WHISPER_CLI", program.string());
    ScopedVariable weights("TTS_WHISPER_MODEL", model.string());
    const SetupFact none = SetupFacts::recognizer();
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.text,
              "whisper-cli is not installed: build it from whisper.cpp and put it in ~/.local/bin (the README's "
              "\"The recogniser\" says how)");
    EXPECT_EQ(SetupFacts::model(), (SetupFact{false, "Not downloaded yet"}));
    std::ofstream(program) << "#!/bin/sh\n";
    std::ofstream(model) << "weights";
    EXPECT_EQ(SetupFacts::recognizer(), (SetupFact{true, "whisper-cli found: " + program.string()}));
    EXPECT_EQ(SetupFacts::model(), (SetupFact{true, "Downloaded"}));
  }
  fs::remove_all(dir);
}

// The setup list judges the dictation key the store holds now, and a model
// not on disk says how big its download is.
TEST(SetupFacts, TheSetupListJudgesTheStoredKeyAndSizesTheMissingModel) {
  const fs::path dir = fs::path(std::getenv("TMPDIR")) / "facts-list";
  fs::create_directories(dir);
  ScopedVariable weights("TTS_WHISPER_MODEL", (dir / "model.bin").string());
  UserDefaults defaults{""};
  ports::UserDefaultsStore store{defaults};
  StoredKeySetupFacts facts(store);
  ports::DictationSetup s = facts.setup();
  EXPECT_EQ(s.model, (SetupFact{false, "Not downloaded yet (about 466 MiB)"}));
  EXPECT_EQ(s.modelSize, "about 466 MiB");
  EXPECT_EQ(s.typing, SetupFacts::typing());
  EXPECT_EQ(s.recognizer, SetupFacts::recognizer());
  EXPECT_EQ(s.hearing, SetupFacts::hearing(HotkeyConfig::defaultConfig(), std::nullopt));
  HotkeyConfig::fnKey().save(store);
  std::ofstream(dir / "model.bin") << "weights";
  s = facts.setup();
  EXPECT_EQ(s.hearing, (SetupFact{false, "The fn key cannot be seen on Linux; choose another key"}));
  EXPECT_EQ(s.model, (SetupFact{true, "Downloaded"}));
  fs::remove_all(dir);
}

TEST(SetupFacts, WithoutADisplayNothingIsTypedOrHeardAndFnNeverIs) {
  const SetupFact typing = SetupFacts::typing();
  EXPECT_FALSE(typing.ok);
  EXPECT_EQ(typing.text, "No X server with XTest: log in to an X11 session to have dictated text typed");
  // fn says what to do first, whatever the session.
  const SetupFact fn = SetupFacts::hearing(HotkeyConfig::fnKey(), std::nullopt);
  EXPECT_FALSE(fn.ok);
  EXPECT_EQ(fn.text, "The fn key cannot be seen on Linux; choose another key");
  for (const HotkeyConfig& key : {HotkeyConfig::defaultConfig(), HotkeyConfig{Binding::function(FunctionKey::f13), Mode::hold}}) {
    const SetupFact heard = SetupFacts::hearing(key, std::nullopt);
    EXPECT_FALSE(heard.ok);
    EXPECT_EQ(heard.text, "No X11 display: keys cannot be heard; run Murla in an X11 session");
  }
}

// The sound server is asked itself, off the main queue: until it answers
// the row says it is asking; a server that did not answer is asked again at
// a later question, and one that answers later is then used.
TEST(SetupFacts, TheMicrophoneNeedsASoundServerThenItsAnswer) {
  SetupFacts::setInputProbeForTesting(nullptr);  // what earlier tests asked is forgotten
  std::atomic<int> serverAsked{0};
  std::atomic<bool> serverThere{false};
  platform::SoundServer::_test_setQuestion([&] {
    ++serverAsked;
    platform::SoundServerAnswer answer;
    answer.reachable = serverThere;
    answer.outputs = serverThere ? 1 : 0;
    if (!serverThere) answer.cause = "no sound server is running (Connection refused)";
    return answer;
  });
  const SetupFact none{false, "No sound server: start PulseAudio or PipeWire"};
  // Nothing answered yet: the menu's quick look counts it as there.
  EXPECT_EQ(SetupFacts::microphone(SetupFacts::Ask::ifKnown),
            (SetupFact{true, "The sound server has not been asked yet"}));
  EXPECT_EQ(SetupFacts::microphone(), (SetupFact{false, "Asking the sound server for a microphone\u2026"}));
  EXPECT_TRUE(platform::runMainLoopFor(10, [&] { return SetupFacts::microphone(SetupFacts::Ask::ifKnown) == none; }))
      << SetupFacts::microphone(SetupFacts::Ask::ifKnown).text;
  EXPECT_GE(serverAsked.load(), 1);

  // A server started since: a later question finds it, and its input is asked for.
  serverThere = true;
  std::atomic<int> inputAsked{0};
  std::optional<std::string> answer = std::string("no microphone found");
  SetupFacts::setInputProbeForTesting([&] {
    ++inputAsked;
    return answer;
  });
  platform::SoundServer::ask(platform::Millis(0));
  EXPECT_TRUE(platform::runMainLoopFor(10, [&] { return platform::SoundServer::known()->reachable; }));
  EXPECT_EQ(SetupFacts::microphone(SetupFacts::Ask::ifKnown), (SetupFact{true, "The sound server is running"}));
  EXPECT_EQ(inputAsked.load(), 0) << "not asked unless a window asks";
  EXPECT_EQ(SetupFacts::microphone(), (SetupFact{false, "Asking the sound server for a microphone\u2026"}));
  const SetupFact missing{false, "No microphone found: connect one or choose it in the desktop's sound settings"};
  EXPECT_TRUE(platform::runMainLoopFor(10, [&] { return SetupFacts::microphone(SetupFacts::Ask::ifKnown) == missing; }));
  EXPECT_EQ(inputAsked.load(), 1);
  // A recording that worked is what the list shows next.
  SetupFacts::noteMicrophone(std::nullopt);
  EXPECT_EQ(SetupFacts::microphone(SetupFacts::Ask::ifKnown), (SetupFact{true, "The sound server's default input records"}));
  SetupFacts::noteMicrophone(std::string("the microphone did not start within 3000 ms"));
  EXPECT_EQ(SetupFacts::microphone(SetupFacts::Ask::ifKnown),
            (SetupFact{false, "The microphone did not start within 3000 ms"}));
  SetupFacts::setInputProbeForTesting(nullptr);
  platform::SoundServer::_test_setQuestion(nullptr);
}

// A microphone question that throws is over all the same: the next look
// asks again and shows the answer.
TEST(SetupFacts, AMicrophoneQuestionThatThrowsIsAskedAgain) {
  platform::SoundServer::_test_setQuestion([] { return platform::SoundServerAnswer{true, 1, "test", {}}; });
  ASSERT_TRUE(platform::SoundServer::await(std::chrono::seconds(20)));
  std::atomic<int> asked{0};
  SetupFacts::setInputProbeForTesting([&]() -> std::optional<std::string> {
    if (++asked == 1) throw std::runtime_error("the input list failed");
    return std::nullopt;
  });
  EXPECT_EQ(SetupFacts::microphone(), (SetupFact{false, "Asking the sound server for a microphone\u2026"}));
  const SetupFact records{true, "The sound server's default input records"};
  EXPECT_TRUE(platform::runMainLoopFor(20, [&] { return SetupFacts::microphone() == records; }))
      << SetupFacts::microphone(SetupFacts::Ask::ifKnown).text;
  EXPECT_GE(asked.load(), 2);
  SetupFacts::setInputProbeForTesting(nullptr);
  platform::SoundServer::_test_setQuestion(nullptr);
}

// The real question, in the unit tests' scratch home where no server runs:
// the answer names the missing server and the row says what to do. With
// nowhere to ask, that is known without the server's client library; with
// somewhere to try (an X display, whose root window could name a server),
// the library is asked, and starts no server of its own.
TEST(SetupFacts, WithoutASoundServerTheRowSaysSoAndNoneIsStarted) {
  ScopedVariable runtime("XDG_RUNTIME_DIR", std::string(std::getenv("TMPDIR")));
  ::unsetenv("PULSE_SERVER");
  for (const char* display : {"", ":97"}) {
    SCOPED_TRACE(display);
    ScopedVariable x11("DISPLAY", display);
    platform::SoundServer::_test_setQuestion(nullptr);
    const auto answer = platform::SoundServer::await(std::chrono::seconds(20));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->reachable);
    EXPECT_NE(answer->cause.find("no sound server"), std::string::npos) << answer->cause;
    EXPECT_EQ(SetupFacts::microphone(), (SetupFact{false, "No sound server: start PulseAudio or PipeWire"}));
    EXPECT_FALSE(fs::exists(fs::path(std::getenv("TMPDIR")) / "pulse" / "native"));
    const auto again = platform::SoundServer::await(std::chrono::seconds(20), platform::Millis(0));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->reachable) << "asking must not have started a server";
  }
}

}  // namespace
}  // namespace murla::dictation
