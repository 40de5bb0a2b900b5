/*
 * Every tool call takes the same path: resolve the task list, move a copy of its store into a
 * lambda, run that lambda on the blocking pool, then build a text line and a JSON object from what
 * comes back. Create, claim and update notify the lead only after the lambda has returned, so the
 * folder lock is not held while the note is sent. ClaimDecision and UpdateOutcome carry the branch
 * taken under the lock back to the coroutine, which alone words the answer. Link changes go
 * through check_blocking_cycles before anything is written, so a refused update leaves the task
 * file as it was.
 */
#include "runtime/tools/builtin/team/task_tools.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "runtime/tools/builtin/team/task_list.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools::builtin::team {

using task::TaskRecord;
using task::TaskStatus;

namespace {

// The tools always work on the location's folder itself.
constexpr std::string_view kList = "";

// A blocking-pool answer whose own error is a failure of the pool, not of the tool.
template <class T>
tl::expected<T, ToolError> flatten(Result<tl::expected<T, ToolError>> ran) {
  // Two layers of errors are joined here: the outer one becomes execution_failed, the inner one
  // already is a ToolError and passes through unchanged. Callers need only one check afterwards.
  if (!ran) return tl::unexpected(execution_failed(ran.error().message()));
  return std::move(*ran);
}

ToolError store_failure(const Error& error) { return execution_failed(error.message()); }

// Each helper takes the entry by value and hands it back, hence the chain of moves. Without a
// registered data home the entry is dropped silently, so diagnostics never decide whether a claim
// succeeds.
void record_claim_entry(const ToolExecutionContext& context, std::string_view event, nlohmann::json payload) {
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), context.conversation_id);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), context.run_id);
  entry = logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(entry), context.tool_call_id);
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  if (auto home = storage::registered_data_home_dir_if_any()) logging::telemetry::record_diagnostic(*home, std::move(entry));
}

nlohmann::json status_change_json(TaskStatus before, TaskStatus after) {
  // An unchanged status gives JSON null, so the statusChange key is present but empty; pending to
  // completed gives from "pending", to "completed".
  if (before == after) return nullptr;
  return nlohmann::json{{"from", task_status_name(before)}, {"to", task_status_name(after)}};
}

}  // namespace

// ---- TaskCreate ----

async::Task<ToolCallResult> TaskCreateTool::call(nlohmann::json input, ToolExecutionContext context) const {
  // Both required fields are checked before the location is resolved, so a bad call neither
  // allocates an id nor touches the folder.
  auto subject = require_string_field(input, "subject", "TaskCreate");
  if (!subject) co_return tl::unexpected(subject.error());
  auto description = require_string_field(input, "description", "TaskCreate");
  if (!description) co_return tl::unexpected(description.error());

  TaskRecord record;
  record.subject = *subject;
  record.description = *description;
  // Optional fields of the wrong JSON type are ignored rather than refused; an activeForm of 5
  // leaves active_form unset.
  if (auto it = input.find("activeForm"); it != input.end() && it->is_string())
    record.active_form = it->get<std::string>();
  if (auto it = input.find("metadata"); it != input.end() && it->is_object()) {
    // An empty object still sets metadata, to an empty map, which differs from a task created
    // without the key.
    std::map<std::string, nlohmann::json> metadata;
    for (const auto& [key, value] : it->items()) metadata[key] = value;
    record.metadata = std::move(metadata);
  }
  record.status = TaskStatus::pending;
  // The creator becomes the owner. A call without an agent id leaves the owner empty, which
  // TaskClaim treats as free to take.
  record.owner = context.agent_id;
  record.owner_agent_id = context.agent_id;
  record.session_id = context.conversation_id;
  record.parent_run_id = context.run_id;

  auto location = co_await current_task_list_location(context);
  if (!location) co_return tl::unexpected(location.error());

  // The mark is advanced before the file is written and stays advanced when the write fails.
  auto create = [store = location->store, record]() mutable -> tl::expected<TaskRecord, ToolError> {
    auto id = store.allocate_task_id();
    if (!id) return tl::unexpected(store_failure(id.error()));
    // Record ids are decimal text, so an allocated 7 is stored as "7"; link lists and lookups
    // compare these strings exactly.
    record.id = std::to_string(*id);
    if (auto created = store.create_task_record(kList, record); !created)
      return tl::unexpected(store_failure(created.error()));
    return record;
  };
  auto created_ran = co_await async::run_blocking(std::move(create));
  auto created = flatten(std::move(created_ran));
  if (!created) co_return tl::unexpected(created.error());

  // The id is copied because created is still read for the JSON below, after the notification.
  const std::string id = created->id;
  // Named arguments: g++ 12 mishandles temporaries built inside a co_await expression.
  const std::string pending = "pending";
  (void)co_await notify_lead_of_task_change(context, id, created->subject, pending, TaskChangeAction::created);
  nlohmann::json data = nlohmann::json::object();
  data["success"] = true;
  data["taskId"] = id;
  data["task"] = task_record_json(*created);
  co_return tool_result_ok("TaskCreate", "Task #" + id + " created successfully: " + created->subject,
                           std::move(data));
}

