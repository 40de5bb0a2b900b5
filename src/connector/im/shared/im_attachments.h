#pragma once
// The attachment records of an inbound message's downloaded files and the text of its turn, the same for
// every platform: images are told by their first bytes, then their declared type, then their name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runtime/pending/chat_attachment_ref.h"

namespace tarvo::connector::im::shared {

enum class DetectedImageKind { Jpeg, Png, Gif, Webp, Svg, None };

// The first matching rule decides: magic bytes, SVG text in the first 512 bytes, the declared MIME type
// (trimmed, case-insensitive), the file name's extension.
DetectedImageKind detect_image_kind(std::string_view header, std::string_view file_name,
                                    const std::optional<std::string>& declared_mime);
// "image/jpeg", "image/png", "image/gif", "image/webp"; none for SVG and none.
std::optional<std::string> image_kind_mime(DetectedImageKind kind);

// The record of one downloaded file; reads its first 16 bytes (an unreadable file has no header). Never
// fails.
runtime::chat::ChatAttachmentRef build_im_attachment(std::string id, std::string file_name,
                                                     std::string file_path, std::uint64_t size,
                                                     bool marked_as_file, std::string file_type,
                                                     std::optional<std::string> declared_mime);

// The MIME type of a downloaded IM file by its extension (ASCII case ignored); none outside the platforms'
// table (images, PDF, Office documents, text, CSV, JSON, ZIP).
std::optional<std::string> download_mime_type(std::string_view extension);

// The last step of an attachment download: the written temporary file becomes `stored`, or is removed when
// a file of that name (the same content) is there already; "rename: <error>" leaves no temporary behind.
// Blocking.
Status settle_downloaded_file(const std::filesystem::path& temporary, const std::filesystem::path& stored);

// "file:///" + the path with forward slashes for a drive path, else "file://" + the path.
std::string im_attachment_address(std::string_view path);

// The sender label (groups only), the text, one link per attachment and a closing note naming the
// downloads that failed, joined by blank lines.
std::string compose_im_turn_text(bool one_to_one, std::string_view sender_label, std::string_view text,
                                 const std::vector<runtime::chat::ChatAttachmentRef>& attachments,
                                 const std::vector<std::string>& failed_names);

}  // namespace tarvo::connector::im::shared
