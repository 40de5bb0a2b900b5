// The console program's start: its environment settings read in-process from a crafted environment, and the
// real program under `env -i` with only the variables a case names.
#include "app/web_api_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/web_api_program.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The returned function owns its copy of the map, so it may outlive the caller's temporaries. A
// missing name gives nullopt while an empty value gives "", a difference many rows below depend
// on. Values are passed on as raw bytes, valid UTF-8 or not.
app::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Turns either outcome into one string, so a row that is wrongly accepted shows "(accepted)" in
// the mismatch instead of reading an error that is not there.
std::string settings_error(const Env& env) {
  auto settings = app::read_standalone_settings(lookup(env));
  return settings ? std::string("(accepted)") : settings.error().full_text();
}

// These texts are compared whole, not searched for, so any change of wording in the program must
// be made here too.
constexpr const char* kPortText = "TARVO_WEB_API_PORT must be a valid TCP port";
constexpr const char* kOriginNotUrl = "TARVO_WEB_API_ORIGIN must be an absolute URL";
constexpr const char* kOriginNotLocal = "TARVO_WEB_API_ORIGIN must be a 127.0.0.1 HTTP origin";
// 24 characters, above the minimum of 20 that the "short token" row tests. It is also the string
// searched for in errors and logs, so it must not occur there for another reason.
constexpr const char* kToken = "pairing-token-0123456789";

// ---- settings, in-process ----

// Its own folder with a built front end (dist/index.html) for the web-root rows.
class ConsoleSettings : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one starts with its own folder and
  // front end.
  ConsoleSettings() { testing::write_text_file(front_end() / "index.html", "<!doctype html>"); }
  fs::path front_end() const { return dir_.path() / "dist"; }
  // A complete set of remote-access settings that is accepted as it stands. `extra` can replace or
  // add a value but not remove one; tests that need a variable unset erase it from the result.
  Env remote(Env extra = {}) const {
    Env env{{"TARVO_REMOTE_ACCESS_ENABLED", "yes"},
            {"TARVO_REMOTE_PUBLIC_ORIGIN", "https://remote.example.com"},
            {"TARVO_REMOTE_PAIRING_TOKEN", kToken},
            {"TARVO_WEB_ROOT", front_end().string()}};
    // Assignment, not insert: insert would keep the value already there and silently ignore the
    // override.
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // The top of this folder has no index.html, just the "dist" below it, so its own path serves as
  // a web root that must be refused.
  testing::TempDir dir_;
};

TEST_F(ConsoleSettings, PortRows) {
  struct Row {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;  // none: refused
  };
  // One leading plus is allowed and digits are read as decimal, so "0080" is 80 and not an octal
  // number. 65535 is the largest 16-bit value and 65536 the first refused. The row of twenty nines
  // exceeds 64 bits, so it shows that overflow is refused rather than wrapped. Blanks are not
  // trimmed here, unlike in the flags, and an empty value is refused although an unset one gives
  // the default.
  const Row rows[] = {
      {std::nullopt, 18891},
      {"8080", 8080},
      {"+8080", 8080},
      {"0", 0},
      {"+0", 0},
      {"65535", 65535},
      {"0080", 80},
      {"8080 ", {}},
      {" 8080", {}},
      {"-1", {}},
      {"", {}},
      {"+", {}},
      {"++80", {}},
      {"65536", {}},
      {"0x50", {}},
      {"80a", {}},
      {"99999999999999999999", {}},
      {"\xD9\xA1", {}},  // an Arabic-Indic digit one
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    auto port = app::parse_web_api_port(row.value);
    if (row.port) {
      ASSERT_TRUE(port) << port.error().full_text();
      EXPECT_EQ(*port, *row.port);
    } else {
      // Must come before error() is read, which has a meaning only for a refused value.
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().full_text(), kPortText);
    }
  }
  // A value that is not UTF-8 counts as unset.
  auto settings = app::read_standalone_settings(lookup({{"TARVO_WEB_API_PORT", "80\xFF"}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->port, 18891);
  // The address to bind is the loopback address joined with the port just read, so the two
  // settings have to agree.
  EXPECT_EQ(settings->config.bound_addr, "127.0.0.1:18891");
}

TEST_F(ConsoleSettings, OriginRows) {
  struct Row {
    std::optional<std::string> value;
    // For accepted rows this is the text exactly as given, not a normalised form.
    std::string web_origin;  // handed on; empty: refused with `error`
    const char* error = nullptr;
  };
  const Row rows[] = {
      {std::nullopt, "http://127.0.0.1:5173"},
      {"\xFFhttp://evil", "http://127.0.0.1:5173"},  // not UTF-8: the default
      {"http://127.0.0.1:3000/app", "http://127.0.0.1:3000/app"},
      {"HTTP://127.1:3000/app", "HTTP://127.1:3000/app"},  // passes as parsed, handed on as written
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7f000001:8", "http://0x7f000001:8"},
      {"http://localhost:5173", "", kOriginNotLocal},
      {"https://127.0.0.1:5173", "", kOriginNotLocal},
      {"http://127.0.0.2:5173", "", kOriginNotLocal},
      {"http://[::1]:5173", "", kOriginNotLocal},
      {"localhost:5173", "", kOriginNotLocal},  // the scheme "localhost"
      {"127.0.0.1:5173", "", kOriginNotUrl},
      {"", "", kOriginNotUrl},
      {"http://", "", kOriginNotUrl},
      {"http://127.0.0.1:99999", "", kOriginNotUrl},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    Env env;
    // The name is left out for nullopt, because an empty string would count as set and be refused.
    if (row.value) env["TARVO_WEB_API_ORIGIN"] = *row.value;
    auto settings = app::read_standalone_settings(lookup(env));
    if (row.error) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().full_text(), row.error);
    } else {
      ASSERT_TRUE(settings) << settings.error().full_text();
      EXPECT_EQ(settings->config.web_origin, row.web_origin);
    }
  }
}

