#include "platform/pdf_text.h"

#include <QPdfDocument>
#include <QPdfSelection>
#include <QString>

#include <algorithm>

namespace murla::platform {

std::optional<PdfText> readPdfText(const std::string& path, std::size_t maxPages) {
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

}  // namespace murla::platform
