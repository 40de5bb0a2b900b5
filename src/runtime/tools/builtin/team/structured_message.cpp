/*
 * Converts StructuredMessage to and from JSON with one record per variant, used in both directions
 * so that reading and writing agree on the field names. Decoding reads the tag first, turns it
 * into an index and lets the index pick the record; encoding visits the held alternative and puts
 * the tag in front of its fields. That index ties together the tag list, the alternatives of the
 * variant, the field counts and the switch in decode_variant(), so all of them must keep the same
 * order.
 */
#include "runtime/tools/builtin/team/structured_message.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_record.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

namespace m = structured_message;

// Records of the variants. The names are what the positional form's length errors quote; optionals take
// or_default() so a short array leaves them absent instead of failing.
auto text_record() {
  return record("variant StructuredMessage::Text", field("content", &m::Text::content)).accept_array();
}
// The array ["shutdown_request"] is complete: nothing follows the tag, so `reason` stays absent.
auto shutdown_request_record() {
  return record("variant StructuredMessage::ShutdownRequest",
                field("reason", &m::ShutdownRequest::reason).skip_if_none().or_default())
      .accept_array();
}
// Only `reason` may be missing: ["shutdown_response","r1",true] decodes, while
// ["shutdown_response","r1"] lacks `approve` and fails.
auto shutdown_response_record() {
  return record("variant StructuredMessage::ShutdownResponse",
                field("request_id", &m::ShutdownResponse::request_id),
                field("approve", &m::ShutdownResponse::approve),
                field("reason", &m::ShutdownResponse::reason).skip_if_none().or_default())
      .accept_array();
}
auto plan_request_record() {
  return record("variant StructuredMessage::PlanApprovalRequest",
                field("request_id", &m::PlanApprovalRequest::request_id),
                field("plan", &m::PlanApprovalRequest::plan))
      .accept_array();
}
auto plan_response_record() {
  return record("variant StructuredMessage::PlanApprovalResponse",
                field("request_id", &m::PlanApprovalResponse::request_id),
                field("approve", &m::PlanApprovalResponse::approve),
                field("feedback", &m::PlanApprovalResponse::feedback).skip_if_none().or_default())
      .accept_array();
}

// Decodes into a local value first, so `out` keeps its former content when the record fails.
template <class T, class Spec>
bool decode_as(const Spec& spec, const nlohmann::json& fields, StructuredMessage& out, DecodeContext& cx) {
  T value{};
  if (!json_detail::decode_record(spec, fields, value, cx)) return false;
  out = std::move(value);
  return true;
}

// Decodes the variant named by `index` from `fields` (the object itself, or the array of field elements).
bool decode_variant(std::size_t index, const nlohmann::json& fields, StructuredMessage& out, DecodeContext& cx) {
  // The case numbers are positions in kStructuredMessageTags. The default stands for 4, as
  // tag_index() yields 0 to 4.
  switch (index) {
    case 0: return decode_as<m::Text>(text_record(), fields, out, cx);
    case 1: return decode_as<m::ShutdownRequest>(shutdown_request_record(), fields, out, cx);
    case 2: return decode_as<m::ShutdownResponse>(shutdown_response_record(), fields, out, cx);
    case 3: return decode_as<m::PlanApprovalRequest>(plan_request_record(), fields, out, cx);
    default: return decode_as<m::PlanApprovalResponse>(plan_response_record(), fields, out, cx);
  }
}

// Fields per variant without the tag, in tag order. Optional fields count too, since these are
// upper limits for the array form.
constexpr std::size_t kFieldCounts[] = {1, 1, 3, 2, 3};

// The match is exact, case included. `index` is written only on a match, so callers must not use
// it after a failure.
bool tag_index(const nlohmann::json& tag, std::size_t& index, DecodeContext& cx) {
  if (!tag.is_string()) return cx.invalid_type(tag, "variant identifier");
  const auto& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kStructuredMessageTags); ++i) {
    if (kStructuredMessageTags[i] == name) {
      index = i;
      return true;
    }
  }
  return cx.unknown_variant(name, std::vector<std::string_view>(std::begin(kStructuredMessageTags),
                                                                 std::end(kStructuredMessageTags)));
}