TEST_F(ConsoleSettings, FlagRows) {
  struct Row {
    std::optional<std::string> value;
    std::optional<bool> flag;  // none: refused
  };
  // The value is trimmed, its ASCII letters lowered, and the result compared whole: "\tTrUe\n"
  // becomes "true", while "o n" keeps its inner blank and is refused. An empty or blank value is
  // an error, not false and not the default.
  const Row rows[] = {
      {"1", true},
      {"true", true},
      {"yes", true},
      {"on", true},
      {" Yes ", true},
      {"ON", true},
      {"\tTrUe\n", true},
      {"\xE3\x80\x80on\xC2\xA0", true},  // Unicode white space trimmed
      {"0", false},
      {"false", false},
      {"No", false},
      {"OFF ", false},
      {"enabled", {}},
      {"", {}},
      {"   ", {}},
      {"2", {}},
      {"truee", {}},
      {"o n", {}},
      {"\xC4\xB0"
       "n",
       {}},  // no Unicode case folding: only ASCII letters are lowered
  };
  // Both defaults are tried, so a parser that returned a fixed value for an unset flag would fail
  // one of the two.
  for (bool default_value : {false, true}) {
    auto unset = app::parse_env_flag(lookup({}), "TARVO_REMOTE_ACCESS_ENABLED", default_value);
    ASSERT_TRUE(unset);
    EXPECT_EQ(*unset, default_value);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(*row.value);
    // The default passed is the opposite of the expected flag: for "1" it is false, for "0" it is
    // true. A parser that fell back to the default would therefore fail each accepted row.
    auto flag = app::parse_env_flag(lookup({{"TARVO_SOME_FLAG", *row.value}}), "TARVO_SOME_FLAG",
                               !row.flag.value_or(false));
    if (row.flag) {
      ASSERT_TRUE(flag) << flag.error().full_text();
      EXPECT_EQ(*flag, *row.flag);
    } else {
      ASSERT_FALSE(flag);
      EXPECT_EQ(flag.error().full_text(), "TARVO_SOME_FLAG must be a boolean flag");
    }
  }
  // Invalid UTF-8 is an error for a flag, whereas for the port it counts as unset. The message
  // quotes the value with the bad byte and the newline escaped, so it stays on one line.
  auto bytes = app::parse_env_flag(lookup({{"TARVO_SOME_FLAG", "o\xFFn\n"}}), "TARVO_SOME_FLAG", false);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().full_text(), "environment variable was not valid unicode: \"o\\xFFn\\n\"");
}

