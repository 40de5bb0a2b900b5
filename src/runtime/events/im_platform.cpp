#include "runtime/events/im_platform.h"

#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_decode_context.h"

namespace tarvo::runtime::events {
namespace {

struct Registry {
  std::mutex mutex;
  std::deque<std::string> ids;  // guarded by `mutex`; a deque keeps every text where it is

  Registry() {
    for (ImPlatform builtin : {ImPlatform::Dingtalk, ImPlatform::Feishu, ImPlatform::Wecom,
                               ImPlatform::Wechat, ImPlatform::Telegram, ImPlatform::Whatsapp})
      ids.emplace_back(builtin.id());
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ImPlatform register_im_platform(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const std::string& known : r.ids)
    if (known == id) return ImPlatform(known);
  return ImPlatform(r.ids.emplace_back(id));
}

std::optional<ImPlatform> find_im_platform(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const std::string& known : r.ids)
    if (known == id) return ImPlatform(known);
  return std::nullopt;
}

std::vector<ImPlatform> registered_im_platforms() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<ImPlatform> all;
  for (const std::string& known : r.ids) all.emplace_back(known);
  return all;
}

}  // namespace tarvo::runtime::events

namespace tarvo {

bool JsonCodec<runtime::events::ImPlatform>::decode(const nlohmann::json& value,
                                                    runtime::events::ImPlatform& out, DecodeContext& cx) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    return cx.invalid_type(value, "string or map");
  }
  if (auto known = runtime::events::find_im_platform(*name)) {
    out = *known;
    return true;
  }
  std::vector<runtime::events::ImPlatform> all = runtime::events::registered_im_platforms();
  std::vector<std::string_view> expected;
  for (const runtime::events::ImPlatform& platform : all) expected.push_back(platform.id());
  return cx.unknown_variant(*name, expected);
}

nlohmann::ordered_json JsonCodec<runtime::events::ImPlatform>::encode(
    const runtime::events::ImPlatform& value) {
  return std::string(value.id());
}

}  // namespace tarvo
