/*
 * Runs a dictation from the key press to the typed text. The main queue owns the state and the
 * decisions; the microphone is started and stopped on a serial queue of its own, and recognition
 * runs on another. A press checks the recogniser and the model, notes the focused window and
 * starts the microphone; the release stops it, and the transcript is discarded, taken as a voice
 * command or typed if the focus has not moved. Generation numbers make late transcriptions, timers
 * and key tests recognisable, so they change nothing.
 */
#include "dictation/model/dictation_coordinator.h"

#include "core/check_recorder.h"
#include "core/json.h"
#include "core/text.h"
#include "dictation/model/whisper_model.h"
#include "platform/dispatch.h"

#include <stdexcept>
#include <thread>

namespace murla::dictation {

using keys::HotkeyConfig;
using keys::KeyMonitors;
using keys::Mode;

namespace {

// Fits the real capture to the Microphone interface. Apart from start, which also notes the result
// for the setup list, the calls are passed straight on.
class MicCaptureMicrophone : public Microphone {
 public:
  // The options hold a raw pointer to the store, taken from the member because the argument has
  // been moved from by then. The shared pointer kept here makes the store outlive the capture.
  explicit MicCaptureMicrophone(std::shared_ptr<const ports::DefaultsStore> defaults)
      : defaults_(std::move(defaults)), capture_(options(defaults_.get())) {}
  bool keepWarm() const override { return capture_.keepWarm(); }
  std::optional<CaptureError> warmUp() override { return capture_.warmUp(); }
  std::optional<CaptureError> start() override {
    // A start that works notes no problem and so clears an earlier one; a failure notes its
    // detail, or its description when the detail is empty.
    std::optional<CaptureError> error = capture_.start();
    // What a real recording found out is what the setup list shows.
    SetupFacts::noteMicrophone(error ? std::optional<std::string>(error->detail.empty() ? error->description()
                                                                                       : error->detail)
                                     : std::nullopt);
    return error;
  }
  std::string stop() override { return capture_.stop(); }
  void setOnLengthCap(std::function<void()> onCap) override { capture_.onLengthCap = std::move(onCap); }

 private:
  static MicCapture::Options options(const ports::DefaultsStore* defaults) {
    MicCapture::Options o;
    o.defaults = defaults;
    return o;
  }