TEST_F(ConsoleSettings, ConnectionLimitRows) {
  // Four different numbers, so two limits swapped on their way into the config would show up.
  auto set = app::read_standalone_settings(lookup({{"TARVO_WEB_API_HEAD_TIMEOUT_MS", "1500"},
                                              {"TARVO_WEB_API_IDLE_TIMEOUT_MS", "250"},
                                              {"TARVO_WEB_API_MAX_CONNECTIONS", "64"},
                                              {"TARVO_WEB_API_EVENT_IDLE_TIMEOUT_MS", "900"}}));
  ASSERT_TRUE(set) << set.error().full_text();
  EXPECT_EQ(set->config.connection_limits.event_socket_idle_timeout, std::chrono::milliseconds(900));
  EXPECT_EQ(set->config.connection_limits.head_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(set->config.connection_limits.idle_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(set->config.connection_limits.max_connections, 64u);
  auto unset = app::read_standalone_settings(lookup({}));
  ASSERT_TRUE(unset);
  // Unset limits stay empty instead of being filled with a number here, which leaves the choice of
  // a default to the code that uses the config.
  EXPECT_FALSE(unset->config.connection_limits.head_timeout);
  EXPECT_FALSE(unset->config.connection_limits.max_connections);
  EXPECT_FALSE(unset->config.connection_limits.event_socket_idle_timeout);
  // Zero is refused because the number must be positive, and neither an exponent nor a unit is
  // read. The last value is all digits and still refused, so there is an upper bound below it.
  for (const char* bad : {"0", "-5", "1e3", "", "30s", "9999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(settings_error({{"TARVO_WEB_API_IDLE_TIMEOUT_MS", bad}}),
              "TARVO_WEB_API_IDLE_TIMEOUT_MS must be a positive whole number");
  }
}

// Most rows carry two faults at once, and the expected text tells which check comes first. The
// order they fix is port, origin, the enabling flag, and the web root last; with remote access on,
// the require-access flag is read before the public origin's form is judged. Moving a check in the
// program changes which message the user sees and fails a row here.
TEST_F(ConsoleSettings, FirstFailureInTheOrderWins) {
  struct Row {
    const char* what;
    Env env;
    std::string error;
  };
  Env no_root = remote();
  no_root.erase("TARVO_WEB_ROOT");
  Env no_origin = remote();
  no_origin.erase("TARVO_REMOTE_PUBLIC_ORIGIN");
  Env no_token = remote();
  no_token.erase("TARVO_REMOTE_PAIRING_TOKEN");
  // Wrong in two ways, http instead of https and a path, and the web root is missing too; the
  // message about the origin has to win.
  Env bad_origin_no_root = remote({{"TARVO_REMOTE_PUBLIC_ORIGIN", "http://remote.example.com/app"}});
  bad_origin_no_root.erase("TARVO_WEB_ROOT");
  const Row rows[] = {
      {"port before origin", {{"TARVO_WEB_API_PORT", "x"}, {"TARVO_WEB_API_ORIGIN", "x"}}, kPortText},
      {"origin before the flag",
       {{"TARVO_WEB_API_ORIGIN", "x"}, {"TARVO_REMOTE_ACCESS_ENABLED", "x"}},
       kOriginNotUrl},
      {"flag before the web root",
       {{"TARVO_REMOTE_ACCESS_ENABLED", "enabled"}, {"TARVO_WEB_ROOT", dir_.path().string()}},
       "TARVO_REMOTE_ACCESS_ENABLED must be a boolean flag"},
      {"public origin required", no_origin,
       "TARVO_REMOTE_PUBLIC_ORIGIN is required when remote access is enabled"},
      {"public origin not UTF-8", remote({{"TARVO_REMOTE_PUBLIC_ORIGIN", "https://r\xFF.example"}}),
       "TARVO_REMOTE_PUBLIC_ORIGIN is required when remote access is enabled"},
      {"token required", no_token, "TARVO_REMOTE_PAIRING_TOKEN is required when remote access is enabled"},
      {"require-access flag before validation",
       remote({{"TARVO_REMOTE_REQUIRE_ACCESS", "maybe"}, {"TARVO_REMOTE_PUBLIC_ORIGIN", "x"}}),
       "TARVO_REMOTE_REQUIRE_ACCESS must be a boolean flag"},
      {"bad public origin before a missing web root", bad_origin_no_root,
       "TARVO_REMOTE_PUBLIC_ORIGIN must be an HTTPS origin without a path"},
      {"short token", remote({{"TARVO_REMOTE_PAIRING_TOKEN", "short"}}),
       "TARVO_REMOTE_PAIRING_TOKEN must contain at least 20 characters"},
      {"web root required", no_root, "TARVO_WEB_ROOT is required when remote access is enabled"},
      {"web root without index.html", remote({{"TARVO_WEB_ROOT", dir_.path().string()}}),
       "TARVO_WEB_ROOT must contain index.html"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(settings_error(row.env), row.error);
    // The pairing token is a secret, and these errors end up on stderr and in the log, so no
    // message may quote it.
    EXPECT_EQ(settings_error(row.env).find(kToken), std::string::npos);
  }
}

TEST_F(ConsoleSettings, RemoteAccessOnGivesItsValidatedConfig) {
  // The public origin is normalised: the host is lowered and 443, the default port of https, is
  // dropped. This differs from the web origin, which is handed on as written.
  auto settings = app::read_standalone_settings(
      lookup(remote({{"TARVO_REMOTE_PUBLIC_ORIGIN", "https://Remote.Example.com:443"}})));
  ASSERT_TRUE(settings) << settings.error().full_text();
  ASSERT_TRUE(settings->config.remote_access);
  EXPECT_EQ(settings->config.remote_access->public_origin, "https://remote.example.com");
  EXPECT_EQ(settings->config.remote_access->public_host, "remote.example.com");
  EXPECT_EQ(settings->config.remote_access->pairing_token, kToken);
  // remote() leaves TARVO_REMOTE_REQUIRE_ACCESS out, so the value seen here is the default.
  EXPECT_TRUE(settings->config.remote_access->cloudflare_access_protected)
      << "require-access defaults to true";
  EXPECT_EQ(settings->web_root, front_end());

  // The leading blank is deliberate: this flag goes through the same trimming as the others.
  auto unprotected = app::read_standalone_settings(lookup(remote({{"TARVO_REMOTE_REQUIRE_ACCESS", " off"}})));
  ASSERT_TRUE(unprotected);
  EXPECT_FALSE(unprotected->config.remote_access->cloudflare_access_protected);
}

// Each of the three remote values would be refused if it were read, so settings that are accepted
// show that none was looked at.
TEST_F(ConsoleSettings, RemoteValuesAreNotReadWhileRemoteAccessIsOff) {
  for (const char* enabled : {"", "off"}) {
    SCOPED_TRACE(enabled);
    Env env{{"TARVO_REMOTE_PUBLIC_ORIGIN", "not a url"},
            {"TARVO_REMOTE_PAIRING_TOKEN", "\xFF"},
            {"TARVO_REMOTE_REQUIRE_ACCESS", "perhaps"}};
    // In this loop "" stands for leaving the variable unset; an empty value in the environment
    // would be refused as no flag.
    if (*enabled) env["TARVO_REMOTE_ACCESS_ENABLED"] = enabled;
    auto settings = app::read_standalone_settings(lookup(env));
    ASSERT_TRUE(settings) << settings.error().full_text();
    EXPECT_FALSE(settings->config.remote_access);
    EXPECT_FALSE(settings->web_root);
    EXPECT_EQ(settings->config.web_origin, "http://127.0.0.1:5173");
    EXPECT_EQ(settings->port, 18891);
  }
}

TEST_F(ConsoleSettings, WebRootNeedsARegularIndexFile) {
  const fs::path base = dir_.path();
  // An index.html that exists but is a folder: a check for mere existence would accept it.
  fs::create_directories(base / "folder-index" / "index.html");
  fs::create_directories(base / "linked");
  // A link to a regular file is followed and accepted; the two links further down lead to nothing
  // and to a folder, and are refused.
  fs::create_symlink(front_end() / "index.html", base / "linked" / "index.html");
  fs::create_directories(base / "dangling");
  fs::create_symlink(base / "nowhere.html", base / "dangling" / "index.html");
  fs::create_directories(base / "linked-folder");
  fs::create_directory_symlink(front_end(), base / "linked-folder" / "index.html");
  // Not UTF-8: the path is used as its bytes.
  const std::string raw = (base / "root-\xFF").string();
  // Relies on a file system that takes any bytes in a name, as the usual Linux ones do.
  testing::write_text_file(fs::path(raw) / "index.html", "<!doctype html>");
  struct Row {
    std::string root;
    bool accepted;
  };
  // The last row names the index file itself as the root, so nothing can lie below it.
  const Row rows[] = {
      {front_end().string(), true},
      {(base / "linked").string(), true},
      {raw, true},
      {(base / "missing").string(), false},
      {(base / "folder-index").string(), false},
      {(base / "dangling").string(), false},
      {(base / "linked-folder").string(), false},
      {(front_end() / "index.html").string(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root);
    // Remote access is off here, which shows that a web root is checked whenever it is given, not
    // just when it is required.
    auto settings = app::read_standalone_settings(lookup({{"TARVO_WEB_ROOT", row.root}}));
    if (row.accepted) {
      ASSERT_TRUE(settings) << settings.error().full_text();
      ASSERT_TRUE(settings->web_root);
      // The path comes back as written: the linked index is not resolved to its target, and the
      // byte 0xFF survives.
      EXPECT_EQ(settings->web_root->string(), row.root);
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().full_text(), "TARVO_WEB_ROOT must contain index.html");
    }
  }
}

// ---- the real program ----

// The sanitizer runtime's options travel along, so an instrumented build reads its suppressions, and so
// does a runtime manifest address that keeps the program's check at start off the maker's download site.
std::vector<std::string> carried_env() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // getenv gives null for an unset name, which must be skipped: building a string from null is
    // undefined.
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  out.push_back(std::string("VOSTRAND_RUNTIME_MANIFEST_URL=") + tarvo::test::kNoOutsideRuntimeManifest);
  return out;
}

// `env -i NAME=VALUE ... tarvo_web_api ARGS...`: the program sees these variables and no other.
platform::Command bare_command(const std::vector<std::string>& vars,
                               const std::vector<std::string>& args = {}) {
  // `env` applies the assignments from left to right, so a variable in `vars` replaces a carried
  // one of the same name. The first argument without an equals sign is taken as the program, and
  // everything after it goes to that program.
  platform::Command command("/usr/bin/env");
  command.arg("-i");
  for (const auto& v : carried_env()) command.arg(v);
  for (const auto& v : vars) command.arg(v);
  command.arg(testing::built_program("tarvo_web_api").string());
  command.args(args);
  return command;
}

// Builds the same command line as bare_command(), but for programs that end by themselves: it
// waits for the end and returns exit code and output together. A timeout is recorded as a failure
// and the result is still returned.
testing::ChildResult run_bare(const std::vector<std::string>& vars, const std::vector<std::string>& args = {},
                              std::string stdin_data = {}) {
  testing::ChildRun run;
  run.args = {"-i"};
  for (const auto& v : carried_env()) run.args.push_back(v);
  for (const auto& v : vars) run.args.push_back(v);
  run.args.push_back(testing::built_program("tarvo_web_api").string());
  for (const auto& a : args) run.args.push_back(a);
  run.stdin_data = std::move(stdin_data);
  auto result = testing::run_child("/usr/bin/env", run);
  EXPECT_FALSE(result.timed_out);
  return result;
}

// A socket that listens on a loopback port chosen by the system; -1 when that cannot be.
struct Listener {
  // Binding to port 0 lets the system pick a free one, so tests running side by side do not
  // collide. Listening as well as binding makes the port look like one held by a running server.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      // -1 keeps the destructor from closing the descriptor a second time.
      fd = -1;
      return;
    }
    // The chosen number is known to the system alone until getsockname writes it back, in network
    // byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // The port is held for as long as the object lives, so it must outlast the program that is meant
  // to find it taken.
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

net::HttpClient plain_client() {
  net::HttpClientOptions o;
  // Without this, a proxy configured on the machine could receive the loopback requests.
  o.proxy = net::ProxyConfig::none();
  o.timeout = 30s;
  o.reuse_connections = false;  // no idle connection for the program's graceful stop to wait for
  return net::HttpClient(o);
}

net::HttpResponse http_get(const std::string& url) {
  auto response = plain_client().send(net::HttpRequest::get(url));
  // Throws because googletest's fatal checks need a function that returns void; googletest reports
  // the exception as a failure of the running test.
  if (!response) throw std::runtime_error(url + ": " + response.error().full_text());
  return std::move(*response);
}

// Joins the files in the order the directory lists them, which is unspecified. A missing folder
// gives an empty text instead of an exception, so this can be polled before the program has
// created its logs.
std::string read_logs(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".vostrand" / "logs", ec))
    all += testing::read_text_file(e.path());
  return all;
}

