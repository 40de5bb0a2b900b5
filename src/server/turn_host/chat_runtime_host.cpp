/*
 * Answers what a chat turn asks of its host: the system prompt, the history, the environment text,
 * the tools and limits of the turn, memory and compaction records. The asynchronous methods hand
 * the shared state to a file-local coroutine that takes it by value, so the runtime stays alive
 * while the coroutine is suspended. Those coroutines send their file look-ups to the blocking pool
 * and then combine the results; the plain methods do their work on the calling thread. The file
 * store is resolved again for each operation instead of being kept, and failures that reach the
 * caller are turned into agent run errors.
 */
#include "server/turn_host/chat_runtime_host.h"

#include <algorithm>

#include "auth/auth_manager.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "logging/logging.h"
#include "runtime/chat/context_builder.h"
#include "runtime/chat/history.h"
#include "runtime/chat/tool_schema.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "runtime/tools/tool_descriptor.h"
#include "server/turn_host/compact_records.h"
#include "server/turn_host/emergency_prompt.h"
#include "server/turn_host/host_environment.h"
#include "server/turn_host/host_state.h"
#include "server/turn_host/log_target.h"
#include "server/turn_host/persona_choice.h"
#include "server/turn_host/skill_lookup.h"
#include "server/turn_host/system_prompt.h"
#include "server/turn_host/turn_config.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"

