#include "documents/preview_pdf.h"

#include <climits>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>

namespace tarvo::documents {

namespace {

// The reader reports its complaints through one process-wide callback; by default it prints them to
// stderr, which a helper process must never do. The last complaint of the calling thread is kept for a
// debugger's eyes; the answers give only the two forms of reason.
thread_local std::string last_reader_message;

void capture_reader_message(const std::string& message, void*) { last_reader_message = message; }

void install_reader_message_capture() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&capture_reader_message, nullptr); });
}

tl::unexpected<Error> read_error(const std::string& what) { return fail("Cannot read preview PDF: " + what); }
tl::unexpected<Error> parse_error(const std::string& what) {
  return fail("Cannot parse preview PDF: " + what);
}

}  // namespace

void PreviewPdfDeleter::operator()(poppler::document* doc) const { delete doc; }

Result<PreviewPdf> read_preview_pdf(const std::filesystem::path& input_path) {
  install_reader_message_capture();

  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(input_path, ec);
  if (ec) return read_error(ec.message());
  if (size > kMaxPreviewPdfBytes) {
    return parse_error("Invalid");
  }

  poppler::byte_array bytes(static_cast<std::size_t>(size));
  {
    std::ifstream in(input_path, std::ios::binary);
    if (!in) return read_error(std::system_category().message(errno));
    if (size > 0) in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (in.bad() || (size > 0 && static_cast<std::uintmax_t>(in.gcount()) != size)) {
      return read_error(in.bad() ? std::system_category().message(errno) : "file changed while it was read");
    }
  }

  last_reader_message.clear();
  // load_from_data takes the bytes over: the document owns them for its whole life.
  PreviewPdf doc(poppler::document::load_from_data(&bytes));
  // The reasons keep two forms only: "Invalid", or "Decryption(<cause>)" for an encrypted document.
  if (!doc) return parse_error("Invalid");
  if (doc->is_locked()) return parse_error("Decryption(PasswordProtected)");
  return doc;
}

}  // namespace tarvo::documents
