#pragma once
// The desktop commands the front end calls over the web view's bridge: one dispatcher over the twelve
// names, argument decoding before any body runs, and answers as JSON values or JSON error strings.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "desktop_host/skill_share_deep_link.h"
#include "platform/desktop_shell.h"
#include "server/cloud_storage/save_authorization.h"

namespace tarvo::desktop_host {

enum class CommandRun { at_once, task };

// The loopback web API's addresses as the front end gets them.
struct DesktopWebApiConfig {
  std::string base_url;                // "http://127.0.0.1:51234"
  std::optional<std::string> web_url;  // base_url + "/" when the server serves the front end
  // {"baseUrl", "webUrl"}, "webUrl" null without a front end
  nlohmann::ordered_json to_json() const;
};

struct DesktopCommandSpec {
  std::string_view name;
  CommandRun runs;
};
const std::vector<DesktopCommandSpec>& desktop_command_table();

// What the commands read; filled by the setup hook.
struct DesktopStates {
  platform::desktop::DesktopShell* app = nullptr;
  std::shared_ptr<SkillShareDeepLinkState> deep_links;
  std::optional<DesktopWebApiConfig> web_api;
  std::shared_ptr<server::cloud_storage::SaveAuthorizationRegistry> save_path_grants;
  std::optional<std::filesystem::path> data_home;
  // Where task commands run; none runs them on the calling thread (tests of the table).
  std::optional<async::Executor> tasks;
};

// A command's answer: a JSON value, or an error whose text is sent as a JSON string.
using CommandReply = std::function<void(Result<nlohmann::ordered_json>)>;

// False when `name` is none of the twelve (byte for byte): the bridge answers "command not found". A
// handled call is always answered through `reply`, at once or when its task ends.
bool invoke_handler(DesktopStates& states, const std::string& name, const nlohmann::json& args,
                    CommandReply reply);

// The bridge's calls while the setup hook is still filling the states (the page loads while the web API
// starts): held, then run in their order by open(); from then on each goes straight to invoke_handler. A
// name that is no command is refused at once either way.
class StartupCommandGate {
 public:
  bool invoke(DesktopStates& states, const std::string& name, const nlohmann::json& args, CommandReply reply);
  // The states are filled: the held calls run now.
  void open(DesktopStates& states);

 private:
  struct Held {
    std::string name;
    nlohmann::json args;
    CommandReply reply;
  };
  std::mutex mu_;
  bool open_ = false;
  std::vector<Held> held_;
};

// "linux-x86_64" here; the Windows program's key stays "windows-x86_64".
std::string updater_platform_key();
std::string windows_updater_platform_key();

// The text of an argument error: it names the command and the key.
std::string command_argument_error(std::string_view command, std::string_view key, std::string_view why);

}  // namespace tarvo::desktop_host
