#pragma once
// A one-shot Kokoro engine for tests that is always ready: a test's engine
// says only what it does with each text it is handed.

#include "speech/speech_engine.h"

namespace murla::test_support {

class ReadyKokoroEngine : public speech::SpeechEngine {
 public:
  const speech::EngineDescriptor& descriptor() const override { return descriptor_; }
  speech::Readiness readiness() const override { return speech::Readiness::ready(); }

 private:
  speech::EngineDescriptor descriptor_{"kokoro", speech::VoiceID::Namespace::kokoro, true};
};

}  // namespace murla::test_support