  std::shared_ptr<const ports::DefaultsStore> defaults_;  // before the capture that reads it
  MicCapture capture_;
};

ErrorInfo errorInfo(const std::string& message) { return ErrorInfo("DictationError", message, "dictation", 0); }

}  // namespace

std::shared_ptr<Microphone> makeMicCaptureMicrophone(std::shared_ptr<const ports::DefaultsStore> defaults) {
  return std::make_shared<MicCaptureMicrophone>(std::move(defaults));
}

// Fills in the real implementation for each part the caller left unset; parts that are given are
// kept. The callbacks of the key and the microphone are connected in create, since a weak pointer
// to this object does not exist before a shared pointer owns it.
DictationCoordinator::DictationCoordinator(std::shared_ptr<const ports::StateModel> state,
                                           std::shared_ptr<ports::DefaultsStore> defaults, Parts parts)
    : defaults_(std::move(defaults)),
      parts_(std::move(parts)),
      micQueue_(std::make_shared<platform::SerialQueue>("murla.dictation.mic")),
      log_(Log::shared()->child({{"class", "DictationCoordinator"}})) {
  MURLA_ASSERT_MAIN_THREAD();
  if (!parts_.monitors) parts_.monitors = &KeyMonitors::system();
  // Checked before the first use of the store, which the default microphone and the stored key
  // below both need.
  if (!defaults_) throw std::invalid_argument("dictation: no defaults store");
  if (!parts_.mic) parts_.mic = makeMicCaptureMicrophone(defaults_);
  if (!parts_.recognition) parts_.recognition = std::make_shared<platform::SerialQueue>("murla.stt");
  if (!parts_.makeRecognizer)
    parts_.makeRecognizer = [](std::string* error) -> std::shared_ptr<SpeechRecognizer> {
      // The engine's error is turned into plain text for the caller, who may pass null when the
      // reason is not wanted.
      EngineError why;
      std::shared_ptr<SpeechRecognizer> made = WhisperCppRecognizer::create(&why);
      if (!made && error) *error = why.description();
      return made;
    };
  if (!parts_.hasModel) parts_.hasModel = &WhisperCppRecognizer::hasModel;
  if (!parts_.modelPath) parts_.modelPath = &WhisperCppRecognizer::modelPath;
  if (!parts_.canTypeIntoWindows) parts_.canTypeIntoWindows = [] { return SetupFacts::typing().ok; };
  if (!parts_.hasRecognizer) parts_.hasRecognizer = [] { return SetupFacts::recognizer().ok; };
  // The menu asks often: the sound server's input is asked for only once a
  // window or a recording has.
  if (!parts_.microphone) parts_.microphone = [] { return SetupFacts::microphone(SetupFacts::Ask::ifKnown); };
  if (!parts_.hearing) parts_.hearing = &SetupFacts::hearing;
  if (!parts_.focus) parts_.focus = &FocusTarget::snapshotFrontmost;
  if (!parts_.inject)
    parts_.inject = [router = SinkRouter::standard(TerminalAgentSink::autoSubmitSetting(state))](
                        const std::string& text, const FocusTarget& target, PasteRefused onRefused) {
      router.inject(text, false, target, std::move(onRefused));
    };
  // Reads the setting at each transcript, so a change applies to the next dictation without a
  // restart.
  if (!parts_.voiceCommandsEnabled)
    parts_.voiceCommandsEnabled = [state] { return state->state().voiceCommandsEnabled; };
  // Made last, because it needs the monitors chosen above. A key that cannot be installed does not
  // throw here: the controller keeps the reason, and start reports it.
  hotkey_ = std::make_unique<DictationHotkeyController>(
      HotkeyConfig::load(*defaults_, HotkeyConfig::dictationStorageKey, HotkeyConfig::defaultConfig()),
      *parts_.monitors);
}

// The one way to make a coordinator. The callbacks hold weak pointers because the coordinator owns
// both the key controller and the microphone; strong ones would keep it alive for ever.
std::shared_ptr<DictationCoordinator> DictationCoordinator::create(std::shared_ptr<const ports::StateModel> state,
                                                                   std::shared_ptr<ports::DefaultsStore> defaults,
                                                                   Parts parts) {
  std::shared_ptr<DictationCoordinator> self(
      new DictationCoordinator(std::move(state), std::move(defaults), std::move(parts)));
  std::weak_ptr<DictationCoordinator> weak = self;
  self->hotkey_->onActivate = [weak] {
    auto s = weak.lock();
    // The controller is told false when the coordinator is gone or refuses the press.
    return s && s->handleActivate();
  };
  self->hotkey_->onDeactivate = [weak] {
    if (auto s = weak.lock()) s->handleDeactivate();
  };
  self->parts_.mic->setOnLengthCap([weak] {
    auto s = weak.lock();
    if (!s) return;
    // The recording is over whatever the key says: the next press starts anew.
    s->hotkey_->setActive(false);
    s->handleDeactivate();
  });
  return self;
}

std::shared_ptr<DictationCoordinator> DictationCoordinator::create(std::shared_ptr<const ports::StateModel> state,
                                                                   std::shared_ptr<ports::DefaultsStore> defaults) {
  return create(std::move(state), std::move(defaults), Parts{});
}


DictationCoordinator::~DictationCoordinator() = default;

// State changes go through here so that the listener hears of them, at once and also when the same
// state is set again.
void DictationCoordinator::setState(State state) {
  state_ = std::move(state);
  if (onStateChange) onStateChange(state_);
}

// Called on the main queue and, by the microphone test, off it; a replacement for this part must
// bear both.
bool DictationCoordinator::hasModel() const { return parts_.hasModel(); }

// Makes the recogniser on first success and keeps it. After a failure the reason is stored and the
// next call tries again, so an installation made later is noticed. It changes stt_ and
// sttInitError_, which belong to the main queue.
bool DictationCoordinator::findRecognizer(const Log& log) {
  if (stt_) return true;
  std::string why;
  stt_ = parts_.makeRecognizer(&why);
  if (!stt_) {
    sttInitError_ = why;
    return false;
  }
  sttInitError_.reset();
  log.info("stt engine ready");
  return true;
}
bool DictationCoordinator::canTypeIntoWindows() const { return parts_.canTypeIntoWindows(); }
bool DictationCoordinator::hasMicrophone() const { return parts_.microphone().ok; }

void DictationCoordinator::start() {
  MURLA_ASSERT_MAIN_THREAD();
  // A second start is ignored, so the warm-up is not queued twice.
  if (started_) return;
  started_ = true;
  auto log = log_->child({{"method", "start"}});
  log->info("dictation start");
  if (const auto& why = hotkey_->lastInitError()) {
    setState(State::error(*why));
    log->error("hotkey backend init failed", std::nullopt, {{"result", {{"error", *why}}}});
    selftest::writeStderrLine("[dictation] hotkey backend init failed: " + *why);
    // The recogniser is made all the same: a key picked later works at once.
  }
  // A missing whisper-cli is no fault at a start: many never dictate, and
  // the recogniser is looked for again whenever dictation is asked for.
  if (!findRecognizer(*log))
    log->info("stt engine not found; looked for again when dictation is asked for",
              {{"result", {{"error", sttInitError_.value_or("nil")}}}});
  // Warming up goes through the microphone queue, so a key pressed meanwhile has its start lined
  // up behind it. A failure is only logged, since a real start reports its own.
  if (parts_.mic->keepWarm()) {
    std::weak_ptr<DictationCoordinator> weak = weak_from_this();
    micQueue_->async([mic = parts_.mic, log] {
      if (auto error = mic->warmUp())
        log->warn("low-latency pre-warm failed", {{"result", {{"error", error->description()}}}});
      else
        log->info("low-latency mode: mic pre-warmed");
    });
  }
}

// Answers whether a start was queued, not whether the microphone runs. True commits the controller
// to an active key, so a later failure of the microphone has to take that back.
bool DictationCoordinator::handleActivate() {
  MURLA_ASSERT_MAIN_THREAD();
  // starting_ covers the gap between the press and the microphone's answer, in which state_ does
  // not yet say recording.
  if (state_.isRecording() || state_.isTranscribing() || starting_) return false;
  auto log = log_->child({{"method", "handleActivate"}});
  log->info("dictation activate");
  // The recogniser first: without whisper-cli the model is never fetched, so
  // asking for the model would send the user the wrong way. One installed
  // since the last look is found now.
  if (!findRecognizer(*log)) {
    setState(State::error(kRecognizerMissing));
    log->error("stt engine unavailable", std::nullopt, {{"result", {{"error", sttInitError_.value_or("nil")}}}});
    return false;
  }
  if (!hasModel()) {
    const std::string path = parts_.modelPath();
    setState(State::error("Whisper model not downloaded"));
    log->warn("model missing", {{"result", {{"modelPath", path}}}});
    selftest::writeStderrLine("[dictation] hotkey pressed but model missing at " + path);
    return false;
  }
  // The microphone is not judged here: its start asks the sound server now
  // (one plugged in since counts) and a failure says why.
  // The window that has the keyboard as the user starts to speak.
  const FocusTarget target = parts_.focus();
  starting_ = true;
  stopAfterStart_ = false;
  std::weak_ptr<DictationCoordinator> weak = weak_from_this();
  // Opening the microphone may take a while, so it happens off the main queue. The task owns the
  // microphone by a shared pointer and reaches the coordinator, if it still exists, only after
  // returning to the main queue.
  micQueue_->async([weak, mic = parts_.mic, target, log] {
    std::optional<CaptureError> error = mic->start();
    platform::postMain([weak, error, target, log] {
      auto self = weak.lock();
      if (!self) return;
      self->starting_ = false;
      if (error) {
        // The controller was told that the press took effect; without this reset it would go on
        // believing that the key is active.
        self->hotkey_->setActive(false);
        self->setState(State::error(error->description()));
        log->error("mic start failed", errorInfo(error->description()));
        selftest::writeStderrLine("[dictation] mic.start failed: " + error->description());
        return;
      }
      self->recordingFocusTarget_ = target;
      log->info("recording started");
      self->setState(State::recording());
      // A release that came while the microphone was opening was only noted. If opening takes 200
      // ms and the key is let go after 50 ms, the recording is ended here, as soon as it has
      // begun.
      if (self->stopAfterStart_) self->handleDeactivate();
    });
  });
  return true;
}

// Ends a recording, or asks for its end once a pending start has succeeded. In other states a
// release means nothing and is ignored.
void DictationCoordinator::handleDeactivate() {
  MURLA_ASSERT_MAIN_THREAD();
  if (starting_) {
    stopAfterStart_ = true;
    return;
  }
  if (!state_.isRecording()) return;
  takeRecording();
}

// Stops the microphone and sends the audio to the recogniser. The state changes first, so a press
// or a second release in the meantime is turned away.
void DictationCoordinator::takeRecording() {
  setState(State::transcribing());
  if (!stt_) {
    micQueue_->async([mic = parts_.mic] { mic->stop(); });  // the audio is dropped
    setState(State::error(kRecognizerMissing));
    log_->child({{"method", "handleDeactivate"}})
        ->error("stt engine unavailable", std::nullopt, {{"result", {{"error", sttInitError_.value_or("nil")}}}});
    return;
  }
  // Numbers this transcription. If the timer of number 4 fires while number 5 is open, the numbers
  // differ and number 5 is left alone.
  const int generation = ++transcription_;
  transcriptionOpen_ = true;
  std::weak_ptr<DictationCoordinator> weak = weak_from_this();
  // The stop runs on the queue that ran the start, and so after it. What the task needs is
  // captured by shared pointer; only the delivery of the result depends on the coordinator being
  // alive.
  micQueue_->async([weak, mic = parts_.mic, stt = stt_, recognition = parts_.recognition, generation, log = log_] {
    std::string pcm = mic->stop();
    auto method = log->child({{"method", "handleDeactivate"}, {"input", {{"pcmBytes", pcm.size()}}}});
    method->info("recording stopped, transcribing");
    transcribeInBackground(*recognition, stt, std::move(pcm), [weak, generation](Transcription outcome) {
      if (auto self = weak.lock()) self->finishTranscription(generation, std::move(outcome));
    });
  });
  // The recogniser is given this long; a later answer is dropped.
  platform::postMainAfter(parts_.transcriptionTimeout, [weak, generation] {
    auto self = weak.lock();
    if (!self || !self->transcriptionOpen_ || self->transcription_ != generation) return;
    Transcription late;
    // The limit is reported in whole seconds, rounded down: 1500 ms would read as 1. It counts
    // from the end of the recording, so stopping the microphone and waiting for the recognition
    // queue use up part of it.
    late.error = EngineError{EngineError::Kind::timedOut, "",
                             static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  self->parts_.transcriptionTimeout)
                                                  .count())};
    self->finishTranscription(generation, std::move(late));
  });
}