// Signals the program and waits for its end.
std::optional<platform::ExitStatus> stop(platform::Child& child, int signal_number) {
  ::kill(child.pid(), signal_number);
  auto ended = child.wait_for(30s);
  // Two layers are undone here: the wait itself may fail, or it may succeed without a status. Both
  // become nullopt, so callers have one thing to check.
  if (!ended || !*ended) return std::nullopt;
  return **ended;
}

// These helpers build NAME=VALUE texts for `env -i`, which drops HOME and PATH along with the
// rest. A test leaves one out when it wants the program to run without it.
class ConsoleEntry : public testing::FreshHomeTest {
 protected:
  std::string home_var() const { return "HOME=" + home().string(); }
  std::string data_var() const { return "TARVO_HOME=" + tarvo_home().string(); }
  static std::string path_var() {
    // A test run may itself have no PATH; the fallback covers the usual system folders.
    const char* path = std::getenv("PATH");
    return std::string("PATH=") + (path ? path : "/usr/bin:/bin");
  }
};

TEST_F(ConsoleEntry, SettingsFailuresPrintOneLineBeforeAnyStoredState) {
  testing::TempDir empty_root;
  struct Row {
    std::string var;
    std::string error;
  };
  // In the flag row 0xC3 opens a two-byte sequence that "(" cannot continue, so just the first
  // byte is escaped in the message and "(" stays as it is.
  const Row rows[] = {
      {"TARVO_WEB_API_PORT=abc", kPortText},
      {"TARVO_WEB_API_ORIGIN=http://localhost:5173", kOriginNotLocal},
      {"TARVO_REMOTE_ACCESS_ENABLED=enabled", "TARVO_REMOTE_ACCESS_ENABLED must be a boolean flag"},
      {"TARVO_REMOTE_ACCESS_ENABLED=\xC3(", "environment variable was not valid unicode: \"\\xC3(\""},
      {"TARVO_WEB_ROOT=" + empty_root.path().string(), "TARVO_WEB_ROOT must contain index.html"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.var);
    // Each row needs a clean profile: folders or log lines left by the row before would satisfy
    // the checks below or break them.
    fs::remove_all(home() / ".vostrand");
    // TARVO_HOME is left out on purpose, so that the data home falls inside the profile, where the
    // checks below look for it.
    auto result = run_bare({home_var(), path_var(), row.var});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "[web-api] failed to start: " + row.error + "\n");
    EXPECT_EQ(result.out, "");
    // Logging and the global folders are set up before the settings are read, so that a settings
    // failure can reach the log as well as stderr.
    EXPECT_TRUE(fs::is_directory(home() / ".vostrand" / "logs"));
    EXPECT_TRUE(fs::is_directory(home() / ".vostrand" / "global" / "auth"));
    // The data home (here the profile's .vostrand, TARVO_HOME being unset) is not prepared.
    EXPECT_FALSE(fs::exists(home() / ".vostrand" / "users"));
    EXPECT_FALSE(fs::exists(home() / ".vostrand" / "crypto"));
    EXPECT_NE(read_logs(home()).find("[web-api] failed to start: " + row.error), std::string::npos);
  }
}

