#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <thread>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "support/child_process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"

namespace tarvo {
namespace {

using testing::built_program;
using testing::ChildResult;
using testing::ChildRun;
using testing::FreshHomeTest;
using testing::list_dir;
using testing::run_child;

constexpr const char* kPrograms[] = {"tarvo", "tarvo_web_api"};
// How long a host start may take to be ready, and then to end after SIGINT: a sanitizer build on a loaded
// machine is slow; only a failing start waits this long.
constexpr std::chrono::seconds kHostLimit{120};

std::string utc_date_today() {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::year_month_day d{today};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

std::vector<std::string> sorted_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

class Entry : public FreshHomeTest {
 protected:
  // The desktop host answers a later start once its start-up is done: one with no arguments asks it that.
  bool desktop_ready() const {
    const auto dir = home() / ".vostrand";
    if (!std::filesystem::exists(dir / "tarvo.sock")) return false;
    auto asked = platform::acquire_single_instance(dir / "tarvo.lock", dir / "tarvo.sock", {});
    return asked && !asked->instance;
  }
  ChildResult run(const std::string& program, std::vector<std::string> args) {
    ChildRun spec;
    spec.args = std::move(args);
    spec.env["HOME"] = home().string();
    spec.env["TARVO_HOME"] = tarvo_home().string();
    auto result = run_child(built_program(program), spec);
    EXPECT_FALSE(result.timed_out) << program;
    return result;
  }
  // A host start. Both hosts serve until they are interrupted: the console host gets a free port, and once
  // it listens (the desktop host once its log says it is ready) it is sent SIGINT, after which it ends with
  // 0. A host that does not get there is reported with where it stood (the end of its log, its threads)
  // and killed, so that the failure says which step waited.
  ChildResult run_host(const std::string& program, std::vector<std::string> args) {
    // Held until the host listens on it (the host binds with SO_REUSEADDR): nothing else can take it
    // meanwhile.
    tarvo::test::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    platform::Command command(built_program(program).string());
    command.args(std::move(args))
        .env("HOME", home().string())
        .env("TARVO_HOME", tarvo_home().string())
        .env("TARVO_WEB_API_PORT", std::to_string(port))
        .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
        .env_remove("DISPLAY")  // the desktop host without a window
        .env_remove("WAYLAND_DISPLAY")
        .set_stdin(platform::Stdio::discard)
        .set_stdout(platform::Stdio::pipe)
        .set_stderr(platform::Stdio::pipe);
    auto child = command.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error().full_text());
    if (!child) return {};
    ChildResult result;
    bool interrupted = false;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + kHostLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = child->try_wait();
      if (!status || *status) {
        ended = true;
        break;
      }
      if (program == "tarvo_web_api" ? tarvo::test::loopback_port_accepts(port) : desktop_ready()) {
        ::kill(child->pid(), SIGINT);
        interrupted = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(
          20));  // the child reports no readiness but its log: polled, within the deadline
    }
    if (!interrupted && !ended) {
      ADD_FAILURE() << program << " was not ready within " << kHostLimit.count() << " s\n"
                    << where_it_stands(child->pid());
      (void)child->kill_tree();
    }
    auto output = child->communicate({}, platform::CommunicateOptions{kHostLimit});
    if (output) {
      result.out = output->out;
      result.err = output->err;
    } else if (interrupted) {
      // Its output has not ended: the host still runs, or something it started holds its output open.
      ADD_FAILURE() << program << " had not ended " << kHostLimit.count() << " s after SIGINT ("
                    << output.error().full_text() << ")\n"
                    << where_it_stands(child->pid());
      (void)child->kill_tree();
    }
    auto status = child->wait_for(kHostLimit);
    if (status && *status) {
      if ((*status)->signal) {
        result.signal = (*status)->signal;
      } else {
        result.exit_code = (*status)->code;
      }
    } else {
      result.timed_out = true;
      (void)child->kill_tree();
    }
    EXPECT_FALSE(result.timed_out) << program;
    return result;
  }

  // For a host that did not get on: the end of its log (the last step it reached), and each of its
  // threads and child processes with what it waits in.
  std::string where_it_stands(int pid) const {
    std::ostringstream out;
    const auto logs = home() / ".vostrand" / "logs";
    for (const auto& name : list_dir(logs)) {
      const std::string text = testing::read_text_file(logs / name);
      const auto from = text.size() > 4000 ? text.find('\n', text.size() - 4000) : std::string::npos;
      out << "-- the end of " << name << ":\n" << (from == std::string::npos ? text : text.substr(from + 1));
    }
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    out << "-- its threads (name: where it waits):\n";
    for (const auto& tid : list_dir(tasks)) {
      std::string name = testing::read_text_file(tasks / tid / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out << "  " << tid << " " << name << ": " << testing::read_text_file(tasks / tid / "wchan") << "\n";
    }
    out << "-- its children:";
    for (const auto& tid : list_dir(tasks)) out << " " << testing::read_text_file(tasks / tid / "children");
    return out.str();
  }
};

// What a host start ends with: both hosts serve until SIGINT, then end with 0.
int host_exit(const std::string&) { return 0; }

struct HelperCase {
  std::vector<std::string> args;
  std::vector<std::string> keys;  // of the one JSON answer, sorted
};

TEST_F(Entry, HelperFlagInFirstPositionAnswersOneJsonObjectAndLeavesHomeUntouched) {
  const HelperCase cases[] = {
      {{"--internal-pdf-preview-renderer"}, {"error", "info", "pages"}},
      {{"--internal-office-preview-converter"}, {"error", "warnings"}},
      // further arguments are never read
      {{"--internal-pdf-preview-renderer", "--internal-office-preview-converter", "x"},
       {"error", "info", "pages"}},
      {{"--internal-office-preview-converter", ""}, {"error", "warnings"}},
  };
  for (const char* program : kPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program) + " " + c.args[0] + " +" + std::to_string(c.args.size() - 1));
      auto result = run(program, c.args);
      EXPECT_EQ(result.exit_code, 1);
      // One compact object, nothing else on stdout.
      auto answer = nlohmann::ordered_json::parse(result.out, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << result.out;
      EXPECT_EQ(answer.dump(), result.out);
      EXPECT_EQ(sorted_keys(answer), c.keys);
      ASSERT_TRUE(answer["error"].is_string());
      EXPECT_FALSE(answer["error"].get<std::string>().empty());
      EXPECT_TRUE(list_dir(home()).empty()) << "helper modes must not create ~/.vostrand";
      EXPECT_TRUE(list_dir(tarvo_home()).empty());
    }
  }
}