// The answer and the timer both end here, and the first one closes the transcription; the other
// finds it closed or its number outdated and is dropped. Applying a new key closes it as well.
void DictationCoordinator::finishTranscription(int generation, Transcription outcome) {
  if (!transcriptionOpen_ || generation != transcription_) return;
  transcriptionOpen_ = false;
  auto log = log_->child({{"method", "handleDeactivate"}});
  if (!outcome.ok()) {
    const std::string why = outcome.error->description();
    setState(State::error(why));
    log->error("transcribe failed", errorInfo(why));
    selftest::writeStderrLine("[dictation] transcribe failed: " + why);
    return;
  }
  handleTranscript(outcome.text);
}

// Decides what becomes of the text, in this order: nothing for noise, a command if one matches,
// otherwise typing. Each way ends in idle.
void DictationCoordinator::handleTranscript(const std::string& text) {
  auto log = log_->child({{"method", "handleDeactivate"}});
  const std::string trimmed = text::trimWhitespaceAndNewlines(text);
  // Whisper writes sounds that are not speech in brackets, as in [BLANK_AUDIO]. Only the first and
  // the last character are compared, and the test for empty text comes first because front and
  // back need a character.
  if (trimmed.empty() || (trimmed.front() == '[' && trimmed.back() == ']')) {
    log->debug("transcript empty or noise token, discarded");
    setState(State::idle());
    return;
  }
  if (parts_.voiceCommandsEnabled()) {
    if (auto command = ports::VoiceCommandParser::parse(trimmed)) {
      log->info("voice command matched",
                {{"fn", "voiceCommand"}, {"input", {{"command", std::string(ports::description(*command))}}}});
      // A matched command is handed to the listener and not typed. If no listener is set, the text
      // is dropped all the same.
      if (onVoiceCommand) onVoiceCommand(*command);
      setState(State::idle());
      return;
    }
  }
  // The window noted at the press is where the text belongs. Should none have been noted, the
  // present focus stands in for it.
  const FocusTarget target = recordingFocusTarget_ ? *recordingFocusTarget_ : parts_.focus();
  const FocusTarget now = parts_.focus();
  // If the user has moved to another window since the press, the text is dropped rather than typed
  // into the wrong place; the log gets both windows but not the text.
  if (FocusTarget::isStable(target, now)) {
    log->info("transcript injected via sink router", {{"result", {{"dictation", {{"text", trimmed}}}}}});
    std::weak_ptr<DictationCoordinator> weak = weak_from_this();
    // After this turn's idle, whenever the refusal comes.
    parts_.inject(trimmed, target, [weak](const PasteRefusal& refusal) {
      platform::postMain([weak, refusal] {
        if (auto self = weak.lock()) self->pasteRefused(refusal);
      });
    });
  } else {
    Json input = {{"from", target.bundleId.value_or("nil")}, {"to", now.bundleId.value_or("nil")}};
    if (target.windowId) input["fromWindow"] = *target.windowId;
    if (now.windowId) input["toWindow"] = *now.windowId;
    log->warn("focus moved before inject; dropping transcript", {{"input", input}});
  }
  setState(State::idle());
}

