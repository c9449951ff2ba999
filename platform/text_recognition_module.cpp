// The text recognition engine (tesseract, leptonica and the libraries under
// them), a module loaded on the first recognition: a start loads none of it.
#include "platform/text_recognition.h"
#include "platform/text_recognition_calls.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <leptonica/allheaders.h>

#include <omp.h>

#include <memory>
#include <mutex>

namespace murla::platform {

namespace {

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};

std::string withoutTrailingBreaks(const char* raw) {
  std::string s = raw ? raw : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

TextRecognition recognize(const std::string& imagePath) {
  // A file that is no image is an answer here, not a line on standard error.
  static std::once_flag quiet;
  std::call_once(quiet, [] { setMsgSeverity(L_SEVERITY_NONE); });
  TextRecognition result;
  std::unique_ptr<Pix, PixDeleter> pix(pixRead(imagePath.c_str()));
  if (!pix) {
    result.outcome = TextRecognition::Outcome::unloadable;
    return result;
  }
  // Tesseract's parallel loops ask for up to ten threads, which spin while
  // they wait: on a busy machine (a build running) that made a recognition
  // of a second take minutes. Let the runtime size each team to the cores
  // the load leaves free (one, when none are).
  omp_set_dynamic(1);
  tesseract::TessBaseAPI api;
  // The LSTM engine: the accurate one, with its language model correcting
  // words.
  if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    result.outcome = TextRecognition::Outcome::engineMissing;
    return result;
  }
  api.SetImage(pix.get());
  if (api.Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
      do {
        std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        std::string line = withoutTrailingBreaks(raw.get());
        if (line.empty()) continue;
        result.lines.push_back({std::move(line), it->Confidence(tesseract::RIL_TEXTLINE) / 100.0});
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
  }
  api.End();
  return result;
}

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_text_recognition_calls() {
  static const murla::platform::TextRecognitionCalls calls{murla::platform::TextRecognitionCalls::kVersion,
                                                           &murla::platform::recognize};
  return &calls;
}
