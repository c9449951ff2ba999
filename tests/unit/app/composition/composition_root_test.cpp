// The parts the composition root makes (composition_root.cpp) as the
// program's windows: the settings panes read the integrations' texts, and
// "Check for Updates…" says where updates come from; the queues of what the
// whole process shares, handed out by the root; and the one defaults store.
#include "app/composition/composition_root.h"
#include "app/coordinator/coordinator_engines.h"
#include "app/coordinator/state_file.h"
#include "core/json.h"
#include "core/service_state.h"
#include "dictation/dictation_windows.h"
#include "dictation/x11_paste_backend.h"
#include "playback/now_playing_snapshot.h"
#include "speech/kokoro_worker_engine.h"
#include "core/user_defaults.h"
#include "dictation/model/setup_facts.h"
#include "platform/atspi_caret.h"
#include "platform/audio_output.h"
#include "platform/dispatch.h"
#include "platform/sound_server.h"
#include "ports/defaults_store.h"
#include "ports/dictation_control.h"
#include "ports/settings.h"
#include "tests/unit/app/coordinator/coordinator_harness.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace murla::app {
namespace {

namespace fs = std::filesystem;

using namespace coordinator_harness;

// The Agents pane shows the plugin's real install text, and the Devices pane
// the phones of the bridge daemon's list.
TEST(CoordinatorWindows, TheSettingsPanesReadTheIntegrationsTexts) {
  fs::create_directories(home() + "/.claude/tts");
  writeFile(home() + "/.claude/tts/bridge-tokens.json",
            R"({"tokens":[{"label":"Ana's iPhone","createdAt":1765000000000,"token":"ab12cd34ef56"}]})");
  CoordinatorParts parts = composeCoordinatorParts(testQueues());
  parts.spawnDisabled = [] { return true; };
  parts.windows->showSettings(ports::SettingsPane::agents);
  QWidget* settings = topLevelNamed("SettingsWindow");
  ASSERT_NE(settings, nullptr);
  QWidget* card = settings->findChild<QWidget*>("terminalSkill");
  ASSERT_NE(card, nullptr);
  const QString install = card->findChild<QLabel*>("command")->text();
  EXPECT_TRUE(install.startsWith("claude plugin")) << install.toStdString();
  EXPECT_EQ(install.count('\n'), 1);
  parts.windows->showSettings(ports::SettingsPane::devices);
  EXPECT_NE(settings->findChild<QWidget*>("device-ab12cd34"), nullptr);
  settings->close();
  fs::remove(home() + "/.claude/tts/bridge-tokens.json");
}

// A setting changed in a window while another program holds the state
// lock: the windows set keys through the coordinator's one writer, so the
// model has the change at once, the click never waits for the lock, and the
// file has it once the lock is free, the other program's key kept.
TEST(CoordinatorWindows, ASettingChangedWhileTheLockIsHeldGoesThroughTheOneWriter) {
  writeFile(ServiceState::path(), R"({"captions": false, "peer": "kept"})");
  CoordinatorParts parts = composeCoordinatorParts(testQueues());
  parts.spawnDisabled = [] { return true; };
  parts.windows->showSettings(ports::SettingsPane::captions);
  QWidget* settings = topLevelNamed("SettingsWindow");
  ASSERT_NE(settings, nullptr);
  auto* show = settings->findChild<QCheckBox*>("captionsOn");
  ASSERT_NE(show, nullptr);
  ASSERT_FALSE(show->isChecked());
  const std::string before = readFile(ServiceState::path());
  const auto logBefore = logText().size();
  {
    PeerHoldsTheLock peer;
    show->click();
    EXPECT_TRUE(parts.stateFile->state().captions) << "the model has the change at once";
    EXPECT_EQ(parts.stateFile->pendingCount(), 1u);
    EXPECT_EQ(readFile(ServiceState::path()), before) << "written under a lock another program holds";
  }
  ASSERT_TRUE(parts.stateFile->flush());
  EXPECT_EQ(json::getBool(stateObject(), "captions"), true);
  EXPECT_EQ(json::getString(stateObject(), "peer"), "kept");
  const std::string added = logText().substr(logBefore);
  EXPECT_EQ(added.find("state lock wait on the main thread"), std::string::npos) << added;
  settings->close();
}

// Nothing in the program looks for updates: the menu's "Check for Updates…"
// says, in a note, where they come from. The setup row of the dictation
// menu opens the settings' list of what dictation lacks.
TEST(CoordinatorWindows, CheckForUpdatesSaysWhereUpdatesComeFrom) {
  CoordinatorParts parts = composeCoordinatorParts(testQueues());
  parts.windows->checkForUpdates();
  QMessageBox* note = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) note = box;
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->windowTitle(), "Check for Updates");
  EXPECT_NE(note->text().indexOf("package manager"), -1) << note->text().toStdString();
  EXPECT_NE(note->text().indexOf("git pull"), -1) << note->text().toStdString();
  note->close();
}

