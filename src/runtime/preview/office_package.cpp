/*
 * Checks that an Office file is a plausible package by walking its zip entries once, adding up
 * declared sizes and looking for two required names. Cheap checks come first (readable file, valid
 * archive, entry count, known extension), and the first failure returns its message.
 */
#include "runtime/preview/office_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/files.h"
#include "plugin/skill/zip_reader.h"

namespace tarvo::runtime::preview {

namespace {

// The match is case-sensitive, so "DOCX" gets the empty view, which the caller reports as an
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
    // next() must come first, since this acts on the entry it moved to.
    if (auto opened = zip.open_data(); !opened)
      return fail("Invalid Office document entry: " + opened.error().full_text());
    const std::uint64_t size = entry->uncompressed_size;
    // Saturates at the maximum instead of wrapping; a wrapped sum would be small and slip under
    // the limit.
    total = total > std::numeric_limits<std::uint64_t>::max() - size
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
    // Exactly 524288000 (500 * 1024 * 1024) still passes. Two entries of 300000000 each give
    // 600000000 and fail on the second.
    if (total > kOfficeExpandedLimit) return fail("Office document expands beyond the 500 MB preview limit");
    if (entry->name == "[Content_Types].xml") saw_content_types = true;
    if (entry->name == required) saw_required = true;
  }
  if (!saw_content_types || !saw_required) return fail("Office document is missing required package entries");
  return {};
}

}  // namespace tarvo::runtime::preview
