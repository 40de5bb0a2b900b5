/*
 * Dispatches named desktop commands with JSON arguments and hands each result to a reply callback.
 * The command table decides whether a name is known and whether it runs at once or as a task;
 * arguments are checked against a per-command list before any command body reads them. The updater
 * commands and the save-path grant have their own branches in the dispatcher, the latter replying
 * when its dialog ends. A startup gate in front holds known commands until it is opened, then
 * replays them through the same dispatcher.
 */
#include "desktop_host/desktop_commands.h"

#include <algorithm>

#include "common/async/spawn.h"
#include "desktop_host/app_menu.h"
#include "desktop_host/cloud_save_path.h"
#include "desktop_host/updater_commands.h"

namespace tarvo::desktop_host {

namespace {

using Json = nlohmann::ordered_json;

// `size`: an unsigned 64-bit integer; `channel`: exactly "stable" or "beta".
enum class ArgType { text, number, optional_text, size, channel };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Checks every listed key before the body runs; the first bad one is the error.
Status check_args(std::string_view command, const nlohmann::json& args, const std::vector<ArgSpec>& specs) {
  for (const auto& spec : specs) {
    // Arguments that are not a JSON object count as having no keys, so the first required key is
    // reported as missing. An optional text may be absent or null, but any other non-string value
    // is an error. Keys that are not listed are ignored.
    const bool present = args.is_object() && args.contains(spec.key);
    if (!present || (spec.type == ArgType::optional_text && args.at(spec.key).is_null())) {
      if (spec.type == ArgType::optional_text) continue;
      return fail(command_argument_error(command, spec.key, "missing required key " + std::string(spec.key)));
    }
    const auto& v = args.at(spec.key);
    const bool numeric = spec.type == ArgType::number || spec.type == ArgType::size;
    // A size may be stored as a signed or an unsigned integer, depending on how the JSON value was
    // made, so both forms are accepted as long as the value is not negative: 0 and 5 pass, -1 and
    // 5.0 do not.
    const bool fits = spec.type == ArgType::number ? v.is_number()
                      : spec.type == ArgType::size
                          ? v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)
                          : v.is_string();
    if (!fits)
      return fail(command_argument_error(
          command, spec.key,
          std::string("invalid type: expected ") + (spec.type == ArgType::size ? "an unsigned 64-bit integer"
                                                    : numeric                  ? "a number"
                                                                               : "a string")));
    // The type test above has already ensured a string here, so reading it for the message cannot
    // fail.
    if (spec.type == ArgType::channel && v != "stable" && v != "beta")
      return fail(command_argument_error(
          command, spec.key, "unknown variant `" + v.get<std::string>() + "`, expected `stable` or `beta`"));
  }
  return {};
}

// The order within a list decides which error is reported: updater_install_cached with no
// arguments complains about "version", not "source". A command without a list gets the empty one,
// so whatever arguments it is given pass the check.
const std::vector<ArgSpec>& args_of(std::string_view name) {
  static const std::vector<ArgSpec> none{};
  static const std::vector<ArgSpec> save_as{{"itemId", ArgType::text}, {"defaultFileName", ArgType::text}};
  static const std::vector<ArgSpec> inset{{"titleBarHeight", ArgType::number}};
  static const std::vector<ArgSpec> language{{"language", ArgType::text}};
  static const std::vector<ArgSpec> channel{{"channel", ArgType::channel}};
  static const std::vector<ArgSpec> cache{{"version", ArgType::text},
                                          {"expectedSize", ArgType::size},
                                          {"url", ArgType::text},
                                          {"etag", ArgType::optional_text}};
  static const std::vector<ArgSpec> download{{"url", ArgType::text},
                                             {"version", ArgType::text},
                                             {"expectedSize", ArgType::size},
                                             {"etag", ArgType::optional_text}};
  static const std::vector<ArgSpec> version{{"version", ArgType::text}};
  static const std::vector<ArgSpec> install{{"version", ArgType::text}, {"source", ArgType::channel}};
  if (name == "authorize_cloud_storage_save_path") return save_as;
  if (name == "sync_mac_traffic_light_inset") return inset;
  if (name == "set_app_menu_language") return language;
  if (name == "updater_check") return channel;
  if (name == "updater_check_cache") return cache;
  if (name == "updater_download") return download;
  if (name == "updater_read_cached_bytes") return version;
  if (name == "updater_install_cached") return install;
  return none;
}

Result<Json> missing_state(std::string_view command, std::string_view state) {
  return fail("state not managed for command `" + std::string(command) + "`: " + std::string(state));
}

// Expects arguments that check_args has accepted, since args.at throws on a missing key. State is
// looked up per command, and a null pointer becomes an error naming what is absent.
Result<Json> run_at_once(DesktopStates& states, const std::string& name, const nlohmann::json& args) {
  if (name == "get_desktop_web_api_config") {
    if (!states.web_api) return missing_state(name, "DesktopWebApiConfig");
    return states.web_api->to_json();
  }
  if (name == "sync_mac_traffic_light_inset") return Json(nullptr);  // no window buttons to place here
  if (name == "set_app_menu_language") {
    if (!states.app) return missing_state(name, "AppHandle");
    if (auto s = set_app_menu_language(*states.app, args.at("language").get<std::string>()); !s)
      return fail(s.error().message());
    return Json(nullptr);
  }
  if (name == "take_pending_skill_share_deep_link") {
    if (!states.deep_links) return missing_state(name, "SkillShareDeepLinkState");
    return take_pending_skill_share_deep_link(*states.deep_links);
  }
  // Reached by every name not handled above, so a new at_once command in the table needs its own
  // branch or it would answer with the platform key.
  return Json(updater_platform_key());
}

// Produces only errors. The grant command arrives here when the registry or the shell is absent,
// and the registry is reported first if both are; its working path is in invoke_handler.
Result<Json> run_task(DesktopStates& states, const std::string& name) {
  if (name == "authorize_cloud_storage_save_path") {
    if (!states.save_path_grants) return missing_state(name, "SaveAuthorizationRegistry");
    return missing_state(name, "window");
  }
  return missing_state(name, "DataHomeState");
}

}  // namespace

