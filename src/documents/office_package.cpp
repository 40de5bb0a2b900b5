/*
 * Checks made on raw files before they are handled as Office packages or PDFs. The package check
 * walks the archive entries once, adding up declared sizes while it looks for two part names, and
 * ends at the first failure. The encryption check goes by bytes instead: it compares the file's
 * head, then scans the file for a stream name. Nothing is kept between calls.
 */
#include "documents/office_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/files.h"
#include "plugin/skill/zip_reader.h"

namespace tarvo::documents {

namespace {

// An extension outside these three gives an empty name, which validate_office_package takes as an
// unsupported format.
std::string_view required_part(std::string_view extension) {
  if (extension == "docx") return "word/document.xml";
  if (extension == "xlsx") return "xl/workbook.xml";
  if (extension == "pptx") return "ppt/presentation.xml";
  return {};
}

}  // namespace

Status validate_office_package(const std::filesystem::path& document, std::string_view extension) {
  // Opened once here so that an unreadable file and a file that is no archive read apart.
  const int fd = ::open(document.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot read Office file: " + platform::os_error(errno).message());
  ::close(fd);
  auto reader = plugin::skill::ZipReader::open(document);
  if (!reader) return fail("Invalid Office document archive: " + reader.error().full_text());
  auto& zip = **reader;
  if (zip.entry_count() > kOfficeEntryLimit) return fail("Office document contains too many archive entries");
  const std::string_view required = required_part(extension);
  if (required.empty()) return fail("Unsupported Office format");

  std::uint64_t total = 0;
  bool saw_content_types = false;
  bool saw_required = false;
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    auto entry = zip.next();
    if (!entry) return fail("Invalid Office document entry: " + entry.error().full_text());
    if (auto opened = zip.open_data(); !opened)
      return fail("Invalid Office document entry: " + opened.error().full_text());
    const std::uint64_t size = entry->uncompressed_size;
    // The sum saturates instead of wrapping: with total at 1 and a declared size of 2^64-1, plain
    // addition would give 0 and stay under the limit.
    total = total > std::numeric_limits<std::uint64_t>::max() - size
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
    if (total > kOfficeExpandedLimit) return fail("Office document expands beyond the 500 MB preview limit");
    if (entry->name == "[Content_Types].xml") saw_content_types = true;
    if (entry->name == required) saw_required = true;
  }
  if (!saw_content_types || !saw_required) return fail("Office document is missing required package entries");
  return {};
}

std::string read_file_head(const std::filesystem::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string head(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    // A read may return fewer bytes than asked, so the loop goes on to the limit or the end of the
    // file. A read error also ends it, and what was gathered so far is returned.
    const ssize_t n = ::read(fd, head.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

bool is_encrypted_office_file(const std::filesystem::path& file) {
  static constexpr std::string_view kCompoundFile("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // Directory entry names are UTF-16LE.
  static constexpr std::string_view kStream("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);
  if (!read_file_head(file, kCompoundFile.size()).starts_with(kCompoundFile)) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Chunks overlap by the name's length less one, so a name across two reads is still found.
  std::string window;
  std::string chunk(65536, '\0');
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.append(chunk.data(), static_cast<std::size_t>(n));
    if (window.find(kStream) != std::string::npos) {
      found = true;
      break;
    }
    // Keeps the last 31 bytes, one less than the 32-byte name. If a chunk ends with the first 20
    // bytes of the name, they stay in the window and the next append completes it.
    if (window.size() >= kStream.size()) window.erase(0, window.size() - (kStream.size() - 1));
  }
  ::close(fd);
  return found;
}

// The five-byte marker must lie wholly within the first 1024 bytes, so it starts at offset 1019 at
// the latest. A shorter or empty head is allowed, as substr stops at its end.
bool has_pdf_header(std::string_view head) {
  return head.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

}  // namespace tarvo::documents
