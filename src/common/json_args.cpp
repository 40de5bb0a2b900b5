/*
 * Reads single members out of an argument object, answering with a copy or with one shared error
 * text that names the member.
 */
#include "common/json_args.h"

namespace tarvo {

namespace {
std::string missing_text(std::string_view key) { return "缺少或无效的 " + std::string(key) + " 参数"; }
}  // namespace

Result<nlohmann::json> require_request_object(const nlohmann::json& args) {
  if (args.is_object()) {
    auto it = args.find("request");
    if (it != args.end() && it->is_object()) return *it;
  }
  return fail(missing_text("request"));
}

Result<std::string> require_string_arg(const nlohmann::json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    // A member of another kind, null included, fails like an absent one.
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(missing_text(key));
}

}  // namespace tarvo
