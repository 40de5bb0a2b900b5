#pragma once
// The failure text of enabling phone remote access when the remote-access component cannot be installed.
#include <string>

#include "runtime/managed_runtimes/errors.h"

namespace tarvo::web_api {

// "无法安装手机远程访问组件：" + the runtime manager's text.
inline std::string remote_access_install_failure_text(
    const runtime::managed_runtimes::RuntimeManagerError& error) {
  return "无法安装手机远程访问组件：" + error.message();
}

}  // namespace tarvo::web_api
