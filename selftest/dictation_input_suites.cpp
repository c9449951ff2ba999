// Switch entry points for dictation's input: the fn-key probe, the suite of
// what each key binding needs, the microphone probe, the speech-to-text
// probes and the model download's cancel suite.
#include "app/composition/composition_root.h"
#include "core/check_recorder.h"
#include "core/files.h"
#include "core/ids.h"
#include "dictation/model/dictation_hotkey_controller.h"
#include "dictation/model/friendly_error.h"
#include "keys/key_monitors.h"
#include "dictation/model/mic_capture.h"
#include "dictation/model/model_download.h"
#include "dictation/model/setup_facts.h"
#include "dictation/model/whisper_recognizer.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/process_exit.h"
#include "selftest/silent_port.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace murla::selftest {

using keys::Binding;
using keys::FunctionKey;
using keys::HotkeyConfig;
using keys::KeyMonitors;
using keys::Mode;
using keys::ModifierKey;

namespace {

using namespace dictation;

// CTest's code for a test that cannot run here.
constexpr int kSkipped = 77;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The recogniser's transcription of `pcm` on its own queue, waited for.
Transcription transcribeAndWait(const std::shared_ptr<WhisperCppRecognizer>& recognizer, std::string pcm) {
  platform::SerialQueue queue("murla.selftest.stt");
  auto done =
      queue.submit([recognizer, pcm = std::move(pcm)] { return recognizer->transcribe(pcm, std::nullopt); });
  return done.get();
}

// An optional "+" or "-" and decimal digits; nothing otherwise.
std::optional<long long> parseDecimal(const std::string& text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return std::nullopt;
  unsigned long long value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    if (value > (1ull << 62)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
  }
  return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// [fn-monitor selftest]: the fn key cannot be seen on Linux, so the probe has
// nothing to listen to and says so as a skip.

int runFnMonitorSelfTest(const std::string&) {
  std::string why;
  auto monitor = keys::FnKeyMonitor::create([] { writeStderrLine("down"); }, [] { writeStderrLine("up"); }, true, &why);
  if (!monitor) {
    writeStderrLine("[fn-monitor selftest] skipped: " + why);
    return kSkipped;
  }
  writeStderrLine("[fn-monitor selftest] listening for 5s; press fn to test");
  platform::runMainLoopFor(5.0);
  monitor->stop();
  return 0;
}

// ---------------------------------------------------------------------------
// [hotkey-permission]: what each binding needs, and the controller's errors
// and the setup row agreeing with what the session hears.

int runHotkeyPermissionSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::ballot(c);
  const Binding fn = Binding::modifier(ModifierKey::fn);
  const Binding f13 = Binding::function(FunctionKey::f13);
  check("usesEventTap fn == true", fn.usesEventTap());
  check("usesEventTap F13 == true", f13.usesEventTap());
  check("usesEventTap chord == false", !Binding::chord(0, 0, "x").usesEventTap());

  // One answer wherever it is asked: the session, its key monitors and the
  // setup row of a function key.
  const bool heard = keys::keysHeardInEveryWindow();
  check("key monitors hear what the session hears", KeyMonitors::system().keysHeardInEveryWindow() == heard);
  check("F13 setup row says what the session hears",
        SetupFacts::hearing(HotkeyConfig{f13, Mode::toggle}, std::nullopt).ok == heard);

  std::optional<std::string> fnError;
  {
    DictationHotkeyController controller(HotkeyConfig{fn, Mode::toggle});
    fnError = controller.lastInitError();
    controller.teardown();
  }
  check("fn: nil init error implies keys heard in every window", fnError.has_value() || heard);
  check("fn: never claims Input Monitoring needed where keys are heard",
        !(fnError && heard) || fnError->find("Input Monitoring") == std::string::npos);

  std::optional<std::string> chordError;
  {
    DictationHotkeyController controller(HotkeyConfig{Binding::chord(45, 0x1800, "\u2303\u2325N"), Mode::toggle});
    chordError = controller.lastInitError();
    controller.teardown();
  }
  check("chord: never claims Input Monitoring",
        !chordError || chordError->find("Input Monitoring") == std::string::npos);

  const FriendlyError friendly = friendlyDictationError("Input Monitoring access needed for the fn key");
  check("friendlyError IM message", friendly.message == "Choose another key");
  check("friendlyError IM hint", friendly.hint == "Tap to open Settings");
  return finish("[hotkey-permission]", c);
}

// ---------------------------------------------------------------------------
// [mic-capture selftest]: 1.5 s from the default microphone.

int runMicCaptureSelfTest(const std::string&) {
  const std::shared_ptr<ports::DefaultsStore> defaults = app::makeDefaultsStore();  // low-latency mode, as set
  MicCapture::Options options;
  options.defaults = defaults.get();
  MicCapture mic(std::move(options));
  if (auto error = mic.start()) {
    writeStderrLine("[mic-capture selftest] start failed: " + error->description());
    return 1;
  }
  // The audio arrives on the input's own thread meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string pcm = mic.stop();
  writeStderrLine("[mic-capture selftest] captured " + std::to_string(pcm.size()) + " bytes (" +
                  std::to_string(pcm.size() / 32) + " ms)");
  return 0;
}

// ---------------------------------------------------------------------------
// The WAV header in front of TTS_PCM_SIZE bytes, as hexadecimal on standard
// output.

int runSttWavHeaderSelfTest(const std::string&) {
  long long size = parseDecimal(envValue("TTS_PCM_SIZE")).value_or(0);
  if (size < 0) {
    writeStderrLine("TTS_PCM_SIZE is negative; a header for 0 bytes follows");
    size = 0;
  }
  const std::optional<std::string> header = WhisperCppRecognizer::wavHeader(static_cast<std::uint64_t>(size));
  if (!header) {
    writeStderrLine("TTS_PCM_SIZE is too large for a WAV header");
    return 2;
  }
  std::string hex;
  for (unsigned char byte : header->substr(0, 44)) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  writeStdoutLine(hex);
  return 0;
}

// ---------------------------------------------------------------------------
// [stt-pcm selftest]: the raw PCM file named by TTS_STT_INPUT_PCM, transcribed.

int runSttTranscribePcmSelfTest(const std::string&) {
  const std::string path = envValue("TTS_STT_INPUT_PCM");
  if (path.empty()) {
    writeStderrLine("[stt-pcm selftest] TTS_STT_INPUT_PCM not set");
    return 2;
  }
  Result<std::string> pcm = files::readAll(path);
  if (!pcm) {
    writeStderrLine("[stt-pcm selftest] read failed: " + pcm.message());
    return 2;
  }
  EngineError error{};
  std::shared_ptr<WhisperCppRecognizer> recognizer = WhisperCppRecognizer::create(&error);
  if (!recognizer) {
    writeStderrLine("[stt-pcm selftest] engine init failed: " + error.description());
    return 1;
  }
  const Transcription t = transcribeAndWait(recognizer, std::move(*pcm));
  if (t.error) {
    writeStderrLine("[stt-pcm selftest] transcribe failed: " + t.error->description());
    return 1;
  }
  writeStdoutLine(t.text);
  return 0;
}

// ---------------------------------------------------------------------------
// [stt selftest]: one second of silence through the recogniser.

int runSttSelfTest(const std::string&) {
  EngineError error{};
  std::shared_ptr<WhisperCppRecognizer> recognizer = WhisperCppRecognizer::create(&error);
  if (!recognizer) {
    writeStderrLine("[stt selftest] engine init failed: " + error.description());
    return 1;
  }
  if (!WhisperCppRecognizer::hasModel()) {
    writeStderrLine("[stt selftest] model missing at " + WhisperCppRecognizer::modelPath() +
                    "; download with curl: " + WhisperModel::downloadURL());
    return 0;
  }
  const Transcription t = transcribeAndWait(recognizer, std::string(32000, '\0'));
  if (t.error) {
    writeStderrLine("[stt selftest] transcribe failed: " + t.error->description());
    return 1;
  }
  writeStderrLine("[stt selftest] transcribed silence: '" + t.text + "'");
  return 0;
}

// ---------------------------------------------------------------------------
// [model-dl-cancel]: a download to an address where nothing answers, cancelled
// at once, ends promptly as a cancel.

int runModelDownloadCancelSelfTest(const std::string&) {
  Counts c;
  auto check = Recorder::verdict(c, "[model-dl-cancel]", Recorder::Detail::ParenOnFail);
  enum class Outcome { cancelled, otherError, returned, timedOut };
  const char* names[] = {"cancelled", "otherError", "returned", "timedOut"};

  const std::string folder = platform::tempDir() + "murla-model-cancel-test-" + ids::uuid();
  ModelDownloader::Request request;
  const SilentPort silent;  // none to be had: port 0 fails as a connection error
  request.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/murla-model-cancel-test.bin";
  request.target = folder + "/" + std::string(WhisperModel::kFileName);
  std::mutex lock;
  Outcome outcome = Outcome::timedOut;
  std::stop_source stop;
  platform::SerialQueue downloads("murla.selftest.model-download");
  auto done = downloads.submit([&, token = stop.get_token()] {
    const auto failed = ModelDownloader::run(request, [](std::int64_t, std::int64_t) {}, token);
    std::lock_guard guard(lock);
    outcome = !failed ? Outcome::returned
              : failed->kind == ModelDownloadError::Kind::cancelled ? Outcome::cancelled
                                                                     : Outcome::otherError;
  });
  stop.request_stop();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    platform::runMainLoopFor(0.02);
  Outcome seen;
  {
    std::lock_guard guard(lock);
    seen = outcome;
  }
  check("cancel resumes promptly (not timed out)", seen != Outcome::timedOut);
  check("cancel surfaces CancellationError", seen == Outcome::cancelled,
        std::string("outcome=") + names[static_cast<int>(seen)]);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  writeStderrLine(allPassedSummaryLine("[model-dl-cancel]", c));
  // A download still running past the deadline refers to this frame: then
  // the process ends here, without unwinding it.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) platform::exitProcess(exitStatus(c));
  return exitStatus(c);
}

}  // namespace murla::selftest