namespace tarvo::server::turn_host {

namespace {
constexpr std::string_view kTarget = kChatRuntimeLogTarget;
using State = std::shared_ptr<ChatRuntime>;
namespace fs_store = storage::file_store;

// Resolved on each call from the root store and the account's storage. An operation that needs
// several reads from one store should therefore take the root once and reuse it, as read_history
// does for messages and boundaries.
std::shared_ptr<fs_store::FileStore> store_of(const ChatRuntime& state) {
  return storage::resolve_file_store(state.root_store, state.user_storage);
}

// Keeps only the message of a failed status and files it as a persistence error, the kind the
// compaction methods below report.
HostResult<void> as_host(const Status& st) {
  if (!st) return tl::unexpected(llm::AgentRunError::persistence(st.error().message()));
  return {};
}

// For text shown to the model or written to the log. Invalid bytes are replaced, so the result may
// no longer name the file and must not be used to open it.
std::string display_path(const std::filesystem::path& path) {
  return unicode::to_valid_utf8_lossy(path.string());
}

// Without a file manager the folder is derived from the store in force at the time of the call, so
// a store rooted at "data" gives "data/workspace".
std::filesystem::path workspace_root_of(const ChatRuntime& state) {
  if (state.file_manager) return state.file_manager->workspace_root();
  return store_of(state)->root() / "workspace";
}

// Collects what both prompt builders need. A requested persona that cannot be loaded falls back to
// the active one, so an unknown id gives the same prompt as no id at all.
async::Task<PromptInputs> gather_inputs(State state, std::optional<std::string> persona_id) {
  PromptInputs in;
  // Copied into a local, because the handle returned by store_of is a temporary that is gone after
  // this statement, and the job below needs the path on another thread.
  const auto root = store_of(*state)->root();
  // Named before the await: g++ 12 destroys a capturing temporary in a co_await expression twice.
  auto read = [root, persona_id]() -> std::optional<fs_store::Persona> {
    if (persona_id)
      if (auto p = load_persona(root, *persona_id)) return p;
    return load_active_persona(root);
  };
  auto persona = co_await async::run_blocking(std::move(read));
  // A job that could not run leaves the persona empty, just as when none is found; the prompt is
  // then rendered without one.
  if (persona) in.persona = std::move(*persona);
  if (state->auth) {
    auto account = co_await state->auth->current_account_info();
    if (account.logged_in && account.tenant) in.product_name = product_name_of(account.tenant->product_name);
  }
  // Asked under the key of the turn's account, as its model calls are.
  auto keys = state->gateway ? state->gateway->auth : nullptr;
  in.emergency_prompt = co_await fetch_emergency_system_prompt(state->auth, state->beta_build, std::move(keys));
  co_return in;
}

// The render input points into the given prompt inputs instead of copying the persona, so those
// must outlive the call. An absent persona is passed as null.
Result<std::vector<llm::SystemPromptPart>> render(const PromptInputs& in) {
  llm::PromptRenderInput input;
  input.display_name = in.product_name;
  input.emergency_prompt = in.emergency_prompt;
  input.persona = in.persona ? &*in.persona : nullptr;
  return llm::render_process_system_prompt(input);
}

// Both callers use this for their log line only; the prompt itself gets the whole persona through
// render.
std::optional<std::string> persona_role(const PromptInputs& in) {
  if (!in.persona) return std::nullopt;
  return in.persona->identity;
}

// A rendering failure ends the operation with an llm error, unlike prompt_snapshot_op, which
// answers with an empty snapshot instead.
async::Task<HostResult<std::string>> system_prompt_op(State state, ChatRequest request) {
  ChatRuntimeHost host(state);
  auto in = co_await host.gather_prompt_inputs(request.persona_id);
  auto sections = render(in);
  if (!sections) co_return tl::unexpected(llm::AgentRunError::llm(sections.error().message()));
  auto prompt = join_system_prompt_sections(*sections);
  TLOG_DEBUG(kTarget, "{}", system_prompt_debug_line(prompt, persona_role(in), in.product_name));
  co_return prompt;
}

async::Task<PromptSnapshot> prompt_snapshot_op(State state, ChatRequest request) {
  ChatRuntimeHost host(state);
  auto in = co_await host.gather_prompt_inputs(request.persona_id);
  PromptSnapshot snapshot;
  // A failed render leaves the sections empty and is not reported to the caller. The len in the
  // log line counts sections, not characters, so it is 0 in that case.
  if (auto sections = render(in)) snapshot.sections = std::move(*sections);
  TLOG_DEBUG(kTarget, "[build_prompt_snapshot] mode=daily len={} persona={} product_name={}",
             snapshot.sections.size(), persona_role(in).value_or("(none)"),
             in.product_name.value_or("(none)"));
  co_return snapshot;
}

async::Task<HostResult<std::string>> attachment_notice_op(State state, std::string conversation_id,
                                                          std::string text,
                                                          std::vector<nlohmann::json> attachments) {
  // Captures its own copies of the state and the id, since the job runs on a pool thread.
  auto look_up = [state, conversation_id] {
    return ensure_default_folder(state->meta_reader.get(), conversation_id);
  };
  auto folder = co_await async::run_blocking(std::move(look_up));
  (void)folder;  // asked for its side of the look-up only; the notice does not depend on it
  // One entry per attachment, in the order given.
  std::vector<runtime::chat::AttachmentEntry> entries;
  for (const auto& a : attachments) entries.push_back(runtime::chat::attachment_entry_of(a));
  co_return runtime::chat::attachment_authorization_notice(text, entries);
}

// Runs on the blocking pool through history_op. The history is built from the stored messages
// together with the latest compact boundary; if either cannot be read, the whole load fails
// instead of returning a partial history.
HostResult<std::vector<nlohmann::json>> read_history(const ChatRuntime& state,
                                                     const std::string& conversation_id) {
  (void)ensure_default_folder(state.meta_reader.get(), conversation_id);
  const auto root = store_of(state)->root();
  auto messages = fs_store::load_conversation_messages(root, conversation_id);
  if (!messages)
    return tl::unexpected(
        llm::AgentRunError::persistence("load_history failed: " + messages.error().message()));
  auto boundaries = fs_store::read_compact_boundaries(root, conversation_id);
  if (!boundaries)
    return tl::unexpected(
        llm::AgentRunError::persistence("load boundaries failed: " + boundaries.error().display()));
  // The last record read is the one handed to the builder: of three boundaries the third is used
  // and the first two are ignored. With no boundary the optional stays empty.
  std::optional<fs_store::CompactBoundaryRecord> sidecar;
  if (!boundaries->empty()) sidecar = boundaries->back();
  auto history = runtime::chat::build_history_messages(*messages, sidecar, /*expand_attachments=*/true);
  TLOG_DEBUG(kTarget, "[load_history] conv={} loaded {} messages via history", conversation_id,
             history.size());
  return history;
}

// Two results are nested here. The outer one fails when the pool could not run the job and is
// translated below; the inner one already holds a host error from read_history and is passed on as
// it is.
async::Task<HostResult<std::vector<nlohmann::json>>> history_op(State state, std::string conversation_id) {
  auto read = [state, conversation_id] { return read_history(*state, conversation_id); };
  auto out = co_await async::run_blocking(std::move(read));
  if (!out)
    co_return tl::unexpected(
        llm::AgentRunError::persistence("load_history failed: " + out.error().message()));
  co_return std::move(*out);
}

// Having no resolver is a normal state and stays silent, while a resolver that fails is logged.
// Both give no paths, and the environment text is still built. The resolver is called on the pool
// thread, as part of the gather job in env_info_op.
std::optional<runtime::chat::ManagedRuntimePaths> managed_paths(const ChatRuntime& state) {
  if (!state.managed_runtime) return std::nullopt;
  auto install = state.managed_runtime();
  if (!install) {
    TLOG_WARN(kTarget, "[get_env_info] managed runtime unavailable: {}", install.error().message());
    return std::nullopt;
  }
  runtime::chat::ManagedRuntimePaths paths;
  // The install has no field for its folder, so it is derived from the path of python.
  paths.current_dir = managed_runtime_current_folder(install->python);
  paths.python = install->python;
  paths.node = install->node;
  paths.npm = install->npm;
  paths.npx = install->npx;
  paths.uv = install->uv;
  paths.uvx = install->uvx;
  return paths;
}

async::Task<std::string> env_info_op(State state, std::string conversation_id) {
  // Gathers everything that may touch files in one trip to the pool. A connected folder without a
  // display name is passed with an empty name, so its path is still reported.
  auto gather = [state, conversation_id] {
    runtime::chat::RuntimeEnvironmentInput in;
    in.working_folder = display_path(workspace_root_of(*state));
    in.managed_runtime_enabled = resolve_app_settings(*state)->managed_runtime_enabled;
    if (auto folder = ensure_default_folder(state->meta_reader.get(), conversation_id))
      in.connected_folder = std::make_pair(folder->display_name.value_or(""), display_path(folder->path));
    in.managed_runtime = managed_paths(*state);
    return in;
  };
  auto input = co_await async::run_blocking(std::move(gather));
  if (!input) co_return std::string();  // the look-ups themselves cannot fail; a lost worker gives no section
  // Both values are read before the input is moved into the builder, because the log line after
  // the await still needs them.
  const bool authorized = input->connected_folder.has_value();
  const std::string working = input->working_folder;
  auto text = co_await runtime::chat::build_runtime_environment_info(std::move(*input));
  TLOG_DEBUG(kTarget, "[get_env_info] conv={} workspace={} authorized={} env_info_len={}", conversation_id,
             working, authorized, text.size());
  co_return text;
}

// Adds each comparison as 0 or 1, so three agents of which two are employees give 2. The number is
// used for tracing only.
std::size_t employee_entries(const runtime::chat::ToolDescCtx& ctx) {
  std::size_t n = 0;
  for (const auto& a : ctx.agents) n += a.kind == runtime::tools::kEmployeeAgentKind;
  return n;
}

// The defaults also serve as the answer when the pool cannot run the look-up: no employee entry,
// no work folder and not an expert team.
struct TurnLookups {
  std::optional<EmployeeTurnOverrides> entry;
  std::optional<WorkFolder> work_folder;
  bool expert_team = false;
};

// Steps that read files, for the blocking pool.
TurnLookups look_up_turn(const ChatRuntime& state, const std::string& conversation_id) {
  TurnLookups out;
  // The entry is copied out of the table, so the rest of the turn works on one set of limits even
  // if the table changes meanwhile.
  if (state.employee_overrides)
    out.entry = copy_employee_entry(state.employee_overrides->table, conversation_id);
  TLOG_INFO(kTarget,
            "[tool-desc-trace] entered load_turn_config_overrides: conv={} employee_overrides_is_some={}",
            conversation_id, out.entry.has_value());
  out.work_folder = ensure_default_folder(state.meta_reader.get(), conversation_id);
  // If the record cannot be read, expert_team keeps its false value and the turn goes on as an
  // ordinary conversation.
  auto meta = fs_store::read_conversation_meta(store_of(state)->root(), conversation_id);
  if (!meta)
    TLOG_WARN(kTarget, "[expert-team-tools] conv={} source unreadable: {}", conversation_id,
              meta.error().message());
  else
    out.expert_team = meta->source.kind == fs_store::ConversationKind::ExpertTeam;
  return out;
}

// Settles limits, work folder and tools for one turn. The file look-ups come first, then the tool
// context, the skill registry and the description overrides built from both, and then the
// definitions. Filters run on the finished definitions, and the names that may be called are
// completed last, so that they match what is left.
async::Task<TurnConfigOverrides> turn_config_op(State state, ChatRequest request) {
  const std::string conversation_id = request.conversation_id;
  auto look_up = [state, conversation_id] { return look_up_turn(*state, conversation_id); };
  auto looked = co_await async::run_blocking(std::move(look_up));
  TurnLookups lookups = looked ? std::move(*looked) : TurnLookups{};
  // Refers into lookups, which therefore must stay in place until the end of the coroutine. This
  // is also why the work folder below is copied out and not moved.
  const auto& entry = lookups.entry;
  const bool expert_team = lookups.expert_team;

  TurnConfigOverrides out;
  out.max_iterations = resolve_max_iterations(entry, state->default_max_iterations);
  out.work_folder = lookups.work_folder;
  out.allowed_tool_names = resolve_allowed_tool_names(entry, expert_team);

  runtime::chat::ToolSchemaServices services{state->agent_registry, state->skill_enablement};
  auto ctx = co_await runtime::chat::build_tool_desc_ctx(services);
  TLOG_INFO(kTarget, "[tool-desc-trace] built ctx: employees={} agents={}", employee_entries(ctx),
            ctx.agents.size());

  // This pointer is local to the turn. Replacing it with a folder snapshot below leaves the
  // registry of the runtime as it was.
  auto registry =
      state->skill_registry ? state->skill_registry : std::make_shared<plugin::skill::SkillRegistry>();
  // With a work folder the skills are taken from a snapshot for that folder. If the job cannot
  // run, the shared registry is used instead, so the turn still has its tool descriptions.
  if (out.work_folder) {
    auto take = [registry, folder = out.work_folder->path] {
      return plugin::skill::load_skill_registry_snapshot(*registry, folder);
    };
    auto snapshot = co_await async::run_blocking(std::move(take));
    if (snapshot) registry = std::move(*snapshot);
  }
  auto overrides = co_await runtime::chat::build_tool_desc_overrides(services, ctx, registry);
  // Joined for the log before the overrides are moved into the definitions; two overrides named a
  // and b give "a, b".
  std::string keys;
  for (const auto& [name, def] : overrides) keys += (keys.empty() ? "" : ", ") + name;
  TLOG_DEBUG(kTarget, "[tool-desc-trace] built overrides: keys=[{}]", keys);

  std::optional<std::set<std::string>> allow_set;
  // An entry with an empty name set counts as no restriction, so the tools are not narrowed to
  // nothing.
  if (entry && !entry->allowed_tool_names.empty()) allow_set = entry->allowed_tool_names;
  // Remembered now because allow_set is moved into the next call, and the step that adds the MCP
  // names still has to know whether a restriction was given.
  const bool allow_set_given = allow_set.has_value();
  auto tools =
      state->tool_registry ? state->tool_registry : std::make_shared<runtime::registry::ToolRegistry>();
  auto defs = co_await runtime::chat::build_visible_tool_defs(
      std::move(allow_set), tools, ctx, std::move(overrides), out.work_folder.has_value());
  // Only a turn run as a digital employee has the agenda tools; the model is offered no tool it cannot call.
  if (!request.employee_id)
    std::erase_if(defs, [](const llm::ToolDefinition& d) {
      return std::find(runtime::tools::builtin::agenda::AGENDA_TOOLS.begin(),
                       runtime::tools::builtin::agenda::AGENDA_TOOLS.end(),
                       d.name) != runtime::tools::builtin::agenda::AGENDA_TOOLS.end();
    });
  if (expert_team) {
    // Counted after the agenda tools were removed, so the difference in the log line is the effect
    // of this filter alone.
    const auto before = defs.size();
    std::erase_if(defs, [](const llm::ToolDefinition& d) { return !is_director_tool(d.name); });
    TLOG_INFO(kTarget, "[expert-team-tools] filtered director tools conv={} before={} after={}",
              conversation_id, before, defs.size());
  }
  // Looks at the first remaining tool that launches agents and stops there. The answer goes into
  // the trace line and does not change the definitions.
  bool agent_has_employees = false;
  for (const auto& d : defs)
    if (runtime::tools::tool_has(d.name, &runtime::tools::ToolDescriptor::launches_agents)) {
      agent_has_employees = d.description.find("<available_subagent_types>") != std::string::npos;
      break;
    }
  TLOG_INFO(kTarget, "[tool-desc-trace] built visible_tool_defs: count={} agent_desc_has_emp_section={}",
            defs.size(), agent_has_employees);
  // The MCP tools offered to an unrestricted turn may be called in it too.
  if (!allow_set_given)
    for (const auto& d : defs)
      if (runtime::chat::is_mcp_tool_name(d.name)) out.allowed_tool_names.insert(d.name);
  // Converted only after all filters have run, so the definitions offered and the MCP names added
  // above come from the same list.
  out.tool_defs = tool_defs_json(defs);
  out.system_prompt_override = state->system_prompt_override;
  co_return out;
}

// A loader that is set is called even without a work folder and decides for itself what that
// means. Without a loader the answer is an empty list, whether or not there is a folder.
async::Task<std::vector<AgentsMdEntry>> agents_md_op(State state,
                                                     std::optional<std::filesystem::path> work_folder) {
  if (state->agents_md_loader) co_return co_await state->agents_md_loader(std::move(work_folder));
  if (!work_folder) TLOG_INFO(kTarget, "agents_md skipped reason=no-authorized-workspace");
  co_return std::vector<AgentsMdEntry>{};
}

}  // namespace

// The id becomes part of a file name, so it is checked before the path is put together: "abc"
// leads to "abc.json" in the personas folder. A refused id and a file that cannot be read both
// give no persona, and the caller cannot tell them apart.
std::optional<fs_store::Persona> load_persona(const std::filesystem::path& store_root,
                                              const std::string& id) {
  if (!is_usable_persona_id(id)) return std::nullopt;
  auto persona = fs_store::read_persona_file(fs_store::personas_dir(store_root) / (id + ".json"));
  if (!persona) return std::nullopt;
  return std::move(*persona);
}

// The active id has two layers: the look-up may fail, or it may succeed with no id chosen. Both
// must be ruled out before the double dereference.
std::optional<fs_store::Persona> load_active_persona(const std::filesystem::path& store_root) {
  auto id = active_persona_id(store_root);
  if (!id || !*id) return std::nullopt;
  return load_persona(store_root, **id);
}

std::shared_ptr<fs_store::FileStore> ChatRuntimeHost::current_store() const { return store_of(*state_); }

HostResult<void> ChatRuntimeHost::persistence_not_available() {
  return tl::unexpected(llm::AgentRunError::persistence("not available"));
}

async::Task<PromptInputs> ChatRuntimeHost::gather_prompt_inputs(std::optional<std::string> persona_id) const {
  return gather_inputs(state_, std::move(persona_id));
}

async::Task<HostResult<std::string>> ChatRuntimeHost::build_system_prompt(ChatRequest request) const {
  return system_prompt_op(state_, std::move(request));
}

async::Task<PromptSnapshot> ChatRuntimeHost::build_prompt_snapshot(ChatRequest request) const {
  return prompt_snapshot_op(state_, std::move(request));
}

async::Task<HostResult<std::string>> ChatRuntimeHost::build_attachment_notice(
    std::string conversation_id, std::string text, std::vector<nlohmann::json> attachments) const {
  return attachment_notice_op(state_, std::move(conversation_id), std::move(text), std::move(attachments));
}

// Returns an empty list on purpose of form only; the definitions of a turn come from
// load_turn_config_overrides.
nlohmann::ordered_json ChatRuntimeHost::get_tool_defs() const {
  TLOG_DEBUG(kTarget,
             "[tool-desc-trace] entered get_tool_defs (fallback path \u2014 should be overridden by "
             "load_turn_config_overrides)");
  return nlohmann::ordered_json::array();
}

async::Task<HostResult<std::vector<nlohmann::json>>> ChatRuntimeHost::load_history(
    std::string conversation_id) const {
  return history_op(state_, std::move(conversation_id));
}

async::Task<std::string> ChatRuntimeHost::get_env_info(std::string conversation_id) const {
  return env_info_op(state_, std::move(conversation_id));
}

// Runs on the calling thread, with no trip to the blocking pool here.
std::string ChatRuntimeHost::build_skills_listing(const std::string& conversation_id) const {
  return conversation_skills_listing(*state_, conversation_id);
}

std::optional<std::string> ChatRuntimeHost::resolve_skill_id(const std::filesystem::path& folder,
                                                             const std::string& conversation_id) const {
  return resolve_conversation_skill_id(*state_, folder, conversation_id);
}

std::filesystem::path ChatRuntimeHost::workspace_root_path() const { return workspace_root_of(*state_); }

std::filesystem::path ChatRuntimeHost::conversation_folder(const std::string& conversation_id) const {
  // The qualified name is needed because the method hides the free function of the same name
  // inside the class.
  return server::turn_host::conversation_folder(current_store()->root(), conversation_id);
}

async::Task<TurnConfigOverrides> ChatRuntimeHost::load_turn_config_overrides(ChatRequest request) const {
  return turn_config_op(state_, std::move(request));
}

async::Task<std::vector<AgentsMdEntry>> ChatRuntimeHost::load_agents_md(
    std::optional<std::filesystem::path> work_folder) const {
  return agents_md_op(state_, std::move(work_folder));
}

// Builds a memory store for this one call from the current store's root and the project folder, so
// nothing is kept between turns. It works on the calling thread, and a failed load reaches the
// caller as a persistence error.
HostResult<runtime::memory::ProjectMemoryLoad> ChatRuntimeHost::load_project_memories(
    const std::filesystem::path& project_folder, const std::string& text) const {
  runtime::memory::ProjectMemoryStore store(current_store()->root(), project_folder);
  auto loaded = runtime::memory::load_memory_entries(store, text);
  if (!loaded)
    return tl::unexpected(
        llm::AgentRunError::persistence("Failed to load project memory: " + loaded.error().message()));
  return std::move(*loaded);
}

std::string ChatRuntimeHost::load_shared_memory() const {
  return server::turn_host::load_shared_memory(current_store()->root());
}

HostResult<void> ChatRuntimeHost::persist_compact_boundary(
    const fs_store::CompactBoundaryRecord& record) const {
  // The temporary handle from current_store lives until the end of the full expression, which
  // keeps the store alive while the record is written.
  return as_host(server::turn_host::persist_compact_boundary(*current_store(), record));
}

HostResult<void> ChatRuntimeHost::persist_compact_messages(const std::string& conversation_id,
                                                           const std::vector<nlohmann::json>& values) const {
  return as_host(server::turn_host::persist_compact_messages(*current_store(), conversation_id, values));
}

// Success with an empty optional means there is no boundary, which callers must keep apart from
// the persistence error returned when the look-up fails.
HostResult<std::optional<fs_store::CompactBoundaryRecord>> ChatRuntimeHost::load_compact_boundary(
    const std::string& conversation_id) const {
  auto r = server::turn_host::load_compact_boundary(*current_store(), conversation_id);
  if (!r) return tl::unexpected(llm::AgentRunError::persistence(r.error().message()));
  return std::move(*r);
}

}  // namespace tarvo::server::turn_host