// An object may hold its tag at any position, an array must have it first. The place of a bad tag
// is added to the error after tag_index() has failed, because that function does not know which
// form it came from.
bool decode_message(const nlohmann::json& j, StructuredMessage& out, DecodeContext& cx) {
  std::size_t index = 0;
  if (j.is_object()) {
    auto tag = j.find("type");
    if (tag == j.end()) return cx.missing_field("type");
    if (!tag_index(*tag, index, cx)) {
      cx.in_key("type");
      return false;
    }
    return decode_variant(index, j, out, cx);
  }
  if (j.is_array()) {
    if (j.empty()) return cx.missing_field("type");
    if (!tag_index(j[0], index, cx)) {
      cx.in_index(0);
      return false;
    }
    // Drops the tag: ["text","hi"] leaves ["hi"]. With the tag alone the range is empty and the
    // result is still an array, as the positional form needs.
    const nlohmann::json fields(j.begin() + 1, j.end());
    const std::size_t expected = kFieldCounts[index];
    // Surplus elements are turned down before the record sees them: ["text","hi","x"] leaves 2
    // where 1 is allowed. Too few are left to the record, which knows what may be absent.
    if (fields.size() > expected) {
      return cx.invalid_length(fields.size(), expected == 1 ? std::string("1 element in sequence")
                                                            : std::to_string(expected) + " elements in sequence");
    }
    return decode_variant(index, fields, out, cx);
  }
  // A plain string ends here as well, which lets parse_message_argument() try a value directly
  // before reading it as JSON text.
  return cx.invalid_type(j, "internally tagged enum StructuredMessage");
}

}  // namespace

std::string_view StructuredMessage::kind() const { return kStructuredMessageTags[index()]; }

Result<StructuredMessage> decode_structured_message(const nlohmann::json& value) {
  DecodeContext cx(false);
  StructuredMessage out;
  if (decode_message(value, out, cx)) return out;
  return fail(cx.error());
}

Result<StructuredMessage> decode_structured_message_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  // The flag differs from the decoder above because the source text is at hand here, and
  // error_in() needs it to give a position.
  DecodeContext cx(true);
  StructuredMessage out;
  if (decode_message(*parsed, out, cx)) return out;
  return fail(cx.error_in(text));
}

// ordered_json keeps the order of insertion, where the default type would sort the keys and put
// "approve" before "type". A ShutdownResponse with r1, true and no reason gives
// {"type":"shutdown_response","request_id":"r1","approve":true}.
std::string encode_structured_message(const StructuredMessage& message) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o.emplace("type", std::string(message.kind()));
  nlohmann::ordered_json fields = std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        // One branch is compiled in for each alternative. A new alternative needs its own, or the
        // lambda would end without returning a value.
        if constexpr (std::is_same_v<T, m::Text>) return json_detail::encode_record(text_record(), v);
        if constexpr (std::is_same_v<T, m::ShutdownRequest>)
          return json_detail::encode_record(shutdown_request_record(), v);
        if constexpr (std::is_same_v<T, m::ShutdownResponse>)
          return json_detail::encode_record(shutdown_response_record(), v);
        if constexpr (std::is_same_v<T, m::PlanApprovalRequest>)
          return json_detail::encode_record(plan_request_record(), v);
        if constexpr (std::is_same_v<T, m::PlanApprovalResponse>)
          return json_detail::encode_record(plan_response_record(), v);
      },
      message.as_variant());
  for (auto it = fields.begin(); it != fields.end(); ++it) o.emplace(it.key(), std::move(it.value()));
  return to_json_text(o);
}

}  // namespace tarvo::runtime::tools::builtin::team