// ---- TaskGet ----

async::Task<ToolCallResult> TaskGetTool::call(nlohmann::json input, ToolExecutionContext context) const {
  auto task_id = require_string_field(input, "taskId", "TaskGet");
  if (!task_id) co_return tl::unexpected(task_id.error());
  auto location = co_await current_task_list_location(context);
  if (!location) co_return tl::unexpected(location.error());

  auto load = [store = location->store, id = *task_id]() { return store.load_task_record(kList, id); };
  auto loaded = co_await async::run_blocking(std::move(load));
  // Unlike the create, claim and update lambdas, this one returns the store's own result, so pool
  // and store failures arrive in one error layer and flatten is not needed.
  if (!loaded) co_return tl::unexpected(store_failure(loaded.error()));
  // A missing task is an answer, not a tool error: the call succeeds with a null task and an error
  // text in the data. TaskClaim treats the same case as a failure.
  if (!*loaded) {
    nlohmann::json data = nlohmann::json::object();
    data["error"] = "Task not found";
    data["task"] = nullptr;
    co_return tool_result_ok("TaskGet", "Task #" + *task_id + " not found", std::move(data));
  }
  nlohmann::json data = nlohmann::json::object();
  data["task"] = task_record_json(**loaded);
  co_return tool_result_ok("TaskGet", task_summary_line(**loaded), std::move(data));
}

// ---- TaskList ----

async::Task<ToolCallResult> TaskListTool::call(nlohmann::json, ToolExecutionContext context) const {
  auto location = co_await current_task_list_location(context);
  if (!location) co_return tl::unexpected(location.error());

  auto list = [store = location->store]() { return store.list_task_records(kList); };
  auto records = co_await async::run_blocking(std::move(list));
  if (!records) co_return tl::unexpected(store_failure(records.error()));
  nlohmann::json tasks = nlohmann::json::array();
  std::string content;
  // Text lines and JSON objects are built in one pass, so both views keep the order in which the
  // store listed the records.
  for (const TaskRecord& record : *records) {
    // A summary line starts with "#" and is never empty, so empty content means the first record
    // and no line feed leads or trails the text.
    if (!content.empty()) content += "\n";
    content += task_summary_line(record);
    tasks.push_back(task_record_json(record));
  }
  if (records->empty()) content = "No tasks found";
  nlohmann::json data = nlohmann::json::object();
  data["tasks"] = std::move(tasks);
  co_return tool_result_ok("TaskList", std::move(content), std::move(data));
}

// ---- TaskClaim ----

namespace {

// The default value means that no task was found, so the claim lambda can return an empty
// ClaimDecision for a missing file. In the two Already kinds record.owner has a value, which the
// messages below rely on when they dereference it.
struct ClaimDecision {
  enum class Kind { NotFound, AlreadyOwned, AlreadyClaimed, Claimed };
  Kind kind = Kind::NotFound;
  TaskRecord record;  // as loaded, or after the claim
};

}  // namespace

