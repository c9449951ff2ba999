#include "platform/pdf_text.h"

#include "platform/module_loader.h"
#include "platform/pdf_text_calls.h"

namespace murla::platform {

std::optional<PdfText> readPdfText(const std::string& path, std::size_t maxPages) {
  // Loaded once, on the first read; without the module no PDF can be read.
  const auto* calls = moduleCalls<PdfTextCalls>(kPdfTextModule, kPdfTextEntry);
  if (!calls) return std::nullopt;
  return calls->read(path, maxPages);
}

}  // namespace murla::platform
