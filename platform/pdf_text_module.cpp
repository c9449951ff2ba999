// Reading a PDF's text through Qt PDF (and the PDF engine under it), a
// module loaded on the first PDF read: a start loads none of it.
#include "platform/pdf_text.h"
#include "platform/pdf_text_calls.h"

#include <QPdfDocument>
#include <QPdfSelection>
#include <QString>

#include <algorithm>

namespace murla::platform {

namespace {

std::optional<PdfText> read(const std::string& path, std::size_t maxPages) {
  QPdfDocument document;
  if (document.load(QString::fromStdString(path)) != QPdfDocument::Error::None) return std::nullopt;
  PdfText result;
  const int count = std::max(document.pageCount(), 0);
  result.pageCount = static_cast<std::size_t>(count);
  const int read = static_cast<int>(std::min<std::size_t>(result.pageCount, maxPages));
  result.pages.reserve(static_cast<std::size_t>(read));
  for (int page = 0; page < read; ++page) result.pages.push_back(document.getAllText(page).text().toStdString());
  document.close();
  return result;
}

}  // namespace

}  // namespace murla::platform

extern "C" __attribute__((visibility("default"))) const void* murla_pdf_text_calls() {
  static const murla::platform::PdfTextCalls calls{murla::platform::PdfTextCalls::kVersion, &murla::platform::read};
  return &calls;
}
