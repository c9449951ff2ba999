#pragma once
// Text in an image, line by line in reading order, with each line's
// confidence between 0 and 1 (tesseract, English). Blocks the calling
// thread for as long as recognition takes: never call it on the main queue.

#include <string>
#include <vector>

namespace murla::platform {

struct RecognizedLine {
  std::string text;  // UTF-8, without the line break
  double confidence = 0;
};

struct TextRecognition {
  enum class Outcome {
    recognized,     // `lines` holds what was found (maybe nothing)
    unloadable,     // the file is not an image that can be read
    engineMissing,  // the engine or its English data is not installed
  };
  Outcome outcome = Outcome::recognized;
  std::vector<RecognizedLine> lines;
};

// The Debian package that holds the English recognition data.
inline constexpr const char* kRecognitionDataPackage = "tesseract-ocr-eng";

TextRecognition recognizeText(const std::string& imagePath);

}  // namespace murla::platform