TEST_F(ConsoleEntry, HelperModesNeverPrintTheStartLine) {
  // The first argument picks the mode. In the last row the PDF option is merely an argument of the
  // office converter and must not switch modes.
  const std::vector<std::string> arg_rows[] = {
      {"--internal-pdf-preview-renderer", "extra"},
      {"--internal-pdf-preview-renderer"},
      {"--internal-office-preview-converter", "--internal-pdf-preview-renderer"},
  };
  for (const auto& args : arg_rows) {
    SCOPED_TRACE(args[0] + " +" + std::to_string(args.size() - 1));
    // A bad setting in the environment changes nothing: helper modes read no settings.
    auto result = run_bare({home_var(), path_var(), "TARVO_WEB_API_PORT=abc"}, args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.find("[web-api]"), std::string::npos) << result.err;
    // ordered_json keeps the keys in the order they were read; plain json sorts them, and the byte
    // comparison below could then fail on a correct answer.
    auto answer = nlohmann::ordered_json::parse(result.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << result.out;
    EXPECT_EQ(answer.dump(), result.out) << "one compact answer and nothing else";
    // Indexing a missing key adds a null, which is not a string, so an answer without "error"
    // fails here.
    ASSERT_TRUE(answer["error"].is_string());
    if (args[0] == "--internal-pdf-preview-renderer") {
      // rfind with position 0 can match at the very start alone, which makes it a prefix test.
      EXPECT_EQ(answer["error"].get<std::string>().rfind("Invalid PDF renderer request: ", 0), 0u)
          << result.out;
    }
    EXPECT_FALSE(fs::exists(home() / ".vostrand")) << "no logging is set up in a helper mode";
  }
}

TEST_F(ConsoleEntry, PortHeldByAnotherListenerIsToldPlainly) {
  Listener held;
  ASSERT_GE(held.fd, 0);
  auto result =
      run_bare({home_var(), data_var(), path_var(), "TARVO_WEB_API_PORT=" + std::to_string(held.port)});
  EXPECT_EQ(result.exit_code, 1);
  // The text is spelled out here and compared with port_in_use_text() below: the first fixes the
  // wording, the second that the program prints what that function gives.
  EXPECT_EQ(result.err, "[web-api] failed to start: port " + std::to_string(held.port) +
                            " of 127.0.0.1 is already in use by another program (another console server?): stop "
                            "it, or choose a free port with TARVO_WEB_API_PORT\n");
  EXPECT_EQ(result.err, "[web-api] failed to start: " + app::port_in_use_text(held.port) + "\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(fs::is_directory(home() / ".vostrand" / "logs")) << "logging was set up before the bind";
}

// The port the log's "listening on" line names, once it is written (0 when none came within the deadline);
// `logs` holds the log text last read.
int wait_for_listening_port(const fs::path& home, std::string& logs) {
  // Static, so the pattern is compiled once and not on each call.
  static const std::regex kListening(R"(\[web-api\] listening on http://127\.0\.0\.1:(\d+)/api)");
  std::smatch match;
  if (!tarvo::test::wait_until(
          [&] {
            // `match` points into `logs`, so the text must live in a string that outlasts the
            // poll. Searching a temporary would leave the match dangling when the port is read
            // from it afterwards.
            logs = read_logs(home);
            return std::regex_search(logs, match, kListening);
          },
          30s))
    return 0;
  // The group holds digits alone, so the conversion cannot meet other text.
  return std::stoi(match[1].str());
}

TEST_F(ConsoleEntry, DefaultsServeTheApiOnPort18891WithoutAFrontEnd) {
  // Unset, the port is 18891 and there is no web root; the run below takes a port the system chooses, so
  // nothing on this machine can stand in its way, and shows that without a web root only the API answers.
  auto defaults = app::read_standalone_settings(lookup({}));
  ASSERT_TRUE(defaults) << defaults.error().full_text();
  EXPECT_EQ(defaults->port, 18891);
  EXPECT_EQ(defaults->config.bound_addr, "127.0.0.1:18891");
  EXPECT_FALSE(defaults->web_root);
  // Port 0 is resolved by the system at the bind, so the log's listening line is the one place to
  // learn the number.
  auto child = bare_command({home_var(), data_var(), "TARVO_WEB_API_PORT=0"})
                   .set_stdin(platform::Stdio::discard)
                   .set_stdout(platform::Stdio::pipe)
                   .set_stderr(platform::Stdio::pipe)
                   .spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  std::string logs;
  const int port = wait_for_listening_port(home(), logs);
  ASSERT_GT(port, 0) << "no listening line in the log: " << logs;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(http_get(base + "/api/health").status(), 200);
  // Without a web root there is no fallback page: the front end's paths are plain 404s while the
  // API answers.
  EXPECT_EQ(http_get(base + "/").status(), 404);
  EXPECT_EQ(http_get(base + "/settings").status(), 404);
  auto ended = stop(*child, SIGTERM);
  ASSERT_TRUE(ended) << "tarvo_web_api did not end after SIGTERM";
  EXPECT_EQ(ended->code, 0);
  // No signal means that the program caught SIGTERM and left by itself; an unhandled one would
  // have ended it by the signal.
  EXPECT_FALSE(ended->signal);
  // Read after the end, so the pipes hold everything the program printed, which must be nothing.
  auto output = child->communicate();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "");
  EXPECT_EQ(output->err, "");
}

TEST_F(ConsoleEntry, PortZeroLogsThePortTheSystemChose) {
  // "+0" goes through the same parser as in the port rows and reaches the bind as 0.
  auto child = bare_command({home_var(), data_var(), path_var(), "TARVO_WEB_API_PORT=+0"})
                   .set_stdin(platform::Stdio::discard)
                   .set_stdout(platform::Stdio::discard)
                   .set_stderr(platform::Stdio::discard)
                   .spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  std::string logs;
  const int port = wait_for_listening_port(home(), logs);
  ASSERT_GT(port, 0) << "no listening line in the log: " << logs;
  // The tool registry was built and checked against the catalog once, before the server listened.
  const std::string passed = "ToolRegistry catalog consistency check passed (";
  const auto first = logs.find(passed);
  ASSERT_NE(first, std::string::npos) << logs;
  // The search starts one character after the first hit, so it finds a second line and not the
  // same one again.
  EXPECT_EQ(logs.find(passed, first + 1), std::string::npos) << "built twice";
  // A missing listening line would give npos, larger than any position, and pass; the wait above
  // has already established that the line is there.
  EXPECT_LT(first, logs.find("[web-api] listening on"));
  EXPECT_NE(logs.find(" request-scoped runtime tools)", first), std::string::npos);
  EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/api/health").status(), 200);
  // SIGINT here and SIGTERM in the test before: both have to lead to an orderly end with code 0.
  auto ended = stop(*child, SIGINT);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

TEST_F(ConsoleEntry, ServesTheBuiltFrontEndFromTheWebRoot) {
  testing::TempDir dist;
  testing::write_text_file(dist.path() / "index.html", "<!doctype html><title>tarvo</title>");
  testing::write_text_file(dist.path() / "assets" / "index-3f2a.js", "export const x = 1;");
  web_api::test::WebApiProgram program(dist.path());
  // Paths that match no file get the index page with a 200, so a reload on one of the front end's
  // own routes works.
  for (const char* page : {"/", "/settings", "/conversations/abc"}) {
    SCOPED_TRACE(page);
    auto r = program.get(page);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "<!doctype html><title>tarvo</title>");
  }
  // A file that exists is served as itself, not replaced by the index page.
  auto asset = program.get("/assets/index-3f2a.js");
  EXPECT_EQ(asset.status(), 200);
  EXPECT_EQ(asset.body, "export const x = 1;");
  // The fallback page must not swallow the API's paths.
  EXPECT_EQ(program.get("/api/health").status(), 200);
  auto ended = program.interrupt();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

TEST_F(ConsoleEntry, RemoteAccessStartKeepsThePairingTokenOutOfTheLog) {
  testing::TempDir dist;
  testing::write_text_file(dist.path() / "index.html", "<!doctype html>");
  // The port is settled before the start, so readiness can be told by connecting to it instead of
  // searching the log.
  tarvo::test::ReservedPort reserved;
  auto child =
      bare_command(
          {home_var(), data_var(), path_var(), "TARVO_WEB_API_PORT=" + std::to_string(reserved.port()),
           "TARVO_REMOTE_ACCESS_ENABLED=1", "TARVO_REMOTE_PUBLIC_ORIGIN=https://remote.example.com",
           std::string("TARVO_REMOTE_PAIRING_TOKEN=") + kToken, "TARVO_WEB_ROOT=" + dist.path().string()})
          .set_stdin(platform::Stdio::discard)
          .set_stdout(platform::Stdio::discard)
          .set_stderr(platform::Stdio::discard)
          .spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return tarvo::test::loopback_port_accepts(reserved.port()); }, 30s));
  auto health = http_get("http://127.0.0.1:" + std::to_string(reserved.port()) + "/api/health");
  EXPECT_EQ(health.status(), 200);
  auto ended = stop(*child, SIGINT);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  // Read after the program has ended, so lines written while it was stopping are searched too.
  const std::string logs = read_logs(home());
  // Shows first that the log was found and has content; in an empty text the missing token would
  // prove nothing.
  EXPECT_NE(logs.find("[web-api] listening on"), std::string::npos);
  EXPECT_EQ(logs.find(kToken), std::string::npos);
}

