#pragma once
// The JSON answer from which the front end renders one local file inline: text, Markdown, CSV, code with its
// highlighting language, images as data URLs, HTML pages as capability URLs, or "unsupported" with a reason.
// Every error's message is the whole answer text (status 422).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::documents {

class PreviewCapabilityRegistry;

inline constexpr std::uint64_t kFilePreviewLimitBytes = 16'777'216;
inline constexpr std::uint64_t kCodePreviewLimitBytes = 2'097'152;
inline constexpr std::string_view kNoInlinePreviewReason = "Web 版暂不支持此格式的内嵌预览，请下载后查看";

// The last component of the path as text, or "unknown" when there is none or it is not UTF-8.
std::string file_name_or_unknown(const std::filesystem::path& path);

// {kind: "unsupported", fileName, reason}.
nlohmann::json unsupported_preview_payload(std::string file_name, std::string reason);

// The text after the last "." of the last component, unless that "." is its first character (".env" has
// none, "a." an empty one), lower-cased in ASCII; none when there is no such text or it is not UTF-8.
std::optional<std::string> preview_extension(const std::filesystem::path& path);

// The highlighting language of a code file by its whole name (".env", "makefile", "dockerfile", any letter
// case) or else by its extension; none for every other file and for names that are not UTF-8.
std::optional<std::string> code_language(const std::filesystem::path& path);

// Which of the preview forms the dispatch sends a path to.
enum class PreviewRoute { Html, Document, Inline };
PreviewRoute preview_route(const std::filesystem::path& path);

// A text, Markdown, CSV, code, image or unsupported answer for the file (links followed), at most 16 MiB.
Result<nlohmann::json> build_file_preview_payload(const std::filesystem::path& path);

// An HTML page: its canonical folder registered as a `Directory` capability, answered with the URL naming
// the resolved file. The page's bytes are not read.
Result<nlohmann::json> build_html_preview(PreviewCapabilityRegistry& registry,
                                          const std::filesystem::path& path);

}  // namespace tarvo::documents
