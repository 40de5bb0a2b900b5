#pragma once
// Opening a PDF for preview: the whole file is read into memory and handed to the PDF reader, which keeps it.
#include <filesystem>
#include <memory>

#include "common/result.h"

namespace poppler {
class document;
}

namespace tarvo::documents {

struct PreviewPdfDeleter {
  void operator()(poppler::document* doc) const;
};
using PreviewPdf = std::unique_ptr<poppler::document, PreviewPdfDeleter>;

// Files the reader cannot address (its length is a signed 32-bit number) are refused before being read.
inline constexpr std::uintmax_t kMaxPreviewPdfBytes = 0x7fffffffu;

// The error's message is the whole answer text: "Cannot read preview PDF: ..." for I/O failures,
// "Cannot parse preview PDF: Invalid" for files the reader cannot open as PDF, and
// "Cannot parse preview PDF: Decryption(PasswordProtected)" for encrypted ones it cannot open.
Result<PreviewPdf> read_preview_pdf(const std::filesystem::path& input_path);

}  // namespace tarvo::documents