void DictationCoordinator::pasteRefused(const PasteRefusal& refusal) {
  log_->child({{"method", "handleDeactivate"}})
      ->warn("transcript not typed", {{"cause", refusal.why}, {"result", {{"keptInSelection", refusal.keptInSelection}}}});
  // A new recording has the pill now; the text is where the log says.
  if (state_.isRecording() || state_.isTranscribing() || starting_) return;
  // An error set here replaces the idle state that the finished dictation left behind.
  setState(State::error(pasteRefusalMessage(refusal)));
}

// The reason is set into a sentence that brings its own full stop, so it should come without one:
// "the window is gone" gives "Text not typed: the window is gone."
std::string pasteRefusalMessage(const PasteRefusal& refusal) {
  return "Text not typed: " + refusal.why +
         (refusal.keptInSelection ? ". It is in the middle-click selection." : ".");
}

// Takes over a new key for good. The audio of a running recording is thrown away, and the key is
// stored before it is installed, so one that fails to install stays stored and its reason becomes
// the state.
void DictationCoordinator::applyHotkey(const HotkeyConfig& config) {
  MURLA_ASSERT_MAIN_THREAD();
  if (state_.isRecording() || starting_) {
    micQueue_->async([mic = parts_.mic] { mic->stop(); });
    starting_ = false;
  }
  transcriptionOpen_ = false;  // a transcription still running is not typed
  // Idle comes before the installation, so that an error from the new key is the last state set
  // and stays visible.
  setState(State::idle());
  config.save(*defaults_, HotkeyConfig::dictationStorageKey);
  hotkey_->apply(config);
  if (const auto& why = hotkey_->lastInitError()) setState(State::error(*why));
}

