#pragma once
// Reading a workbook package: whole entries under the preview's size bound, relationships parts and their
// targets.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace tarvo::plugin::skill {
class ZipReader;
}

namespace tarvo::documents::xlsx {

inline constexpr std::uint64_t kPackageEntryLimit = 33554432;
// The rows of a worksheet a preview shows.
inline constexpr std::uint32_t kWorksheetRowLimit = 20000;

// The entry's whole content. Errors: "XLSX entry '<n>' is too large" (over the bound by its recorded size;
// nothing read), "Cannot read XLSX entry '<n>': <cause>" (missing, damaged, or data that runs past or stops
// short of its recorded size or fails its checksum).
Result<std::string> read_package_entry(plugin::skill::ZipReader& archive, std::string_view name);

// A worksheet's text for the preview. Within the entry bound it is the whole part. A larger part is read
// as a stream: its rows up to row `keep_rows`, then everything from the end of its sheet data on (merged
// ranges, conditional formats, links, the drawing reference), so the rows past the cut are inflated and
// dropped, never held; what is kept must itself fit the bound. The errors are those of
// read_package_entry.
struct WorksheetText {
  std::string xml;
  bool rows_cut = false;  // rows past `keep_rows` were left out
};
Result<WorksheetText> read_worksheet_entry(plugin::skill::ZipReader& archive, std::string_view name,
                                           std::uint32_t keep_rows);

struct Relationship {
  std::string target;
  std::string type;  // empty when the part gives none
};
using Relationships = std::unordered_map<std::string, Relationship>;

// xl/worksheets/sheet1.xml → xl/worksheets/_rels/sheet1.xml.rels; workbook.xml → _rels/workbook.xml.rels.
std::string relationships_part_name(std::string_view part);
// Every Relationship with Id and Target (a later Id replaces an earlier). Error: "Cannot parse package
// relationships: " + the XML error.
Result<Relationships> read_relationships(std::string_view xml);
// The entry a target names from its source part: "\" read as "/", a leading "/" from the package root,
// else from the source's folder; "." and empty segments dropped, ".." going up (never above the root).
std::string resolve_relationship_target(std::string_view source_part, std::string_view target);

}  // namespace tarvo::documents::xlsx
