#pragma once
// Copying a local file to a place the user chose. Blocking: callers run it on a blocking worker.
#include <string>

#include "common/result.h"

namespace tarvo::server {

// The source must be an absolute path of a regular file (the shell checks' texts); the destination must be
// absolute ("保存目标必须是绝对路径：" + destination), not a folder ("保存目标是目录，不能覆盖：" +
// destination) and, when it exists, a regular file ("保存目标不是普通文件，不能覆盖：" + destination: a FIFO, a
// device, a socket). When both name the same file nothing is copied; otherwise missing parent folders are
// created and an existing file is replaced. Gives the destination exactly as given.
Result<std::string> save_file_as(const std::string& source, const std::string& destination);
// The name the local-file save-as route calls it by.
inline Result<std::string> save_local_file_as(const std::string& source, const std::string& destination) {
  return save_file_as(source, destination);
}

}  // namespace tarvo::server
