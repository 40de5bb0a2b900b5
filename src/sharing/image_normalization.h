#pragma once
// The safe conversion of a mislabelled generated image for a public share: read within the byte cap,
// decoded within fixed memory limits, turned upright by its EXIF orientation and encoded again as a plain
// PNG (RGBA8) or baseline JPEG (quality 95, 4:4:4, JFIF) whose extension tells the truth. Only the pixels
// survive: no ICC profile, no EXIF, no other metadata. Synchronous; writes no file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sharing/share_file_checks.h"

namespace tarvo::sharing {

struct NormalizedShareImage {
  std::vector<std::uint8_t> bytes;
  std::string normalized_file_name;
  std::string format;  // "png" or "jpeg"
};

// What an image's header tells without decoding its pixels.
struct ShareImageInfo {
  ShareImageKind kind = ShareImageKind::Other;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t decoded_bytes = 0;  // the decoder's own pixel buffer
};

// Reads only the header of the file (size 1 to `size_cap`), with the format taken from its content; fails
// with the conversion's texts for a format other than PNG or JPEG or sizes past the limits.
Result<ShareImageInfo> probe_share_image_file(const std::filesystem::path& path, std::uint64_t size_cap);

// The encoders' sink: appends whole slices only, never past the byte cap, and stops on cancellation.
class ShareImageOutput {
 public:
  ShareImageOutput(CancelToken cancel, std::uint64_t byte_cap) : cancel_(std::move(cancel)), cap_(byte_cap) {}
  Status write(std::span<const std::uint8_t> bytes);
  bool cap_exceeded() const { return cap_exceeded_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  CancelToken cancel_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
  bool cap_exceeded_ = false;
  std::vector<std::uint8_t> bytes_;
};

// EXIF orientation 1-8 of a TIFF block ("II"/"MM" header), 1 when it declares none; fails on a damaged
// block.
Result<int> exif_orientation(std::string_view tiff);

Result<NormalizedShareImage> normalize_share_image(const std::filesystem::path& path,
                                                   std::string_view file_name, std::uint64_t byte_cap,
                                                   const CancelToken& cancel);

}  // namespace tarvo::sharing