// Lends the key monitors to a second controller that listens for the key under test. The live key
// is taken down meanwhile and put back when the test fires, times out or cannot start.
void DictationCoordinator::runHotkeyTest(const HotkeyConfig& config, double timeout, std::function<void()> onFire,
                                         std::function<void()> onTimeout,
                                         std::function<void(const std::string&)> onError) {
  MURLA_ASSERT_MAIN_THREAD();
  // An earlier test is ended without putting the live key back, which would be taken down again at
  // once. The callbacks of that test are not called any more.
  cancelHotkeyTest(std::nullopt);
  // Copied so that the callbacks below can restore the live key whichever of them comes first.
  const HotkeyConfig previous = hotkey_->config();
  hotkey_->teardown();
  auto test = std::make_unique<DictationHotkeyController>(config, *parts_.monitors);
  // The key could not be installed: the test controller lets go first, then the live key returns,
  // and the caller hears the reason before this method returns.
  if (const auto why = test->lastInitError()) {
    test->teardown();
    hotkey_->apply(previous);
    if (onError) onError(*why);
    return;
  }
  // Both starting and cancelling a test move the number on. A test numbered 8 is over once
  // cancelling has made it 9, and its key and timer, which still hold 8, then do nothing.
  const int generation = ++hotkeyTestGeneration_;
  std::weak_ptr<DictationCoordinator> weak = weak_from_this();
  // Answers false so that no press counts as an activation. If the key fires twice before the
  // posted turn runs, the first turn cancels the test and the second finds the number changed, so
  // onFire is called once.
  test->onActivate = [weak, generation, previous, onFire] {
    auto self = weak.lock();
    if (!self || self->hotkeyTestGeneration_ != generation || !self->hotkeyTest_) return false;
    // Not from inside the controller's own callback: it is torn down here.
    platform::postMain([weak, generation, previous, onFire] {
      auto s = weak.lock();
      if (!s || s->hotkeyTestGeneration_ != generation || !s->hotkeyTest_) return;
      s->cancelHotkeyTest(previous);
      if (onFire) onFire();
    });
    return false;
  };
  hotkeyTest_ = std::move(test);
  // The timeout is given in seconds and becomes whole milliseconds: 0.25 gives 250.
  platform::postMainAfter(std::chrono::milliseconds(static_cast<long long>(timeout * 1000.0)),
                          [weak, generation, previous, onTimeout] {
                            auto self = weak.lock();
                            if (!self || self->hotkeyTestGeneration_ != generation || !self->hotkeyTest_) return;
                            self->cancelHotkeyTest(previous);
                            if (onTimeout) onTimeout();
                          });
}

