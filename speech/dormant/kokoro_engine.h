#pragma once
// The in-process Kokoro engine, kept dormant: it finds and checks a model
// package through the model store and tracks whether one is loaded, but
// there is no runtime here to run a model, so each synthesis fails without
// making audio. Only tests build one; speech/dormant is fenced off, no live
// folder may use it. Its output rate and WAV header writer are shared:
// fixtures across the suites write their WAV files with them.

#include "core/files.h"
#include "platform/paths.h"
#include "speech/speech_engine.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace murla::speech {

// A package that passed the load checks: a readable, non-empty file, or a
// folder that can be listed and is not empty. Nothing behind it can speak.
struct KokoroModel {
  enum class Form { file, folder };
  std::string packagePath;
  Form form = Form::file;

  // Checks the package at `path`; the failure names the step and the path.
  // Never opens anything but a regular file or a folder (a pipe would hang).
  static Result<KokoroModel> load(const std::string& path);
};

class KokoroEngine {
 public:
  static constexpr int sampleRate = 24000;  // Kokoro's output rate, Hz

  class State {
   public:
    enum class Kind { notReady, ready, speaking };
    static State notReady(std::string reason) { return State(Kind::notReady, std::move(reason)); }
    static State ready() { return State(Kind::ready, {}); }
    static State speaking() { return State(Kind::speaking, {}); }

    Kind kind() const { return kind_; }
    bool isNotReady() const { return kind_ == Kind::notReady; }
    // notReady only: why.
    const std::string& reason() const { return reason_; }
    // notReady(reason: "…"), ready or speaking, for check details.
    std::string describe() const;
    bool operator==(const State&) const = default;

   private:
    State(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
  };

  // The 44 little-endian bytes that open a one-channel, 16-bit PCM WAV file
  // carrying `pcmBytes` of samples. Nothing when an argument is negative or
  // a size field would not fit in 32 bits. Pure; any thread.
  static std::optional<std::string> wavHeader(std::int64_t pcmBytes, std::int64_t rate = sampleRate);

  // `baseDir`: where the model store looks for an installed package;
  // nothing for the store's default folder. Nothing is loaded yet.
  // Models installed under `baseDir` (the data home when none), the shipped
  // one in `resources`.
  explicit KokoroEngine(std::optional<std::string> baseDir = std::nullopt,
                        std::optional<std::string> resources = platform::resourcesDir());

  State state() const;
  const std::optional<std::string>& baseDir() const { return baseDir_; }
  std::optional<KokoroModel> model() const;

  // Loads a package unless one is loaded, looking it up again after every
  // earlier failure, and returns the state that results.
  State loadIfNeeded();

  // Always throws SynthError: notReady with the state's reason (or
  // "already speaking" during an overlapping call), or
  // inferenceUnimplemented once a package is loaded. Neither argument is
  // used; no file is written.
  void synthesize(const std::string& text, const std::string& outPath);

 private:
  State loadLocked();

  const std::optional<std::string> baseDir_;
  const std::optional<std::string> resources_;
  mutable std::mutex lock_;  // calls may come from more than one thread
  State state_;
  std::optional<KokoroModel> model_;
};

}  // namespace murla::speech
