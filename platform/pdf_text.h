#pragma once
// The text of a PDF document, page by page, as the PDF library extracts it
// (QtPdf). Any thread; documents are not shared between calls.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace murla::platform {

struct PdfText {
  // The text of pages 0 .. min(pageCount, maxPages) - 1 in order (UTF-8);
  // a page without text gives an empty string.
  std::vector<std::string> pages;
  // Every page of the document, also those not read.
  std::size_t pageCount = 0;
};

// Nothing when the file cannot be opened as a PDF (missing, unreadable,
// damaged, protected by a password).
std::optional<PdfText> readPdfText(const std::string& path, std::size_t maxPages);

}  // namespace murla::platform