// Ends the running test, if there is one. With a configuration the live key is installed again;
// with nullopt it stays down, and the caller must see to it.
void DictationCoordinator::cancelHotkeyTest(const std::optional<HotkeyConfig>& restoring) {
  MURLA_ASSERT_MAIN_THREAD();
  ++hotkeyTestGeneration_;  // the running test's timer and key do nothing now
  if (hotkeyTest_) {
    hotkeyTest_->teardown();
    hotkeyTest_.reset();
  }
  if (restoring) hotkey_->apply(*restoring);
}

// Puts together a fresh snapshot at each call by asking the parts anew, so the checks behind them
// should be cheap enough for a menu that opens often.
ports::DictationStatus DictationCoordinator::status() const {
  MURLA_ASSERT_MAIN_THREAD();
  ports::DictationStatus s;
  s.state = state_;
  s.hasModel = hasModel();
  s.canTypeIntoWindows = canTypeIntoWindows();
  s.hasMicrophone = hasMicrophone();
  s.hasRecognizer = parts_.hasRecognizer();
  s.hotkeyLabel = hotkeyLabel();
  s.holdToTalk = hotkeyMode() == Mode::hold;
  const SetupFact heard = parts_.hearing(hotkeyConfig(), hotkeyError());
  s.hotkeyHeard = heard.ok;
  // The problem text is filled in only when the key is not heard; otherwise it keeps its default.
  if (!heard.ok) s.hotkeyProblem = heard.text;
  // fn cannot be bound on Linux, so the system's own fn dictation never
  // conflicts with ours.
  s.hasHotkeyConflict = false;
  // A stored position counts only if it is one of the known places. An unknown or absent value
  // leaves the default of the status in force.
  if (auto stored = defaults_->string(ports::kOverlayPositionKey))
    for (const auto& place : ports::kOverlayPlaces)
      if (place.raw == *stored) s.overlayPosition = *stored;
  return s;
}