// The pool lambda decides and, for a free task, rewrites the file; the switch afterwards only
// reports. NotFound and AlreadyClaimed end as tool errors, while claiming a task the caller
// already owns succeeds without a rewrite or a note to the lead, so repeating a claim is harmless.
async::Task<ToolCallResult> TaskClaimTool::call(nlohmann::json input, ToolExecutionContext context) const {
  auto task_id = require_string_field(input, "taskId", "TaskClaim");
  if (!task_id) co_return tl::unexpected(task_id.error());
  auto location = co_await current_task_list_location(context);
  if (!location) co_return tl::unexpected(location.error());
  // This entry is recorded before the outcome is known, so a claim that fails later still leaves a
  // trace.
  record_claim_entry(context, "tool.task_claim.entry", nlohmann::json{{"task_id", *task_id}});

  // The fallback name keeps the stored owner non-empty when the context has no agent id; the same
  // text is used for comparison, storage and messages.
  const std::string caller = context.agent_id.value_or("unknown-agent");
  // Load, decision and rewrite under one hold of the folder lock: two claimants of one free task are
  // serialised, and the second sees the first one's owner.
  auto claim = [store = location->store, id = *task_id, caller]() mutable -> tl::expected<ClaimDecision, ToolError> {
    // hold must outlive the rewrite: it is passed to update_task_record_held as the lock already
    // taken, and it ends with the lambda on every return path.
    auto hold = store.hold();
    if (!hold) return tl::unexpected(store_failure(hold.error()));
    auto loaded = store.load_task_record(kList, id);
    if (!loaded) return tl::unexpected(store_failure(loaded.error()));
    if (!*loaded) return ClaimDecision{};
    TaskRecord record = std::move(**loaded);
    // An owner of "*" counts as no owner. With caller "a", a task owned by nobody or "*" is
    // claimed, one owned by "a" is AlreadyOwned, and one owned by "b" is AlreadyClaimed.
    if (record.owner && *record.owner != "*") {
      // The kind is worked out before the record is moved, because the comparison reads
      // record.owner.
      const auto kind =
          *record.owner == caller ? ClaimDecision::Kind::AlreadyOwned : ClaimDecision::Kind::AlreadyClaimed;
      return ClaimDecision{kind, std::move(record)};
    }
    record.owner = caller;
    if (auto updated = store.update_task_record_held(*hold, kList, record); !updated)
      return tl::unexpected(store_failure(updated.error()));
    return ClaimDecision{ClaimDecision::Kind::Claimed, std::move(record)};
  };
  auto decided_ran = co_await async::run_blocking(std::move(claim));
  auto decided = flatten(std::move(decided_ran));
  if (!decided) co_return tl::unexpected(decided.error());

  const TaskRecord& record = decided->record;
  switch (decided->kind) {
    case ClaimDecision::Kind::NotFound:
      co_return tl::unexpected(execution_failed("Task #" + *task_id + " not found"));
    case ClaimDecision::Kind::AlreadyClaimed:
      record_claim_entry(context, "tool.task_claim.already_claimed",
                         nlohmann::json{{"existing_owner", *record.owner}, {"task_id", *task_id}});
      co_return tl::unexpected(execution_failed("task already claimed by '" + *record.owner + "'"));
    case ClaimDecision::Kind::AlreadyOwned: {
      record_claim_entry(context, "tool.task_claim.already_owned",
                         nlohmann::json{{"caller", caller}, {"task_id", *task_id}});
      nlohmann::json data = nlohmann::json::object();
      data["success"] = true;
      data["task"] = task_record_json(record);
      data["taskId"] = *task_id;
      co_return tool_result_ok("TaskClaim", "Task #" + *task_id + " already owned by you (" + caller + ")",
                               std::move(data));
    }
    case ClaimDecision::Kind::Claimed:
      break;
  }
  // A claim changes the owner only, so the lead is told the status the task had when it was
  // loaded.
  const std::string status(task_status_name(record.status));
  (void)co_await notify_lead_of_task_change(context, *task_id, record.subject, status, TaskChangeAction::claimed);
  record_claim_entry(context, "tool.task_claim.completed", nlohmann::json{{"caller", caller}, {"task_id", *task_id}});
  nlohmann::json data = nlohmann::json::object();
  data["success"] = true;
  data["task"] = task_record_json(record);
  data["taskId"] = *task_id;
  co_return tool_result_ok("TaskClaim", "Task #" + *task_id + " claimed by " + caller, std::move(data));
}