// The sound server and the microphone are asked on the queues the root
// hands out; before one is handed in, asking is refused rather than done on
// a queue the module would make itself.
TEST(CompositionRoot, TheSharedFactsAreAskedOnTheQueuesTheRootHandsOut) {
  using platform::SoundServer;
  using dictation::SetupFacts;
  const ProcessQueues queues;
  std::atomic<bool> serverAskedOnItsQueue = false, microphoneAskedOnItsQueue = false;
  SoundServer::_test_setQuestion([&] {
    serverAskedOnItsQueue = queues.soundServer->isCurrent();
    return platform::SoundServerAnswer{true, 1, "test", ""};
  });
  SetupFacts::setInputProbeForTesting([&]() -> std::optional<std::string> {
    microphoneAskedOnItsQueue = queues.microphoneFacts->isCurrent();
    return std::nullopt;
  });

  SoundServer::useQueue(nullptr);
  SetupFacts::useQueue(nullptr);
  EXPECT_THROW(SoundServer::ask(platform::Millis(0)), std::logic_error);
  EXPECT_THROW((void)SetupFacts::microphone(), std::logic_error);

  handOutProcessQueues(queues);
  ASSERT_TRUE(SoundServer::await(platform::Millis(30000), platform::Millis(0)).has_value());
  EXPECT_TRUE(serverAskedOnItsQueue);
  EXPECT_TRUE(platform::runMainLoopFor(30, [] { return SetupFacts::microphone().ok; }))
      << SetupFacts::microphone().text;
  EXPECT_TRUE(microphoneAskedOnItsQueue);

  SoundServer::_test_setQuestion(nullptr);
  SetupFacts::setInputProbeForTesting(nullptr);
}

// The caret follower starts on the queue the root hands out: asked before
// one was handed in, it is refused rather than started on a queue of its
// own making; handed one, it answers (nothing, with no accessibility bus
// here) on the main queue.
TEST(CompositionRoot, TheCaretIsAskedOnlyOnceTheRootHandedItsStartQueue) {
  using platform::AtspiCaret;
  const ProcessQueues queues;
  AtspiCaret::useStartQueue(nullptr);
  int answers = 0;
  const auto count = [&answers](std::optional<platform::ScreenRect>) { ++answers; };
  EXPECT_THROW(AtspiCaret::shared().query(std::chrono::milliseconds(10), count), std::logic_error);

  handOutProcessQueues(queues);
  EXPECT_NO_THROW(AtspiCaret::shared().query(std::chrono::milliseconds(10), count));
  EXPECT_TRUE(platform::runMainLoopFor(30, [&] { return answers == 1; }));
  EXPECT_EQ(answers, 1) << "the refused query answered";
}

