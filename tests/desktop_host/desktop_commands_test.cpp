/*
 * Drives the desktop commands by name with JSON arguments, as the page would, against a headless
 * shell. A call passes the name lookup, then the argument checks, and then runs either at once or
 * as a task on the async runtime. The fixture holds the states that the command bodies read and
 * leaves the runtime unset, so a test of task commands has to supply one. The last test puts the
 * startup gate in front of the same commands and checks that early calls wait until it opens.
 */
#include "desktop_host/desktop_commands.h"

#include <future>

#include <gtest/gtest.h>

#include "desktop_host/app_menu.h"
#include "platform/headless_desktop_shell.h"

namespace tarvo::desktop_host {
namespace {

using Json = nlohmann::ordered_json;

// The states point at the shell, so the shell is declared first and outlives them.
struct DesktopCommands : ::testing::Test {
  void SetUp() override {
    states.app = &shell;
    states.deep_links = std::make_shared<SkillShareDeepLinkState>();
    states.web_api = DesktopWebApiConfig{"http://127.0.0.1:4321", std::nullopt};
    states.save_path_grants = std::make_shared<server::cloud_storage::SaveAuthorizationRegistry>();
    states.data_home = "/nonexistent-home";
    ASSERT_TRUE(create_tray(shell, "zh-CN"));
  }
  // Answer of one call on the calling thread; none when the call was not handled.
  std::optional<Result<Json>> call(const std::string& name,
                                   const nlohmann::json& args = nlohmann::json::object()) {
    // The callback writes to this local by reference, so call() suits commands that answer before
    // invoke_handler returns. A task that really starts on another thread needs the promise used
    // in TaskCommandsAnswerFromTheRuntime.
    std::optional<Result<Json>> answer;
    const bool handled = invoke_handler(states, name, args, [&](Result<Json> r) { answer = std::move(r); });
    if (!handled) return std::nullopt;
    EXPECT_TRUE(answer.has_value()) << name << " was handled but not answered";
    return answer;
  }
  platform::desktop::HeadlessDesktopShell shell;
  DesktopStates states;
};

// Compared as an ordered list, so moving an entry fails as surely as renaming one. The flag is
// true for commands that run as tasks.
TEST_F(DesktopCommands, TableHoldsTheTwelveNamesAndHowTheyRun) {
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& c : desktop_command_table())
    got.emplace_back(std::string(c.name), c.runs == CommandRun::task);
  const std::vector<std::pair<std::string, bool>> want{{"get_desktop_web_api_config", false},
                                                       {"authorize_cloud_storage_save_path", true},
                                                       {"sync_mac_traffic_light_inset", false},
                                                       {"set_app_menu_language", false},
                                                       {"take_pending_skill_share_deep_link", false},
                                                       {"updater_check", true},
                                                       {"updater_platform_key", false},
                                                       {"updater_check_cache", true},
                                                       {"updater_download", true},
                                                       {"updater_read_cached_bytes", true},
                                                       {"updater_clear_cache", true},
                                                       {"updater_install_cached", true}};
  EXPECT_EQ(got, want);
}

// No trimming and no case folding: a trailing space or one capital makes the name unknown, and the
// callback is then left uncalled.
TEST_F(DesktopCommands, NamesAreComparedByteForByte) {
  for (const char* name :
       {"get_desktop_web_api_config ", "Get_desktop_web_api_config", "updater_platform_Key", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name).has_value());
  }
}

TEST_F(DesktopCommands, AnswersOfTheAtOnceBodies) {
  // The text is compared whole, so a missing web URL must appear as an explicit null and baseUrl
  // must come first.
  EXPECT_EQ(call("get_desktop_web_api_config")->value().dump(),
            R"({"baseUrl":"http://127.0.0.1:4321","webUrl":null})");
  EXPECT_EQ(call("sync_mac_traffic_light_inset", {{"titleBarHeight", 28}})->value(), nullptr);
  // The unknown key "extra" is ignored rather than refused. The expected value ties this test to a
  // Linux x86-64 build.
  EXPECT_EQ(call("updater_platform_key", {{"extra", 1}})->value(), "linux-x86_64");
  EXPECT_EQ(windows_updater_platform_key(), "windows-x86_64");
  EXPECT_EQ(call("take_pending_skill_share_deep_link")->value(), nullptr);
  EXPECT_EQ(call("set_app_menu_language", {{"language", "en"}})->value(), nullptr);
  EXPECT_EQ(shell.tray_state("main")->tooltip, "Tarvo");
}

TEST_F(DesktopCommands, ArgumentErrorsNameTheCommandAndTheKeyAndRunNoBody) {
  struct Row {
    const char* name;
    nlohmann::json args;
    const char* key;
  };
  // Covers missing keys, wrong types and values out of range. The string "28" is not converted to
  // a number, "Beta" fails on its capital, and a size of -1 is refused. The optional etag may be
  // left out, but a number in its place is an error.
  const Row rows[] = {
      {"sync_mac_traffic_light_inset", nlohmann::json::object(), "titleBarHeight"},
      {"sync_mac_traffic_light_inset", {{"titleBarHeight", "28"}}, "titleBarHeight"},
      {"set_app_menu_language", {{"language", 5}}, "language"},
      {"authorize_cloud_storage_save_path", {{"defaultFileName", "a.txt"}}, "itemId"},
      {"updater_check", nlohmann::json::object(), "channel"},
      {"updater_check_cache", {{"version", "1.0.7"}, {"expectedSize", "10"}, {"url", "u"}}, "expectedSize"},
      {"updater_download", {{"url", "u"}, {"version", "1"}, {"expectedSize", 1}, {"etag", 3}}, "etag"},
      {"updater_install_cached", {{"version", "1"}}, "source"},
      {"updater_check", {{"channel", "Beta"}}, "channel"},
      {"updater_install_cached", {{"version", "1"}, {"source", "nightly"}}, "source"},
      {"updater_download", {{"url", "u"}, {"version", "1"}, {"expectedSize", -1}}, "expectedSize"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.args.dump());
    auto answer = call(row.name, row.args);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    const std::string text = answer->error().message();
    EXPECT_NE(text.find(row.name), std::string::npos) << text;
    // This also fixes the order of checks for task commands. No runtime is set here, so if that
    // were looked at first, updater_check would report the missing runtime and its text would not
    // contain "channel".
    EXPECT_NE(text.find(row.key), std::string::npos) << text;
  }
  EXPECT_EQ(shell.tray_state("main")->tooltip, "Tarvel") << "the failed language call changed the tray";
}

// Valid arguments get past the checks and reach the missing runtime. The caller receives an error
// at once instead of waiting for a task that cannot start.
TEST_F(DesktopCommands, UpdaterCommandsNeedTheRuntime) {
  auto answer = call("updater_check", {{"channel", "stable"}});
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().message(), "state not managed for command `updater_check`: async runtime");
}

