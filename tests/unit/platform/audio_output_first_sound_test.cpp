// The first sound of the process: the sound server's module (its client
// libraries, tens of milliseconds to load) is loaded off the main queue as
// soon as the server answers with an output, as the service asks when its
// first narration is made, so that neither hearing the answer nor opening
// the first output loads it on the main thread, nor makes its audio thread
// there. The server's answers come
// from a question of the test's own; the suite runs in a process of its own,
// where nothing has loaded the module yet.
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/module_loader.h"
#include "platform/sound_server.h"
#include "tests/unit/playback/audio_queue_test_support.h"
#include "tests/unit/thread_making.h"

#include <gtest/gtest.h>

#include <link.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace murla {
namespace {

using platform::AudioOutput;
using platform::SoundServer;
using platform::SoundServerAnswer;

constexpr std::string_view kSinkModule = "libmurla-audio-sink.so";

bool sinkModuleMapped() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
               return name.ends_with(kSinkModule) ? 1 : 0;
             },
             nullptr) != 0;
}

struct Load {
  std::string file;
  bool onMain = false;
};

TEST(AudioOutputFirstSound, TheServersModuleIsLoadedOffTheMainQueueBeforeTheFirstOutput) {
  if (sinkModuleMapped()) GTEST_SKIP() << "an earlier test of this process loaded the module already";
  // The watches outlive the test (a backend watch lasts as long as the
  // process): what they fill does too.
  static std::mutex mutex;
  static std::vector<Load> loads;
  static std::vector<AudioOutput::Backend> told;
  platform::_test_watchModuleLoads([](std::string_view file) {
    std::lock_guard lock(mutex);
    loads.push_back({std::string(file), platform::isMainThread()});
  });
  SoundServer::_test_setQuestion([] {
    SoundServerAnswer answer;
    answer.reachable = true;
    answer.outputs = 1;
    answer.server = "unix:/test/pulse/native";
    return answer;
  });
  auto sinkLoads = [] {
    std::lock_guard lock(mutex);
    std::vector<Load> out;
    for (const Load& load : loads)
      if (load.file == kSinkModule) out.push_back(load);
    return out;
  };

  // As the service does when its first narration is made.
  AudioOutput::loadModulesSoon();
  SoundServer::ask(platform::Millis(0));
  AudioOutput::watchBackend([](AudioOutput::Backend backend, const std::string&) { told.push_back(backend); });
  ASSERT_TRUE(platform::runMainLoopFor(30, [&] { return !told.empty(); }));
  EXPECT_EQ(told, std::vector<AudioOutput::Backend>{AudioOutput::Backend::sink});
  const auto beforeOutput = sinkLoads();
  ASSERT_EQ(beforeOutput.size(), 1u) << "the module is there before the first output needs it";
  EXPECT_FALSE(beforeOutput[0].onMain) << "the module was loaded on the main thread";

  // The first sound goes to the server's side (which finds no server here)
  // and loads nothing more; its audio thread was made with the module, so
  // the main thread makes none.
  const std::string tone = queue_test::tone("first-sound.wav", 0.3);
  const int madeBefore = test_support::threadsMadeHere();
  auto first = AudioOutput::open(tone);
  ASSERT_TRUE(first);
  EXPECT_EQ(AudioOutput::backend(), AudioOutput::Backend::sink);
  first->play();
  EXPECT_EQ(test_support::threadsMadeHere() - madeBefore, 0) << "the first sound made a thread on the main thread";
  platform::runMainLoopFor(0.1);
  first.reset();
  const auto after = sinkLoads();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].onMain);

  platform::_test_watchModuleLoads(nullptr);
  SoundServer::_test_setQuestion(nullptr);
}

}  // namespace
}  // namespace murla
