#pragma once
// The comments and pictures of one worksheet, followed from its package relationships: comment texts and
// authors under per-part limits, picture anchors of its drawing, and each image checked by its first
// bytes and embedded as a data URL within one workbook-wide budget. Problems are warnings, never failures.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::plugin::skill {
class ZipReader;
}

namespace tarvo::documents::xlsx {

inline constexpr std::uint32_t kImageCountLimit = 64;
inline constexpr std::uint64_t kImageBytesLimit = 16777216;
inline constexpr std::uint64_t kImageSizeLimit = 5242880;
inline constexpr std::size_t kCommentCountLimit = 1000;
inline constexpr std::size_t kCommentBytesLimit = 2097152;
inline constexpr std::size_t kCommentTextLimit = 65536;

struct ImageBudget {
  std::uint32_t remaining_count = kImageCountLimit;
  std::uint64_t remaining_bytes = kImageBytesLimit;
};

struct PreviewImage {
  std::string id;
  std::string data_url;
  std::uint32_t from_row = 0;
  std::uint32_t from_column = 0;
  float from_row_offset = 0;
  float from_column_offset = 0;
  std::optional<std::uint32_t> to_row;
  std::optional<std::uint32_t> to_column;
  std::optional<float> to_row_offset;
  std::optional<float> to_column_offset;
  std::optional<float> width;
  std::optional<float> height;
  std::optional<std::string> alt_text;
  bool operator==(const PreviewImage&) const = default;
};

struct CellComment {
  std::optional<std::string> author;
  std::string text;
  bool operator==(const CellComment&) const = default;
};

struct SheetObjects {
  std::vector<PreviewImage> images;
  std::vector<std::pair<std::string, std::string>> warnings;  // (category, message)
  std::map<std::string, CellComment> comments;
};

SheetObjects read_sheet_objects(plugin::skill::ZipReader& archive, std::string_view sheet_entry,
                                std::string_view sheet_xml, ImageBudget& budget);

// The longest start of `text` of at most `limit` bytes that ends on a whole UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

}  // namespace tarvo::documents::xlsx