// Goes through the whole chain of microphone and recogniser and waits for each step. It must not
// be called from the main, microphone or recognition queue, since waiting there for work on the
// same queue would never end.
ports::DictationControl::MicTestOutcome DictationCoordinator::runMicTest() {
  // Off the main queue: state changes go there.
  std::weak_ptr<DictationCoordinator> weak = weak_from_this();
  auto post = [weak](State state) {
    platform::postMain([weak, state] {
      if (auto self = weak.lock()) self->setState(state);
    });
  };
  // A missing model or recogniser returns before a state has been posted, so the displayed state
  // does not change for a test that never began.
  if (!hasModel())
    return {false, "Whisper model not downloaded",
            "Open Settings \u2192 Dictation and choose Download under Setup to fetch the " +
                std::string(WhisperModel::kName) + " model (" + WhisperModel::shortSize() + ")."};
  // The recogniser is the main queue's: looked for there, in case it was
  // installed since.
  std::shared_ptr<SpeechRecognizer> stt;
  std::optional<std::string> missing;
  // The captures by reference hold because this call waits until the block has run. The recogniser
  // is copied out, so the rest of the test does not read the main queue's member.
  platform::runOnMainAndWait([&] {
    if (findRecognizer(*log_)) stt = stt_;
    missing = sttInitError_;
  });
  if (!stt) return {false, "Whisper engine unavailable", missing.value_or("whisper-cli could not be located.")};
  post(State::recording());
  // Uses the same queue as dictation, so starts and stops of the one microphone do not overlap.
  std::optional<CaptureError> error = micQueue_->submit([mic = parts_.mic] { return mic->start(); }).get();
  if (error) {
    post(State::error(error->description()));
    return {false, "Could not start microphone", error->description()};
  }
  // Sleeps on the caller's queue, which leaves the microphone queue free during the recording.
  std::this_thread::sleep_for(kMicTestLength);
  std::string pcm = micQueue_->submit([mic = parts_.mic] { return mic->stop(); }).get();
  post(State::transcribing());
  // Shares the recognition queue with dictation, so it first waits for a transcription already
  // running there.
  Transcription t = parts_.recognition->submit([stt, pcm] { return stt->transcribe(pcm, std::nullopt); }).get();
  if (!t.ok()) {
    post(State::error(t.error->description()));
    return {false, "Transcription failed", t.error->description()};
  }
  post(State::idle());
  const std::string heard = text::trimWhitespaceAndNewlines(t.text);
  // True means that the test ran to its end, also when nothing was said; silence shows in the text
  // alone.
  return {true, "Microphone test",
          heard.empty() ? "No speech detected in the 2 second test recording." : "Heard: " + heard};
}

}  // namespace murla::dictation
