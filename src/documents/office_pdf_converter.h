#pragma once
// The Office-to-PDF converter the converter mode uses, behind an interface so another converter can take
// its place. Its error texts reach the host verbatim, whatever converter stands behind it:
//   "unsupported file format: <extension as written>" / "unsupported file format: no file extension"
//   "I/O error: <cause>", "parse error: <detail>", "render error: <detail>",
//   "file is encrypted/password-protected and cannot be converted".
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::documents {

enum class OfficeFormat { docx, pptx, xlsx };

struct OfficePdf {
  std::string pdf;
  std::vector<std::string> warnings;  // their text forms, in the converter's order
};

class OfficePdfConverter {
 public:
  virtual ~OfficePdfConverter() = default;
  // The converter's name and version, for the cache's record of what produced a preview.
  virtual std::string source() const = 0;
  virtual std::string version() const = 0;
  virtual Result<OfficePdf> convert_bytes(std::string_view document, OfficeFormat format) = 0;
  // The format comes from the file's extension; the file is read whole and converted as bytes.
  Result<OfficePdf> convert_path(const std::filesystem::path& path);
};

// The headless office suite installed on this machine (soffice on PATH); each run gets a profile and HOME
// of its own in a temporary folder that is removed afterwards, and its output never reaches ours.
std::unique_ptr<OfficePdfConverter> make_office_pdf_converter();

// Removes the scratch folders of conversions whose process is gone (killed mid-conversion) from the system's
// temporary folder: only this user's, named with the id of the process that made them, and only when no
// process of that id runs (another data home's converter keeps its own). Answers how many went.
std::size_t sweep_abandoned_office_scratch();

// The extension of a file name as the converter reads it: the text after the last dot, a leading dot
// belonging to the name; absent without one or when it is not UTF-8.
std::optional<std::string> office_file_extension(const std::filesystem::path& path);

}  // namespace tarvo::documents
