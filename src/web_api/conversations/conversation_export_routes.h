#pragma once
// The export routes of a conversation: build its zip archive, download a finished archive and show one in
// the file manager. Archives live in the one exports folder of the data home and are named to the two
// later routes by file name alone; the name is reduced to one plain file name and resolved inside that
// folder (links followed) before anything is read.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/task.h"
#include "common/result.h"
#include "net/http_server.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

// The client's name as one file name ending in ".zip" (byte for byte), else "无效的导出文件名".
Result<std::string> export_zip_file_name(std::string_view requested);

// The canonical path of `candidate` (a name directly in `exports_dir`), checked in order: extension
// exactly "zip" ("只能打开导出的 zip 文件。"), the folder resolves ("导出目录不存在。"), the file resolves
// ("导出文件不存在或已被移动。"), the file lies inside the folder ("只能打开导出目录中的 zip 文件。").
Result<std::filesystem::path> resolve_export_zip(const std::filesystem::path& exports_dir,
                                                 const std::filesystem::path& candidate);

async::Task<net::ServerResponse> post_conversations_export(std::shared_ptr<WebServerState> state,
                                                           net::ServerRequest request);
async::Task<net::ServerResponse> get_conversations_export_download(std::shared_ptr<WebServerState> state,
                                                                   net::ServerRequest request);
async::Task<net::ServerResponse> post_conversations_export_reveal(std::shared_ptr<WebServerState> state,
                                                                  net::ServerRequest request);

}  // namespace tarvo::web_api
