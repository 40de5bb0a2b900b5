#include "runtime/tools/shell/task_output_tool.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::runtime::tools::shell {
namespace {

using runtime::agent::AsyncTaskStatus;
using runtime::agent::BackgroundTaskType;

struct FixedUser final : storage::UserPathsProvider {
  std::optional<storage::UserPaths> value;
  std::optional<storage::UserPaths> paths() const override { return value; }
  Result<storage::UserPaths> require_paths() const override {
    if (!value) return fail("未登录");
    return *value;
  }
};

class TaskOutputTool : public ::testing::Test {
 protected:
  TaskOutputTool() {
    user.value = storage::UserPaths{dir.path(), dir.path() / "user"};
    context.conversation_id = "conv";
    context.conversation_dir = dir.path() / "conv";
  }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string content(const nlohmann::json& input) {
    auto r = run_task_output(user, store, input, context);
    return r ? r->content : tool_error_text(r.error());
  }

  testing::TempDir dir;
  FixedUser user;
  runtime::agent::AsyncTaskStore store;
  ToolExecutionContext context;
};

TEST_F(TaskOutputTool, IdChecksAndOffsets) {
  write(dir.path() / "conv" / "tasks" / "abc.jsonl", "l1\nl2\r\nl3");  // no final line feed, one CR LF
  write(dir.path() / "conv" / "tasks" / "a.b.jsonl", "x\n");
  const std::string invalid_tail = " (must not contain path separators or be a dotfile)";
  struct Case {
    nlohmann::json input;
    std::string content;
  };
  const Case cases[] = {
      {{{"task_id", "  abc "}}, R"({"lines":["l1","l2","l3"],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", 1}}, R"({"lines":["l2","l3"],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", 3}}, R"({"lines":[],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", 50}}, R"({"lines":[],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", -1}}, R"({"lines":["l1","l2","l3"],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", 2.5}}, R"({"lines":["l1","l2","l3"],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", 2.0}}, R"({"lines":["l1","l2","l3"],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", "2"}}, R"({"lines":["l1","l2","l3"],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", 2}, {"task_type", "local_shell"}},
       R"({"lines":["l3"],"new_offset":3,"task_type":"local_bash"})"},
      {{{"task_id", "abc"}, {"offset", 2}, {"task_type", "LOCAL_BASH"}},
       R"({"lines":["l3"],"new_offset":3,"task_type":null})"},
      {{{"task_id", "abc"}, {"offset", 2}, {"task_type", 1}}, R"({"lines":["l3"],"new_offset":3,"task_type":null})"},
      {{{"task_id", "a.b"}}, R"({"lines":["x"],"new_offset":1,"task_type":null})"},
      {{{"task_id", "nowhere"}}, R"({"lines":[],"new_offset":0,"task_type":null})"},
      {{{"task_id", ".."}}, "tool execution failed: invalid task_id: \"..\"" + invalid_tail},
      {{{"task_id", ".hidden"}}, "tool execution failed: invalid task_id: \".hidden\"" + invalid_tail},
      {{{"task_id", "a/b"}}, "tool execution failed: invalid task_id: \"a/b\"" + invalid_tail},
      {{{"task_id", "a\\b"}}, "tool execution failed: invalid task_id: \"a\\\\b\"" + invalid_tail},
      {{{"task_id", std::string("a\0b", 3)}}, "tool execution failed: invalid task_id: \"a\\0b\"" + invalid_tail},
      {{{"task_id", "  "}}, "tool execution failed: missing required field: task_id"},
      {{{"task_id", 5}}, "tool execution failed: missing required field: task_id"},
      {nlohmann::json::array(), "tool execution failed: missing required field: task_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(content(c.input), c.content) << c.input.dump();
}

TEST_F(TaskOutputTool, OwnershipTypeAndUserChecks) {
  store.upsert({"b1234567", "", "d", "conv", cancellation::new_cancellation_handle(), AsyncTaskStatus::Running},
               BackgroundTaskType::LocalBash);
  store.upsert({"bforeign", "", "d", "other", cancellation::new_cancellation_handle(), AsyncTaskStatus::Running},
               BackgroundTaskType::LocalBash);
  EXPECT_EQ(content({{"task_id", "b1234567"}, {"task_type", "local_agent"}}),
            "tool execution failed: task_id b1234567 is registered as local_bash, not local_agent");
  EXPECT_EQ(content({{"task_id", "bforeign"}}),
            "tool execution failed: task_id bforeign does not belong to the current session");
  EXPECT_EQ(content({{"task_id", "b1234567"}, {"task_type", "local_shell"}}),
            R"({"lines":[],"new_offset":0,"task_type":"local_bash"})");
  user.value.reset();
  EXPECT_EQ(content({{"task_id", "b1234567"}}), "tool execution failed: user scope unavailable: 未登录");
}

TEST_F(TaskOutputTool, CandidateOrderAndTeammateTranscriptsAreHidden) {
  const auto conv = dir.path() / "conv";
  write(conv / "subagents" / "s1.jsonl", "sub\n");
  write(dir.path() / "user" / "subagent_transcripts" / "s1.jsonl", "user-sub\n");
  write(dir.path() / "user" / "subagent_transcripts" / "u1.jsonl", "only-user\n");
  write(conv / "teams" / "alpha" / "teammates" / "w1.jsonl",
        "{\"role\":\"user\",\"content\":\"task\"}\n"
        "{\"role\":\"assistant\",\"content\":\"我先整理一下再发给你\"}\n"
        "{\"role\":\"tool\",\"content\":\"ran\"}\n");
  EXPECT_EQ(content({{"task_id", "s1"}}), R"({"lines":["sub"],"new_offset":1,"task_type":null})");
  EXPECT_EQ(content({{"task_id", "u1"}, {"task_type", "local_agent"}}),
            R"({"lines":["only-user"],"new_offset":1,"task_type":"local_agent"})");
  EXPECT_EQ(content({{"task_id", "w1"}}),
            R"({"hidden_line_count":1,"lines":[],"message":"Teammate transcript is private. Teammate deliverables )"
            R"(are delivered to the Lead through peer-messages / SendMessage, not TaskOutput.","new_offset":3,)"
            R"("status":"teammate_output_hidden","task_type":null})");
  // For local_bash the teams are the last candidates, so a missing task answers the hidden form.
  EXPECT_NE(content({{"task_id", "missing"}, {"task_type", "local_bash"}}).find("\"hidden_line_count\":0"),
            std::string::npos);
  context.conversation_dir.reset();
  EXPECT_EQ(content({{"task_id", "s1"}, {"task_type", "local_bash"}}),
            R"({"lines":["user-sub"],"new_offset":1,"task_type":"local_bash"})");
}

TEST_F(TaskOutputTool, UnreadableTranscriptIsAnError) {
  write(dir.path() / "conv" / "tasks" / "bad.jsonl", "\xff\xfe\n");
  EXPECT_EQ(content({{"task_id", "bad"}}).rfind("tool execution failed: read transcript failed: ", 0), 0u);
}

}  // namespace
}  // namespace tarvo::runtime::tools::shell
