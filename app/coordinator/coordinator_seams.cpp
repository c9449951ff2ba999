/*
 * Builds the default parts the coordinator runs on by wrapping speech and narration classes in its
 * small interfaces. One Kokoro worker engine is made and shared: the adapter in `parts.worker`
 * starts and stops it, and each narration session is given the same object for its synthesis. For
 * a session, the factory looks up a reader for the source, moves the callbacks into the session's
 * parts and returns a handle that owns the result.
 */
#include "app/coordinator/coordinator_seams.h"

#include "core/companion_calls.h"
#include "core/json.h"
#include "narration/native_narration.h"
#include "speech/kokoro_worker_engine.h"
#include "speech/engine_holder.h"
#include "speech/engines.h"
#include "transcripts/reader_registry.h"

namespace murla::app {

namespace {

// Until the status menu exists there is nobody to show the reflection to.
struct NoMenu : ports::MenuTarget {
  bool isPresent() const override { return false; }
  void reflect(const ports::MenuReflection&) override {}
  void setSynthesizing(bool) override {}
  void setPlaying(bool, bool) override {}
};

// Passes both calls straight to the engine. Ownership is shared because the narration factory
// holds the same engine.
struct KokoroWorker : SpeechWorker {
  explicit KokoroWorker(std::shared_ptr<speech::KokoroWorkerEngine> engine) : engine(std::move(engine)) {}
  bool startAndWaitReady() override { return engine->startAndWaitReady(); }
  void stop() override { engine->stop(); }
  std::shared_ptr<speech::KokoroWorkerEngine> engine;
};

// Sole owner of its session, so destroying the handle destroys the session with it.
class Narration : public NarrationHandle {
 public:
  explicit Narration(std::unique_ptr<NativeNarrationSession> session) : session_(std::move(session)) {}
  void start() override { session_->start(); }
  void stop() override { session_->stop(); }
  void prime(const std::string& messageId, const std::string& text) override { session_->prime(messageId, text); }

 private:
  std::unique_ptr<NativeNarrationSession> session_;
};

// The voice, speed and volume of the shared state, read once per message.
speech::SpeechConfig stateSpeechConfig() {
  // makeKokoroSynth() gets this as a function, not as a finished config, so the settings are not
  // fixed when the session is made.
  const ServiceState state = ServiceState::read();
  return speech::SpeechConfig(speech::VoiceID(speech::VoiceID::Namespace::kokoro, state.voice), state.speed,
                              state.volume);
}

}  // namespace

CoordinatorParts CoordinatorParts::defaults() {
  CoordinatorParts parts;
  parts.seams = Seams::placeholders();
  parts.menu = std::make_shared<NoMenu>();
  auto worker = std::make_shared<speech::KokoroWorkerEngine>();
  parts.worker = std::make_shared<KokoroWorker>(worker);
  // Captures its own shared pointer, so the engine lives as long as the factory does, even if
  // `parts.worker` is replaced by another.
  parts.narration = [worker](NarrationArgs args) -> std::unique_ptr<NarrationHandle> {
    auto reader = transcripts::LiveTailReaderRegistry::reader(args.source);
    if (!reader) return nullptr;
    NativeNarration::SessionParts p;
    p.sessionId = args.sessionId;
    p.reader = std::move(reader);
    p.pathProvider = std::move(args.pathProvider);
    p.synth = NativeNarration::makeKokoroSynth(speech::EngineHolder::shared().held(speech::kKokoroEngineId), worker, stateSpeechConfig);
    p.recordLive = std::move(args.recordLive);
    p.enqueue = std::move(args.enqueue);
    p.offsetPersist = std::move(args.offsetPersist);
    // The session's callback takes two strings that the coordinator's does not, so they are
    // dropped here. The test is needed because calling an empty std::function throws.
    p.onSynthesisStart = [started = std::move(args.onSynthesisStart)](const std::string&, const std::string&) {
      if (started) started();
    };
    // NarrationArgs promises its callbacks on the main queue; this asks the session for that.
    p.dispatchToMain = true;
    return std::make_unique<Narration>(NativeNarration::makeSession(std::move(p)));
  };
  // This and the next line store the functions themselves, so the answer is looked up at each use
  // and not frozen here.
  parts.spawnDisabled = &CompanionCalls::ctlSpawnDisabled;
  parts.startAtLogin = &CompanionCalls::isLaunchAgentInstalled;
  return parts;
}

}  // namespace murla::app
