/*
 * Keeps a process-wide list of platform ids and converts ImPlatform to and from JSON.
 * Unregistering only switches an entry off, and registering the same id again switches it back on,
 * so texts are never erased. `ids` and `known` run in parallel by index under one mutex. Decoding
 * accepts only ids that are switched on, whereas encoding does no lookup, so a value whose
 * platform was switched off still encodes but no longer decodes.
 */
#include "runtime/events/im_platform.h"

#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_codec.h"
#include "common/json_decode_context.h"

namespace tarvo::runtime::events {
namespace {

struct Registry {
  std::mutex mutex;
  // Guarded by `mutex`. A deque keeps every text where it is, so an identity handed out stays valid after
  // its platform is taken off again.
  std::deque<std::string> ids;
  std::deque<bool> known;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ImPlatform register_im_platform(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < r.ids.size(); ++i)
    if (r.ids[i] == id) {
      // Reusing the old entry keeps one text per id, however often it is taken off and registered
      // again.
      r.known[i] = true;
      return ImPlatform(r.ids[i]);
    }
  // `known` grows first: if adding the text throws, it is longer than `ids`, never shorter, and
  // loops bounded by ids.size() stay in range.
  r.known.push_back(true);
  return ImPlatform(r.ids.emplace_back(id));
}

void unregister_im_platform(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < r.ids.size(); ++i)
    if (r.ids[i] == id) r.known[i] = false;
}

std::optional<ImPlatform> find_im_platform(std::string_view id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < r.ids.size(); ++i)
    if (r.known[i] && r.ids[i] == id) return ImPlatform(r.ids[i]);
  return std::nullopt;
}

std::vector<ImPlatform> registered_im_platforms() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<ImPlatform> all;
  for (std::size_t i = 0; i < r.ids.size(); ++i)
    if (r.known[i]) all.emplace_back(r.ids[i]);
  return all;
}

}  // namespace tarvo::runtime::events

namespace tarvo {

bool JsonCodec<runtime::events::ImPlatform>::decode(const nlohmann::json& value,
                                                    runtime::events::ImPlatform& out, DecodeContext& cx) {
  const std::string* name = json_detail::variant_name(value);
  if (!name) return cx.invalid_type(value, "string or map");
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
