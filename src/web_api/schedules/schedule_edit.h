/*
 * Carries the bodies of the schedule create and change routes from JSON to the handlers that store
 * the item. A create body is checked and built into a whole new item, while a change body records
 * which members were sent, so the merge under the agenda's lock touches only those. Failures to
 * build, check or store an item are answered as 422 with their own text.
 */
#pragma once
// Creating a schedule from a small request, and changing one by merging a partial request into the stored
// item, rescheduling it when its timing changed.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "runtime/agenda/agenda_item.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

// A member that may be kept (absent), cleared (null) or set.
template <class T>
struct Patch {
  enum class State { Keep, Clear, Set };
  State state = State::Keep;
  // Meaningful only in state Set.
  T value{};
};

}  // namespace tarvo::web_api

namespace tarvo {
template <class T>
struct JsonCodec<web_api::Patch<T>> {
  // Null is caught before T's own codec sees it, so "rule": null ends as Clear and removes the
  // stored rule. A value that fails to decode leaves the state as it was.
  static bool decode(const nlohmann::json& j, web_api::Patch<T>& out, DecodeContext& cx) {
    if (j.is_null()) {
      out.state = web_api::Patch<T>::State::Clear;
      return true;
    }
    if (!JsonCodec<T>::decode(j, out.value, cx)) return false;
    out.state = web_api::Patch<T>::State::Set;
    return true;
  }
  // Keep and Clear both come out as null, so decoding that text gives Clear for either.
  static nlohmann::ordered_json encode(const web_api::Patch<T>& v) {
    if (v.state != web_api::Patch<T>::State::Set) return nullptr;
    return JsonCodec<T>::encode(v.value);
  }
};
}  // namespace tarvo

namespace tarvo::web_api {

struct CreateAgendaItemRequest {
  std::string title;
  std::string prompt;
  std::string organizer_employee_id;
  runtime::agenda::AgendaTime start_at{};
  // Absent or blank means Asia/Shanghai here; a change request refuses a blank zone instead.
  std::optional<std::string> timezone;
  std::optional<runtime::agenda::RecurrenceRule> rule;
  std::optional<std::string> workspace_path;
  bool dingtalk_delivery_enabled = false;
  static auto json_record() {
    using tarvo::field;
    using R = CreateAgendaItemRequest;
    return tarvo::record("CreateAgendaItemRequest", field("title", &R::title), field("prompt", &R::prompt),
                         field("organizerEmployeeId", &R::organizer_employee_id).alias("organizerPersonaId"),
                         field("startAt", &R::start_at), field("timezone", &R::timezone),
                         field("rule", &R::rule), field("workspacePath", &R::workspace_path),
                         field("dingtalkDeliveryEnabled", &R::dingtalk_delivery_enabled).or_default())
        .accept_array();
  }
};

struct UpdateAgendaItemRequest {
  std::optional<std::string> title;
  std::optional<std::string> prompt;
  // Sending the stored instant again is not a timing change.
  std::optional<runtime::agenda::AgendaTime> start_at;
  std::optional<std::string> timezone;
  Patch<runtime::agenda::RecurrenceRule> rule;
  // When present, the merge neither restarts the occurrence count nor picks Active or Completed
  // itself.
  std::optional<runtime::agenda::AgendaStatus> status;
  // Set with blank text also clears the stored folder.
  Patch<std::string> workspace_path;
  // The merged value is what gets checked, so even a title-only edit fails if delivery stays on
  // and no target resolves.
  std::optional<bool> dingtalk_delivery_enabled;
  static auto json_record() {
    using tarvo::field;
    using R = UpdateAgendaItemRequest;
    return tarvo::record("UpdateAgendaItemRequest", field("title", &R::title), field("prompt", &R::prompt),
                         field("startAt", &R::start_at), field("timezone", &R::timezone),
                         field("rule", &R::rule).or_default(), field("status", &R::status),
                         field("workspacePath", &R::workspace_path).or_default(),
                         field("dingtalkDeliveryEnabled", &R::dingtalk_delivery_enabled))
        .accept_array();
  }
};

InputRouteHandler<BodyOf<CreateAgendaItemRequest>, 0> post_schedules;
InputRouteHandler<BodyOf<UpdateAgendaItemRequest>, 1> patch_schedules_by_schedule_id;

}  // namespace tarvo::web_api
