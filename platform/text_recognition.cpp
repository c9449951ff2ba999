#include "platform/text_recognition.h"

#include "platform/module_loader.h"
#include "platform/text_recognition_calls.h"

namespace murla::platform {

TextRecognition recognizeText(const std::string& imagePath) {
  // Loaded once, on the first recognition; a missing module or one from
  // another build reads as a missing engine.
  const auto* calls = moduleCalls<TextRecognitionCalls>(kTextRecognitionModule, kTextRecognitionEntry);
  if (!calls) {
    TextRecognition missing;
    missing.outcome = TextRecognition::Outcome::engineMissing;
    return missing;
  }
  return calls->recognize(imagePath);
}

}  // namespace murla::platform
