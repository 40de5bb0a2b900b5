#include "updater/transient.h"

#include <string>
#include <string_view>

#include "common/unicode.h"

namespace tarvo::updater {

bool is_transient_download_error(const Error& error) {
  static constexpr std::string_view kTransient[] = {"timeout",
                                                    "timed out",
                                                    "connection reset",
                                                    "connection refused",
                                                    "connection closed",
                                                    "closed",
                                                    "connect",
                                                    "通过错误关闭连接",
                                                    "dns",
                                                    "network",
                                                    "http 5",
                                                    "end of file",
                                                    "decoding response body",
                                                    "size mismatch"};
  const std::string text = unicode::to_lower(error.full_text());
  for (auto needle : kTransient)
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace tarvo::updater