// ---- TaskUpdate ----

tl::expected<TaskStatus, ToolError> parse_task_status(std::string_view text) {
  // The match is exact and case-sensitive. The word "deleted" is not a status here; apply_update
  // handles it before calling this function.
  if (text == "pending") return TaskStatus::pending;
  if (text == "in_progress") return TaskStatus::in_progress;
  if (text == "completed") return TaskStatus::completed;
  return tl::unexpected(ToolError{
      tool_error::InputValidation{"TaskUpdate", "unsupported task status `" + std::string(text) + "`"}});
}

// Depth-first search that builds the path while unwinding: the target is put in first and each
// caller inserts itself in front. With 1 blocking 2 and 2 blocking 3, a search from 1 to 3 grows
// the path as 3, then 2 3, then 1 2 3. The path is left untouched when the target is not found,
// and callers pass in both containers empty.
bool find_blocking_path(const BlockingGraph& graph, const std::string& start, const std::string& target,
                        std::set<std::string>& visited, std::vector<std::string>& path) {
  if (start == target) {
    path.insert(path.begin(), start);
    return true;
  }
  // A node seen before either is still being explored or led nowhere, so skipping it loses no
  // path. This also ends the recursion when the stored links already contain a cycle.
  if (!visited.insert(start).second) return false;
  auto node = graph.find(start);
  if (node == graph.end()) return false;
  for (const std::string& next : node->second) {
    if (find_blocking_path(graph, next, target, visited, path)) {
      path.insert(path.begin(), start);
      return true;
    }
  }
  return false;
}

std::optional<std::string> check_blocking_cycles(const std::vector<TaskRecord>& records,
                                                 const std::vector<std::pair<std::string, std::string>>& edges) {
  BlockingGraph graph;
  for (const TaskRecord& record : records) {
    auto& blocked = graph[record.id];
    for (const std::string& id : record.blocks) blocked.insert(id);
    // A link may be stored on either side, so both lists feed one direction, blocker to blocked.
    // Task 1 with blocks 2 and task 2 with blocked_by 1 give the same edge, and the set keeps it
    // once.
    for (const std::string& id : record.blocked_by) graph[id].insert(record.id);
  }
  // All new edges go in before the first check, so each one is tested against the others of the
  // same call as well as the stored links.
  for (const auto& [blocker, blocked] : edges) graph[blocker].insert(blocked);
  for (const auto& [blocker, blocked] : edges) {
    if (blocker == blocked) return "cyclic blocking dependency: " + blocker + " → " + blocked + " (self-block)";
    std::set<std::string> visited;
    std::vector<std::string> path;
    // A new edge closes a cycle exactly when its blocked end already leads back to its blocker. If
    // 1 blocks 2 and the new edge is 2 to 1, the search from 1 to 2 yields 1 2, and the message
    // reads "2 → 1 → 2".
    if (find_blocking_path(graph, blocked, blocker, visited, path)) {
      std::string text = "cyclic blocking dependency: " + blocker;
      for (const std::string& id : path) text += " → " + id;
      return text;
    }
  }
  return std::nullopt;
}