TEST_F(ConsoleEntry, StaleTemporariesOfInterruptedWritesAreSweptBesideTheStart) {
  testing::TempDir dirs;
  const fs::path data = dirs.path() / "data";
  // 32 hex digits, the suffix both temporary names share.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const fs::path stale = data / "global" / ("config.json.tmp." + hex);
  const fs::path fresh = data / "global" / ("state.json.tmp." + hex);
  testing::write_text_file(stale, "{");
  testing::write_text_file(fresh, "{");
  // Sets the file's time back ten minutes, well past the minute below which a temporary is left
  // alone; the other file keeps the time of its writing.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  // Both files must be in the data home before the program starts, since it is the start that sets
  // off the sweep.
  web_api::test::WebApiProgram program(dirs.path() / "home", data, std::nullopt);
  EXPECT_EQ(program.get("/api/health").status(), 200);
  // Polled because the sweep runs beside the start, and the health check may answer before it has
  // got to this file.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !fs::exists(stale); }, 30s))
      << "the stale temporary stayed";
  // Looked at after the stale file has gone, when the sweep is known to have worked in this
  // folder; before that, its presence would say little.
  EXPECT_TRUE(fs::exists(fresh)) << "a temporary younger than a minute may still be written";
  auto ended = program.interrupt();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace tarvo
