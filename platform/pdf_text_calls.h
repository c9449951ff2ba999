#pragma once
// What the PDF text module (platform/pdf_text_module.cpp) hands the program,
// by a C entry point that platform/pdf_text.cpp finds with dlsym
// (platform/module_loader.h says where the module is).

#include "platform/pdf_text.h"

namespace murla::platform {

struct PdfTextCalls {
  // Raised whenever a member changes, so that a module from another build is
  // refused rather than called wrongly.
  static constexpr int kVersion = 1;
  int version;
  std::optional<PdfText> (*read)(const std::string& path, std::size_t maxPages);
};

inline constexpr const char* kPdfTextEntry = "murla_pdf_text_calls";
inline constexpr const char* kPdfTextModule = "libmurla-pdf-text.so";

}  // namespace murla::platform