namespace {

// Only Updated leads to a note to the lead. NotFound means the load found no task, while
// NoFileToDelete means the load succeeded but the delete reported nothing removed.
struct UpdateOutcome {
  enum class Kind { NotFound, Deleted, NoFileToDelete, Updated };
  Kind kind = Kind::NotFound;
  TaskStatus before = TaskStatus::pending;
  TaskRecord record;  // after the update
  std::vector<std::string> fields;
};

// The string elements of `input[key]` (an array) that `held` lacks, each once, in order.
std::vector<std::string> new_link_ids(const nlohmann::json& input, const char* key,
                                      const std::vector<std::string>& held) {
  std::vector<std::string> taken;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return taken;
  // With held 1 and 2, the input ["2", "3", "3", 4] yields just "3": the first is held, the repeat
  // is already taken and the number is not a string.
  for (const auto& element : *it) {
    if (!element.is_string()) continue;
    const auto& id = element.get_ref<const std::string&>();
    if (std::find(held.begin(), held.end(), id) != held.end()) continue;
    if (std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
    taken.push_back(id);
  }
  return taken;
}

// The stored tasks with this call's version of the updated one in place of its file, so links added by this
// same call count in the next check.
tl::expected<std::vector<TaskRecord>, ToolError> tasks_for_check(const task::TaskV2Store& store,
                                                                const TaskRecord& current) {
  auto records = store.list_task_records(kList);
  if (!records) return tl::unexpected(store_failure(records.error()));
  bool replaced = false;
  for (TaskRecord& record : *records) {
    if (record.id == current.id) {
      record = current;
      replaced = true;
    }
  }
  // A listing that lacks the current task still gets it, so its links are part of the graph in
  // every case.
  if (!replaced) records->push_back(current);
  return std::move(*records);
}

// Everything of one update from the load to the rewrite, under the folder lock.
tl::expected<UpdateOutcome, ToolError> apply_update(task::TaskV2Store& store, const nlohmann::json& input,
                                                    const std::string& task_id) {
  auto hold = store.hold();
  if (!hold) return tl::unexpected(store_failure(hold.error()));
  auto loaded = store.load_task_record(kList, task_id);
  if (!loaded) return tl::unexpected(store_failure(loaded.error()));
  if (!*loaded) return UpdateOutcome{};

  UpdateOutcome out;
  out.record = std::move(**loaded);
  out.before = out.record.status;
  // The reference aliases out.record, so every edit below lands in the outcome that is returned as
  // well as in the rewritten file.
  TaskRecord& record = out.record;

  if (auto it = input.find("status"); it != input.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // Deletion ends the update at once: other fields in the same call are neither applied nor
    // checked.
    if (text == "deleted") {
      auto removed = store.delete_task_record_held(*hold, kList, task_id);
      if (!removed) return tl::unexpected(store_failure(removed.error()));
      out.kind = *removed ? UpdateOutcome::Kind::Deleted : UpdateOutcome::Kind::NoFileToDelete;
      return out;
    }
    auto status = parse_task_status(text);
    if (!status) return tl::unexpected(status.error());
    if (*status != record.status) {
      record.status = *status;
      out.fields.push_back("status");
    }
  }
  // The setters run in a fixed order, so the reported fields follow the code and not the input: a
  // call giving owner and then status reports status first. A value equal to the stored one is not
  // reported.
  const auto set_text = [&](const char* key, std::string& field) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string() || it->get_ref<const std::string&>() == field) return;
    field = it->get<std::string>();
    out.fields.push_back(key);
  };
  set_text("subject", record.subject);
  set_text("description", record.description);
  const auto set_optional = [&](const char* key, std::optional<std::string>& field) {
    auto it = input.find(key);
    // JSON null is not a string, so it leaves the field as it is; an empty string does replace it.
    if (it == input.end() || !it->is_string() || (field && *field == it->get_ref<const std::string&>())) return;
    field = it->get<std::string>();
    out.fields.push_back(key);
  };
  set_optional("activeForm", record.active_form);
  set_optional("owner", record.owner);

