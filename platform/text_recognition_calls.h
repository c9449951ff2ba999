#pragma once
// What the text recognition module (platform/text_recognition_module.cpp)
// hands the program, by a C entry point that platform/text_recognition.cpp
// finds with dlsym (platform/module_loader.h says where the module is).

#include "platform/text_recognition.h"

namespace murla::platform {

struct TextRecognitionCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 1;
  int version;
  TextRecognition (*recognize)(const std::string& imagePath);
};

inline constexpr const char* kTextRecognitionEntry = "murla_text_recognition_calls";
inline constexpr const char* kTextRecognitionModule = "libmurla-text-recognition.so";

}  // namespace murla::platform