nlohmann::ordered_json DesktopWebApiConfig::to_json() const {
  Json j;
  j["baseUrl"] = base_url;
  // The key is written even without a web URL, as null, so readers find both keys in each result.
  j["webUrl"] = web_url ? Json(*web_url) : Json(nullptr);
  return j;
}

// Adding a command means a row here, a list in args_of if it takes arguments, and a branch in the
// function that runs it.
const std::vector<DesktopCommandSpec>& desktop_command_table() {
  static const std::vector<DesktopCommandSpec> table{
      {"get_desktop_web_api_config", CommandRun::at_once},
      {"authorize_cloud_storage_save_path", CommandRun::task},
      {"sync_mac_traffic_light_inset", CommandRun::at_once},
      {"set_app_menu_language", CommandRun::at_once},
      {"take_pending_skill_share_deep_link", CommandRun::at_once},
      {"updater_check", CommandRun::task},
      {"updater_platform_key", CommandRun::at_once},
      {"updater_check_cache", CommandRun::task},
      {"updater_download", CommandRun::task},
      {"updater_read_cached_bytes", CommandRun::task},
      {"updater_clear_cache", CommandRun::task},
      {"updater_install_cached", CommandRun::task},
  };
  return table;
}

// For key "version" of updater_download this gives "invalid args `version` for command
// `updater_download`: missing required key version".
std::string command_argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

std::string updater_platform_key() { return "linux-x86_64"; }
std::string windows_updater_platform_key() { return "windows-x86_64"; }

namespace {

// The pointer refers into the static table, so it stays valid after the call.
const DesktopCommandSpec* find_command(const std::string& name) {
  const auto& table = desktop_command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

// False means the name is unknown and the reply was not called. True means the command was taken
// on; for a task the reply may come after the return.
bool invoke_handler(DesktopStates& states, const std::string& name, const nlohmann::json& args,
                    CommandReply reply) {
  const DesktopCommandSpec* it = find_command(name);
  if (!it) return false;
  if (it->runs == CommandRun::at_once) {
    if (auto checked = check_args(name, args, args_of(name)); !checked) {
      reply(fail(checked.error()));
      return true;
    }
    reply(run_at_once(states, name, args));
    return true;
  }
  // Name, arguments and reply are copied because the body may run after this call has returned.
  // The states are held by reference and must outlive the queued task.
  auto body = [&states, name, args, reply]() {
    if (auto checked = check_args(name, args, args_of(name)); !checked) {
      reply(fail(checked.error()));
      return;
    }
    // The save-path grant answers when its dialog ends, not when the task does.
    if (name == "authorize_cloud_storage_save_path" && states.save_path_grants && states.app) {
      // The dialog object ends with this block, while the pending callback keeps what it needs for
      // the later reply.
      auto dialog = shell_save_dialog(*states.app);
      authorize_cloud_storage_save_path(states.save_path_grants, *dialog,
                                        args.at("itemId").get<std::string>(),
                                        args.at("defaultFileName").get<std::string>(), reply);
      return;
    }
    reply(run_task(states, name));
  };
  if (is_updater_task_command(name)) {
    // Arguments and state are checked before the task, which runs the updater itself.
    if (auto checked = check_args(name, args, args_of(name)); !checked) {
      reply(fail(checked.error()));
      return true;
    }
    if (!states.data_home) {
      reply(missing_state(name, "DataHomeState"));
      return true;
    }
    if (!states.tasks) {
      reply(missing_state(name, "async runtime"));
      return true;
    }
    // The data home is copied and the shell pointer taken now, so the running updater does not
    // read the states again.
    async::spawn(*states.tasks,
                 [name, args, home = *states.data_home, app = states.app, reply]() -> async::Task<void> {
                   reply(co_await run_updater_command(name, args, home, app));
                 });
    return true;
  }
  // Without an executor the body runs on the calling thread, and an argument error is replied
  // before the return.
  if (!states.tasks) {
    body();
    return true;
  }
  async::spawn(*states.tasks, [body]() -> async::Task<void> {
    body();
    co_return;
  });
  return true;
}

bool StartupCommandGate::invoke(DesktopStates& states, const std::string& name, const nlohmann::json& args,
                                CommandReply reply) {
  {
    std::lock_guard lock(mu_);
    if (!open_) {
      // Unknown names are refused even while the gate is closed. A known command is queued with
      // its arguments unchecked, so an argument error reaches its reply only after opening.
      if (!find_command(name)) return false;
      held_.push_back({name, args, std::move(reply)});
      return true;
    }
  }
  // Runs outside the lock, so a reply that invokes another command through the gate does not
  // deadlock on the mutex.
  return invoke_handler(states, name, args, std::move(reply));
}

void StartupCommandGate::open(DesktopStates& states) {
  std::vector<Held> held;
  {
    // Setting the flag and taking the queue under one lock means no call can be queued after the
    // swap and be left behind. Held calls are then started in arrival order, though a new call
    // from another thread may run in between. A second open finds the queue empty.
    std::lock_guard lock(mu_);
    open_ = true;
    held.swap(held_);
  }
  for (auto& call : held) (void)invoke_handler(states, call.name, call.args, std::move(call.reply));
}

}  // namespace tarvo::desktop_host
