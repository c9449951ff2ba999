#pragma once
// What every speech engine shares: the voice, configuration, sink and result
// types, the engine interface, the typed error and the pick of an engine for
// a voice. All values are plain copies, safe to hand between threads.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::speech {

// How much of a spoken text the now-playing line carries, in characters.
inline constexpr std::size_t kNowPlayingSnippetCharacters = 240;

struct VoiceID {
  // A voice family; `system` has no engine.
  enum class Namespace { kokoro, gemini, system };

  Namespace ns;
  std::string id;  // the engine's own voice name ("af_heart", "Kore")

  VoiceID(Namespace ns, std::string id) : ns(ns), id(std::move(id)) {}
  bool operator==(const VoiceID&) const = default;

  static std::string_view rawValue(Namespace ns);
  // Exactly "kokoro", "gemini" or "system" (case-sensitive).
  static std::optional<Namespace> namespaceFromRaw(std::string_view raw);
};

struct SpeechConfig {
  VoiceID voice;
  double speed = 1.0;  // rate multiplier
  int volume = 100;    // percent

  explicit SpeechConfig(VoiceID voice, double speed = 1.0, int volume = 100)
      : voice(std::move(voice)), speed(speed), volume(volume) {}
  bool operator==(const SpeechConfig&) const = default;
};

// Where the audio goes: a WAV file at a path, or nowhere in particular.
struct SynthesisSink {
  std::optional<std::string> filePath;  // nothing: live

  static SynthesisSink file(std::string path) { return SynthesisSink{std::move(path)}; }
  static SynthesisSink live() { return SynthesisSink{}; }
  bool isLive() const { return !filePath; }
  bool operator==(const SynthesisSink&) const = default;
};

enum class Chunking {
  combined,   // the whole text as one result
  streaming,  // also played while it is produced
};

// One finished piece of audio.
struct SynthChunk {
  std::optional<std::string> url;  // the file holding it, when there is one
  std::string text;
  int index = 0;  // from 0 within one call
  bool operator==(const SynthChunk&) const = default;
};

struct EngineDescriptor {
  std::string id;  // "kokoro", "gemini"
  VoiceID::Namespace ns;
  bool supportsSpeed;
  bool supportsStreaming = false;
  bool operator==(const EngineDescriptor&) const = default;
};

class Readiness {
 public:
  static Readiness ready() { return Readiness(std::nullopt); }
  static Readiness unavailable(std::string reason) { return Readiness(std::move(reason)); }

  bool isReady() const { return !reason_; }
  // Empty when ready.
  std::string reason() const { return reason_.value_or(""); }
  // "ready" or "unavailable(<reason>)", for check details.
  std::string describe() const;
  bool operator==(const Readiness&) const = default;

 private:
  explicit Readiness(std::optional<std::string> reason) : reason_(std::move(reason)) {}
  std::optional<std::string> reason_;
};

// The failure of a synthesis: the one exception type every engine throws
// (the process engines from synthesize and buildPlan, the dormant in-process
// engine from its synthesize); what() is the description.
class SynthError : public std::exception {
 public:
  enum class Kind { unavailable, synthesisFailed, noEngine, notReady, inferenceUnimplemented };

  static SynthError unavailable(std::string reason);
  static SynthError synthesisFailed(std::string detail);
  static SynthError noEngine(VoiceID::Namespace ns);
  // The in-process engine: no model loaded (with why), or a model but nothing
  // that can run it.
  static SynthError notReady(std::string reason);
  static SynthError inferenceUnimplemented();

  Kind kind() const { return kind_; }
  // The reason or detail as given; the namespace's raw value for noEngine;
  // empty for inferenceUnimplemented.
  const std::string& payload() const { return payload_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const SynthError& o) const { return kind_ == o.kind_ && payload_ == o.payload_; }

 private:
  SynthError(Kind kind, std::string payload);
  Kind kind_;
  std::string payload_;
  std::string description_;
};

using ChunkCallback = std::function<void(const SynthChunk&)>;

// A speech engine. Engines are shared objects: every member may be called
// from any thread, and calls may overlap.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  virtual const EngineDescriptor& descriptor() const = 0;
  // Whether a synthesis could start now (script, runtime, key found). May
  // look at the file system or the secret store: keep it off the main
  // queue's start-up and tick paths.
  virtual Readiness readiness() const = 0;
  // Prepares a first fast call; returns at once. The default does nothing.
  virtual void warmup() {}
  // Ends the run a synthesize call of this engine started last, while it
  // runs; that call then fails. The default does nothing.
  virtual void cancelCurrent() {}
  // Speaks `text`. Blocks the calling thread until the audio is done, so
  // call it from a worker, never the main queue. With a file sink and
  // combined chunking, success leaves the WAV at the path and calls
  // `onChunk` once with {path, text, 0} before returning; failure throws
  // SynthError. `onChunk` runs on the calling thread and may be kept.
  virtual void synthesize(const std::string& text, const SpeechConfig& config, const SynthesisSink& sink,
                          Chunking chunking, const ChunkCallback& onChunk) = 0;
};

using SpeechEnginePtr = std::shared_ptr<SpeechEngine>;

struct EngineRegistry {
  // The first candidate of the voice's family that is ready now; engines of
  // other families are passed over without asking their readiness.
  static SpeechEnginePtr resolve(const VoiceID& voice, const std::vector<SpeechEnginePtr>& candidates);
};

}  // namespace murla::speech

template <>
struct std::hash<murla::speech::VoiceID> {
  std::size_t operator()(const murla::speech::VoiceID& v) const noexcept;
};