TEST_F(DesktopCommands, TaskCommandsAnswerFromTheRuntime) {
  async::Runtime runtime(async::Runtime::Options{1, 1});
  runtime.start();
  // The executor is what the previous test lacks; with it set, the task commands can run.
  states.tasks = runtime.executor();
  struct Row {
    const char* name;
    nlohmann::json args;
    // Matched in full, unlike the argument errors above, which are searched for two names.
    std::string answer;  // the value's JSON text, or the error text
  };
  const Row rows[] = {
      {"updater_clear_cache", nlohmann::json::object(), "null"},
      {"updater_check_cache",
       {{"version", "1"}, {"expectedSize", 1}, {"url", "u"}, {"etag", nullptr}},
       R"({"status":"none","downloaded_size":0})"},
      {"updater_read_cached_bytes", {{"version", "1.0.7"}}, "read cached update package"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The answer arrives from the runtime, so a promise carries it over to this thread. The 30
    // second limit turns a lost answer into a failure instead of a hang.
    std::promise<Result<Json>> answered;
    auto future = answered.get_future();
    ASSERT_TRUE(invoke_handler(states, row.name, row.args,
                               [&](Result<Json> r) { answered.set_value(std::move(r)); }));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto got = future.get();
    EXPECT_EQ(got ? got->dump() : got.error().message(), row.answer);
  }
}

// The page's calls made while the setup still runs: none is answered before the states are filled, each is
// answered after it in its order (argument errors too), a name that is no command is refused at once, and
// calls after the opening are answered at once.
TEST_F(DesktopCommands, CallsBeforeTheSetupEndsAreAnsweredOnceItHasInTheirOrder) {
  // A separate set of states, with web_api still empty as it is during the setup.
  DesktopStates starting;
  starting.app = &shell;
  starting.deep_links = std::make_shared<SkillShareDeepLinkState>();
  StartupCommandGate gate;
  std::vector<std::pair<std::string, std::string>> answers;
  auto record = [&](std::string name) {
    // The name is copied because the gate keeps this callback after record() has returned; answers
    // outlives the gate's use of it and is taken by reference.
    return [&answers, name](Result<Json> r) {
      answers.emplace_back(name, r ? r->dump() : "error: " + r.error().message());
    };
  };
  struct Call {
    std::string name;
    nlohmann::json args;
    // What invoke returns at once: true means accepted, even though the answer comes later.
    bool handled;
  };
  const std::vector<Call> calls{{"get_desktop_web_api_config", nlohmann::json::object(), true},
                                {"get_desktop_web_api_config ", nlohmann::json::object(), false},
                                {"set_app_menu_language", {{"language", 7}}, true},
                                {"take_pending_skill_share_deep_link", nlohmann::json::object(), true}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gate.invoke(starting, c.name, c.args, record(c.name)), c.handled);
  }
  // The message is built only when the check fails, so front() is not reached on an empty list.
  EXPECT_TRUE(answers.empty()) << "answered before the setup ended: " << answers.front().second;

  // Filled in after the calls were queued. The first answer carries this URL, which shows that the
  // states are read at the opening and not when the call came in.
  starting.web_api = DesktopWebApiConfig{"http://127.0.0.1:4321", std::nullopt};
  gate.open(starting);
  const std::vector<std::pair<std::string, std::string>> want{
      {"get_desktop_web_api_config", R"({"baseUrl":"http://127.0.0.1:4321","webUrl":null})"},
      {"set_app_menu_language",
       "error: invalid args `language` for command `set_app_menu_language`: invalid type: expected a string"},
      {"take_pending_skill_share_deep_link", "null"}};
  // Three answers for four calls: the name with the trailing space was refused and must not turn
  // up here.
  EXPECT_EQ(answers, want);

  // Emptied so that the next check sees just the call made after the opening.
  answers.clear();
  EXPECT_TRUE(gate.invoke(starting, "updater_platform_key", nlohmann::json::object(), record("key")));
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, std::string>>{{"key", R"("linux-x86_64")"}}));
}

}  // namespace
}  // namespace tarvo::desktop_host