TEST_F(Entry, AnythingButAnExactFirstArgumentStartsTheHost) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"--INTERNAL-PDF-PREVIEW-RENDERER"},
      {"--Internal-Office-Preview-Converter"},
      {"--internal-pdf-preview-renderer=x"},
      {"--internal-office-preview-converter=x"},
      {"x", "--internal-pdf-preview-renderer"},
      {"", "--internal-office-preview-converter"},
      {" --internal-pdf-preview-renderer"},
      {"--internal-pdf-preview-renderer "},
      {"-internal-pdf-preview-renderer"},
      {"--internal-pdf-preview-rendere"},
  };
  for (const char* program : kPrograms) {
    for (const auto& args : cases) {
      std::string shown;
      for (const auto& a : args) shown += " [" + a + "]";
      SCOPED_TRACE(std::string(program) + shown);
      std::filesystem::remove_all(home() / ".vostrand");
      std::string before = utc_date_today();
      auto result = run_host(program, args);
      std::string after = utc_date_today();
      EXPECT_EQ(result.exit_code, host_exit(program));
      EXPECT_EQ(result.out, "") << "the host writes nothing to stdout";
      auto logs = list_dir(home() / ".vostrand" / "logs");
      ASSERT_EQ(logs.size(), 1u) << result.err;
      EXPECT_TRUE(logs[0] == "vostrand." + before || logs[0] == "vostrand." + after) << logs[0];
      for (const auto& entry : std::filesystem::recursive_directory_iterator(tarvo_home())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("vostrand.")) << "logs stay in the profile";
      }
    }
  }
}

TEST_F(Entry, HostLinesFollowTheLineFormatWithTheProcessTraceId) {
  static const std::regex kLine(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[(TRACE|DEBUG|INFO|WARN|ERROR)\]\[[A-Za-z0-9_:]+:\d+\])"
      R"(\[trace=[0-9a-f]{8}\.\d+\.00000\] .*)");
  std::set<std::string> trace_ids;
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    std::filesystem::remove_all(home() / ".vostrand");
    auto result = run_host(program, {"x", "--internal-pdf-preview-renderer"});
    auto logs = list_dir(home() / ".vostrand" / "logs");
    ASSERT_EQ(logs.size(), 1u);
    std::string text = testing::read_text_file(home() / ".vostrand" / "logs" / logs[0]);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, kLine)) << line;
      const auto start = line.find("[trace=");
      trace_ids.insert(line.substr(start, line.find(']', start) + 1 - start));
    }
    EXPECT_NE(text.find("[INFO]"), std::string::npos);
  }
  EXPECT_EQ(trace_ids.size(), 2u) << "each process makes its own trace id prefix";
}

TEST_F(Entry, SavedLogLevelDecidesWhichHostLinesAppear) {
  struct Case {
    std::string config;
    bool info_expected;
  };
  const Case cases[] = {
      {R"({"log_level":"WARN"})", false},
      {R"({"log_level":"error"})", false},
      {"\xEF\xBB\xBF{\"log_level\":\"warn\"}", false},  // a BOM is dropped
      {R"({"log_level":"verbose"})", true},
      {R"({"log_level":"warn","other":1})", true},  // not an object of strings: counts as empty
      {R"(["warn"])", true},
      {"not json", true},
      {"", true},
  };
  for (const char* program : kPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program) + " " + c.config);
      std::filesystem::remove_all(home() / ".vostrand");
      testing::write_text_file(home() / ".vostrand" / "global" / "config.json", c.config);
      auto result = run_host(program, {});
      EXPECT_EQ(result.exit_code, host_exit(program)) << "signal " << result.signal.value_or(0) << "\n"
                                                      << result.err;
      auto logs = list_dir(home() / ".vostrand" / "logs");
      ASSERT_EQ(logs.size(), 1u);
      std::string text = testing::read_text_file(home() / ".vostrand" / "logs" / logs[0]);
      EXPECT_EQ(text.find("[INFO]") != std::string::npos, c.info_expected) << text;
    }
  }
}

TEST_F(Entry, UnusableLogsFolderStopsStartUpWithAnErrorNamingTheStep) {
  struct Case {
    std::string program;
    std::string prefix;
    std::string reason;  // the desktop names its step; the console reports the system's text of the folder
  };
  const Case cases[] = {{"tarvo", "[desktop] failed to start: ", "cannot set up the daily log file"},
                        {"tarvo_web_api", "[web-api] failed to start: ", "Not a directory"}};
  // A file where the folder must be (chmod cannot make a folder unusable for root).
  testing::write_text_file(home() / ".vostrand", "not a folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = run(c.program, {});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(c.prefix, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(testing::read_text_file(home() / ".vostrand"), "not a folder");
  }
}

}  // namespace
}  // namespace tarvo
