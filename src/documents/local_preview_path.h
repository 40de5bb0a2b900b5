#pragma once
// A local path sent by the front end (the local preview and the chat image), resolved to a file on disk.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::documents {

// The canonical path of an existing regular file. The text is trimmed and tried as given, then with every
// "/" turned into "\" and every "\" into "/" (so a path written in either style resolves), absolute forms
// only. Errors: "本机预览需要绝对文件路径", "本机预览目标不是常规文件", "无法读取本机文件: " + cause.
Result<std::filesystem::path> resolve_local_preview_path(std::string_view text);

}  // namespace tarvo::documents