  if (auto blocks = new_link_ids(input, "addBlocks", record.blocks); !blocks.empty()) {
    auto tasks = tasks_for_check(store, record);
    if (!tasks) return tl::unexpected(tasks.error());
    std::vector<std::pair<std::string, std::string>> edges;
    // The updated task is the blocker here. In the addBlockedBy branch below it is the blocked
    // end, so the pair is reversed.
    for (const std::string& id : blocks) edges.emplace_back(record.id, id);
    if (auto cycle = check_blocking_cycles(*tasks, edges)) return tl::unexpected(execution_failed(*cycle));
    for (std::string& id : blocks) {
      record.blocks.push_back(std::move(id));
      // One entry is added for each new link, so two new ids report "blocks" twice.
      out.fields.push_back("blocks");
    }
  }
  if (auto blockers = new_link_ids(input, "addBlockedBy", record.blocked_by); !blockers.empty()) {
    // The list is built again because record may have gained blocks just above. For task 1 with
    // addBlocks 2 and addBlockedBy 2, this second check sees 1 blocking 2 and refuses the edge
    // from 2 to 1.
    auto tasks = tasks_for_check(store, record);
    if (!tasks) return tl::unexpected(tasks.error());
    std::vector<std::pair<std::string, std::string>> edges;
    for (const std::string& id : blockers) edges.emplace_back(id, record.id);
    if (auto cycle = check_blocking_cycles(*tasks, edges)) return tl::unexpected(execution_failed(*cycle));
    for (std::string& id : blockers) {
      record.blocked_by.push_back(std::move(id));
      out.fields.push_back("blockedBy");
    }
  }
  if (auto it = input.find("metadata"); it != input.end() && it->is_object()) {
    // The input is merged into a copy of the stored map: null removes a key, other values replace
    // it, and unnamed keys stay. Stored a=1, b=2 with input a=null, c=3 becomes b=2, c=3.
    auto metadata = record.metadata.value_or(std::map<std::string, nlohmann::json>{});
    for (const auto& [key, value] : it->items()) {
      if (value.is_null()) {
        metadata.erase(key);
      } else {
        metadata[key] = value;
      }
    }
    record.metadata = std::move(metadata);
    out.fields.push_back("metadata");
  }
  // Rewritten also when nothing changed, so the lead hears of every update.
  if (auto updated = store.update_task_record_held(*hold, kList, record); !updated)
    return tl::unexpected(store_failure(updated.error()));
  out.kind = UpdateOutcome::Kind::Updated;
  return out;
}

}  // namespace

// The location is resolved before taskId is checked, so a missing storage root is reported ahead
// of a missing id. The lambda owns copies of the store, input and id, since it runs on another
// thread.
async::Task<ToolCallResult> TaskUpdateTool::call(nlohmann::json input, ToolExecutionContext context) const {
  auto location = co_await current_task_list_location(context);
  if (!location) co_return tl::unexpected(location.error());
  auto task_id = require_string_field(input, "taskId", "TaskUpdate");
  if (!task_id) co_return tl::unexpected(task_id.error());

  auto update = [store = location->store, input, id = *task_id]() mutable {
    return apply_update(store, input, id);
  };
  auto applied_ran = co_await async::run_blocking(std::move(update));
  auto applied = flatten(std::move(applied_ran));
  if (!applied) co_return tl::unexpected(applied.error());

  const std::string& id = *task_id;
  nlohmann::json data = nlohmann::json::object();
  data["taskId"] = id;
  switch (applied->kind) {
    case UpdateOutcome::Kind::NotFound:
      data["success"] = false;
      data["updatedFields"] = nlohmann::json::array();
      data["error"] = "Task not found";
      co_return tool_result_ok("TaskUpdate", "Task #" + id + " not found", std::move(data));
    // This answer shares its text with NotFound but carries a null statusChange instead of an
    // error key.
    case UpdateOutcome::Kind::NoFileToDelete:
      data["success"] = false;
      data["updatedFields"] = nlohmann::json::array();
      data["statusChange"] = nullptr;
      co_return tool_result_ok("TaskUpdate", "Task #" + id + " not found", std::move(data));
    case UpdateOutcome::Kind::Deleted:
      data["success"] = true;
      data["updatedFields"] = nlohmann::json::array({"deleted"});
      data["statusChange"] = nlohmann::json{{"from", task_status_name(applied->before)}, {"to", "deleted"}};
      co_return tool_result_ok("TaskUpdate", "Deleted task #" + id, std::move(data));
    case UpdateOutcome::Kind::Updated:
      break;
  }
  const TaskRecord& record = applied->record;
  const std::string status(task_status_name(record.status));
  (void)co_await notify_lead_of_task_change(context, id, record.subject, status, TaskChangeAction::updated);
  std::string fields;
  for (std::size_t i = 0; i < applied->fields.size(); ++i) {
    if (i) fields += ", ";
    fields += applied->fields[i];
  }
  data["success"] = true;
  data["updatedFields"] = applied->fields;
  data["statusChange"] = status_change_json(applied->before, record.status);
  data["task"] = task_record_json(record);
  co_return tool_result_ok("TaskUpdate", "Updated task #" + id + " " + fields, std::move(data));
}

}  // namespace tarvo::runtime::tools::builtin::team