// The rest of a file past its head is decoded on the queue the root hands
// out: a task queued there behind the decoding finds the file whole.
TEST(CompositionRoot, TheRestOfAFileIsDecodedOnTheQueueTheRootHandsOut) {
  using platform::AudioOutput;
  const ProcessQueues queues;
  handOutProcessQueues(queues);
  AudioOutput::_test_setBackend(AudioOutput::Backend::silent);
  const std::string wav = wavFile("decoded-on-the-roots-queue.wav", 10 * 48000);
  AudioOutput::_test_holdDecoding(true);
  std::string error;
  const std::shared_ptr<AudioOutput> output = AudioOutput::open(wav, &error);
  if (!output) AudioOutput::_test_holdDecoding(false);
  ASSERT_TRUE(output) << error;
  EXPECT_FALSE(output->decoded()) << "ten seconds are more than the head";
  // The decoding is queued from the main queue: the probe is queued after it.
  // It holds what it reads, should the wait below give up before it runs.
  auto wholeBehindIt = std::make_shared<std::atomic<int>>(-1);
  platform::postMain([wholeBehindIt, output, decode = queues.audioDecode] {
    decode->async([wholeBehindIt, output] { *wholeBehindIt = output->source()->view().whole ? 1 : 0; });
    AudioOutput::_test_holdDecoding(false);
  });
  const bool probed = platform::runMainLoopFor(60, [&] { return *wholeBehindIt >= 0; });
  AudioOutput::_test_holdDecoding(false);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*wholeBehindIt, 1) << "the file was decoded on another queue";
}

// Only the worker's two queues, the rest left unset.
CoordinatorQueues workerQueues(std::shared_ptr<platform::SerialQueue> start,
                               std::shared_ptr<platform::SerialQueue> stop) {
  CoordinatorQueues queues;
  queues.workerStart = std::move(start);
  queues.workerStop = std::move(stop);
  return queues;
}

// A part that works on a queue the root hands it is refused, with the queue
// named, when it is made without one: it would otherwise fail only at its
// first use, far from the fault.
TEST(CompositionRoot, APartMadeWithoutItsQueueIsRefusedAtOnce) {
  const auto queue = std::make_shared<platform::SerialQueue>("murla.test.guards");
  const struct {
    const char* part;
    std::function<void()> make;
  } cases[] = {
      {"worker's start and stop", [&] { CoordinatorEngines::create(nullptr, nullptr, {}, nullptr, workerQueues(nullptr, queue)); }},
      {"worker's start and stop", [&] { CoordinatorEngines::create(nullptr, nullptr, {}, nullptr, workerQueues(queue, nullptr)); }},
      {"now-playing writer", [] { NowPlayingSnapshotWriter(nullptr, "/nonexistent/np.json"); }},
      {"reaper", [] { speech::KokoroWorkerEngine(nullptr); }},
      {"snapshot", [] { dictation::X11PasteBackend::create(nullptr); }},
      {"download and microphone-test", [&] {
         dictation::DictationWindows::Parts parts;
         parts.micTests = queue;
         parts.defaults = makeDefaultsStore();
         dictation::DictationWindows windows(std::move(parts));
       }},
      {"download and microphone-test", [&] {
         dictation::DictationWindows::Parts parts;
         parts.modelDownloads = queue;
         parts.defaults = makeDefaultsStore();
         dictation::DictationWindows windows(std::move(parts));
       }},
  };
  for (const auto& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.part << ": made without its queue";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << e.what();
    }
  }
}

// Every defaults store the root makes is the standard file, one in memory:
// a change made on the main queue (written only a moment later) is read at
// once through another, and the parts of the program read what was written
// through the store the coordinator holds.
TEST(CompositionRoot, EveryDefaultsStoreIsTheOneStandardFile) {
  const std::shared_ptr<ports::DefaultsStore> one = makeDefaultsStore();
  const std::shared_ptr<ports::DefaultsStore> other = makeDefaultsStore();
  one->setString("composition.test.key", "v");
  EXPECT_EQ(other->string("composition.test.key"), "v");
  ASSERT_TRUE(other->flush().ok());
  const auto path = UserDefaults::standardPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(UserDefaults(*path).string("composition.test.key"), "v");
  one->remove("composition.test.key");
  EXPECT_TRUE(one->flush().ok());

  CoordinatorParts parts = composeCoordinatorParts(testQueues());
  ASSERT_TRUE(parts.defaults);
  ASSERT_TRUE(parts.dictation);
  for (auto place = ports::kOverlayPlaces.rbegin(); place != ports::kOverlayPlaces.rend(); ++place) {
    parts.defaults->setString(ports::kOverlayPositionKey, place->raw);
    EXPECT_EQ(parts.dictation->status().overlayPosition, place->raw);
  }
  parts.defaults->remove(ports::kOverlayPositionKey);
  EXPECT_TRUE(parts.defaults->flush().ok());
}

}  // namespace
}  // namespace murla::app
