#pragma once
// The names of a conversation's export archives (its routes are declared with the other conversation
// routes). Archives live in the one exports folder of the data home and are named to the two
// later routes by file name alone; the name is reduced to one plain file name and resolved inside that
// folder (links followed) before anything is read.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::web_api {

// The refusal of a download or reveal that names no account (403, code "account_required").
inline constexpr const char* kExportNeedsAccountText = "请求未标明账号，无法访问导出文件";

// The client's name as one file name ending in ".zip" (byte for byte), else "无效的导出文件名".
Result<std::string> export_zip_file_name(std::string_view requested);

// The canonical path of `candidate` (a name directly in `exports_dir`), checked in order: extension
// exactly "zip" ("只能打开导出的 zip 文件。"), the folder resolves ("导出目录不存在。"), the file resolves
// ("导出文件不存在或已被移动。"), the file lies inside the folder ("只能打开导出目录中的 zip 文件。").
Result<std::filesystem::path> resolve_export_zip(const std::filesystem::path& exports_dir,
                                                 const std::filesystem::path& candidate);

}  // namespace tarvo::web_api
