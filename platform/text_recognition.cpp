#include "platform/text_recognition.h"

#include "platform/module_loader.h"
#include "platform/text_recognition_calls.h"

namespace murla::platform {

TextRecognition recognizeText(const std::string& imagePath) {
  // Loaded once, on the first recognition; a missing module or one from
  // another build reads as a missing engine.
  static const TextRecognitionCalls* calls = [] {
    const auto* loaded =
        static_cast<const TextRecognitionCalls*>(loadModule(kTextRecognitionModule, kTextRecognitionEntry).calls);
    return loaded && loaded->version == TextRecognitionCalls::kVersion ? loaded : nullptr;
  }();
  if (!calls) {
    TextRecognition missing;
    missing.outcome = TextRecognition::Outcome::engineMissing;
    return missing;
  }
  return calls->recognize(imagePath);
}

}  // namespace murla::platform
