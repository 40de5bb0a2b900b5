/*
 * Converts queued messages, and the tagged values inside them, between C++ and JSON. The record
 * codec of PendingItem reaches the codecs here for the source, origin and output binding; the last
 * two share one templated reader but have their own writers. IM sources are looked up in the
 * platform registry, so a platform must be registered before items naming it are read. A decoder
 * that fails reports through the DecodeContext, returns false and leaves `out` as it was.
 */
#include "runtime/events/pending_item.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_record.h"

namespace tarvo {
namespace {

// The external form of a union whose only variant with fields is "im": a bare string names a variant
// without fields ({"name": null} reads alike), {"im": {...}} carries the IM fields. `unit_names` are the
// field-less variants in declared order.
template <class Union, class ImVariant, class... Units>
bool decode_external(const nlohmann::json& j, Union& out, DecodeContext& cx,
                     std::initializer_list<std::string_view> unit_names, std::string_view union_name) {
  std::vector<std::string_view> expected(unit_names);
  expected.push_back("im");
  const auto pick_unit = [&](const std::string& name) -> int {
    int i = 0;
    for (auto n : unit_names) {
      if (n == name) return i;
      ++i;
    }
    return -1;
  };
  // Assigns the type at position `index` of Units; the fold counts through the pack and stops at
  // the match. For TurnOrigin "remoteWeb" gives index 1, so App is passed over at 0 and RemoteWeb
  // assigned. The names must therefore be given in the same order as the types.
  const auto set_unit = [&](int index) {
    int i = 0;
    (void)((i++ == index ? (out = Units{}, true) : false) || ...);
  };
  if (j.is_string()) {
    const auto& name = j.get_ref<const std::string&>();
    // A known name, but one that needs fields, so it gets its own error instead of "unknown
    // variant".
    if (name == "im") return cx.fail("invalid type: unit variant, expected struct variant");
    const int index = pick_unit(name);
    if (index < 0) return cx.unknown_variant(name, expected);
    set_unit(index);
    return true;
  }
  if (!j.is_object()) return cx.invalid_type(j, "enum " + std::string(union_name));
  // Refuses {} as well as two tags at once, and makes begin() below valid to read.
  if (j.size() != 1) return cx.invalid_value(j, "map with a single key");
  const auto& name = j.begin().key();
  const auto& body = j.begin().value();
  if (name == "im") {
    // Decoded into a local so that a failure halfway through the fields leaves `out` untouched.
    ImVariant value{};
    if (!JsonCodec<ImVariant>::decode(body, value, cx)) {
      cx.in_key(name);
      return false;
    }
    out = std::move(value);
    return true;
  }
  const int index = pick_unit(name);
  if (index < 0) return cx.unknown_variant(name, expected);
  // {"app": null} passes, {"app": {}} does not.
  if (!body.is_null()) {
    cx.invalid_type(body, "unit variant");
    cx.in_key(name);
    return false;
  }
  set_unit(index);
  return true;
}

}  // namespace

bool JsonCodec<runtime::events::TurnOrigin>::decode(const nlohmann::json& j, runtime::events::TurnOrigin& out,
                                            DecodeContext& cx) {
  namespace o = runtime::events::turn_origin;
  return decode_external<runtime::events::TurnOrigin, o::Im, o::App, o::RemoteWeb>(j, out, cx, {"app", "remoteWeb"},
                                                                           "TurnOrigin");
}

// After the two field-less variants only Im is left, so std::get cannot throw; a variant added to
// TurnOrigin needs its own branch before it.
nlohmann::ordered_json JsonCodec<runtime::events::TurnOrigin>::encode(const runtime::events::TurnOrigin& value) {
  namespace o = runtime::events::turn_origin;
  if (std::holds_alternative<o::App>(value)) return "app";
  if (std::holds_alternative<o::RemoteWeb>(value)) return "remoteWeb";
  nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
  wrapped.emplace("im", tarvo::encode(std::get<o::Im>(value)));
  return wrapped;
}

bool JsonCodec<runtime::events::OutputBinding>::decode(const nlohmann::json& j, runtime::events::OutputBinding& out,
                                               DecodeContext& cx) {
  namespace b = runtime::events::output_binding;
  return decode_external<runtime::events::OutputBinding, b::Im, b::AppOnly>(j, out, cx, {"appOnly"}, "OutputBinding");
}

nlohmann::ordered_json JsonCodec<runtime::events::OutputBinding>::encode(const runtime::events::OutputBinding& value) {
  namespace b = runtime::events::output_binding;
  if (std::holds_alternative<b::AppOnly>(value)) return "appOnly";
  nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
  wrapped.emplace("im", tarvo::encode(std::get<b::Im>(value)));
  return wrapped;
}

}  // namespace tarvo

namespace tarvo::runtime::events {

// All three conditions count: the same text from an IM chat, or with an attachment, is an ordinary
// message.
bool is_resume_marker(const PendingItem& item) {
  return item.source == PendingSource::App && item.attachments.empty() &&
         item.text == kResumeFromTaskNotification;
}

// The codec writes keys in record order; converting to nlohmann::json, whose objects are sorted
// maps, gives the sorted form.
nlohmann::json serialize_PendingItem(const PendingItem& item) { return nlohmann::json(tarvo::encode(item)); }

nlohmann::json serialize_PendingItems(const std::vector<PendingItem>& items) {
  // Starts as an array so that no items give [] and not null.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(serialize_PendingItem(item));
  return array;
}

Result<PendingItem> read_pending_item(const nlohmann::json& value) {
  return tarvo::decode<PendingItem>(value);
}

}  // namespace tarvo::runtime::events

namespace tarvo {

bool JsonCodec<runtime::events::PendingSource>::decode(const nlohmann::json& value,
                                                       runtime::events::PendingSource& out,
                                                       DecodeContext& cx) {
  const std::string* name = json_detail::variant_name(value);
  if (!name) return cx.invalid_type(value, "string or map");
  if (*name == "app") {
    out = runtime::events::PendingSource::App;
    return true;
  }
  constexpr std::string_view kIm = "im-";
  // "im-telegram" is looked up as "telegram". An id that is not registered falls through to the
  // error below, like a name without the prefix.
  if (std::string_view(*name).substr(0, kIm.size()) == kIm) {
    if (auto platform = runtime::events::find_im_platform(std::string_view(*name).substr(kIm.size()))) {
      out = runtime::events::PendingSource::im(*platform);
      return true;
    }
  }
  // "app", then the registered platforms' sources in the order of registration.
  std::vector<std::string> names = {"app"};
  for (const runtime::events::ImPlatform& platform : runtime::events::registered_im_platforms())
    names.push_back(encode(runtime::events::PendingSource::im(platform)).get<std::string>());
  // Views into `names`, taken only once it is full: growing the vector could move the strings and
  // leave the views dangling.
  std::vector<std::string_view> expected(names.begin(), names.end());
  return cx.unknown_variant(*name, expected);
}

nlohmann::ordered_json JsonCodec<runtime::events::PendingSource>::encode(
    const runtime::events::PendingSource& value) {
  auto platform = value.platform();
  if (!platform) return "app";
  return "im-" + std::string(platform->id());
}

}  // namespace tarvo
