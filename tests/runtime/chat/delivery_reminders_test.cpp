/*
 * Checks when a turn is pushed to finish the files named in the request or to load the selected
 * skills, and how those messages read. The first tests call collect_undelivered_files,
 * reminder_after_round and answer_gate directly. A DeliveryTracker carries its counts from one
 * call to the next, so the order of calls within a test matters. The later tests run whole turns
 * on scripted model steps and look at the end of the messages in each recorded request. Files are
 * written to a workspace folder on disk, and writing one between two calls changes the next
 * answer.
 */
#include "runtime/chat/delivery_reminders.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/chat/turn_fixture.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

class DeliveryReminders : public testing::TurnFixture {
 protected:
  // The base fixture is set up first and torn down last, so its state is there while the folder is
  // created and removed. Clearing the folder before creating it drops files left by a run that
  // ended before its teardown.
  void SetUp() override {
    TurnFixture::SetUp();
    ws_ = tarvo::testing::program_test_home().root() / ("ws-" + conv_);
    fs::remove_all(ws_);
    fs::create_directories(ws_);
  }
  void TearDown() override {
    fs::remove_all(ws_);
    TurnFixture::TearDown();
  }
  // A message without "content" is treated as empty text. Searching backwards from position 0 can
  // match only at the very start, so this is a prefix test.
  static bool starts_with(const json& message, std::string_view head) {
    return message.value("content", "").rfind(head, 0) == 0;
  }
  // Binary mode keeps the bytes as given, which the invalid UTF-8 case needs. The temporary stream
  // is closed at the end of the statement, so the file is complete before the next check reads it.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((ws_ / rel).parent_path());
    std::ofstream(ws_ / rel, std::ios::binary) << text;
  }
  // Takes the named files from the test, and leaves the counts at their initial values. The
  // whole-turn tests below pass only the request text.
  DeliveryTracker tracker(std::string message, Names named) {
    DeliveryTracker t;
    t.user_message = std::move(message);
    t.named = std::move(named);
    t.workspace = ws_;
    return t;
  }
  fs::path ws_;
};

TEST_F(DeliveryReminders, UndeliveredFiles) {
  struct Case {
    const char* name;
    std::string content;  // "<dir>" for a folder, "<none>" for a missing path
    bool undelivered;
  };
  const std::vector<Case> cases = {
      {"missing", "<none>", true},
      {"folder", "<dir>", true},
      {"empty", "", true},
      {"todo with colon in any case", "ToDo: x", true},
      {"todo without colon", "todo later", false},
      {"chinese marker", "预算：待补充", true},
      {"hourglass pending", "⏳ PENDING", true},
      {"marker in capitals", "Section: TO BE FILLED", true},
      {"real content", "# Report\nAll done.", false},
      {"invalid utf-8 counts as delivered", std::string("\xff\xfe todo:"), false},
  };
  Names named;
  Names expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string rel = "out/f" + std::to_string(i) + ".md";
    named.push_back(rel);
    if (cases[i].content == "<dir>")
      fs::create_directories(ws_ / rel);
    else if (cases[i].content != "<none>")
      write(rel, cases[i].content);
    // Keeps the order of the named files, which the single comparison below checks as well.
    if (cases[i].undelivered) expected.push_back(rel);
  }
  EXPECT_EQ(collect_undelivered_files(named, ws_), expected);
  // An absolute path stands for itself.
  write("abs.txt", "tbd");
  // Joining a folder with an absolute path gives the absolute path, so the workspace that does not
  // exist plays no part.
  EXPECT_EQ(collect_undelivered_files({(ws_ / "abs.txt").string()}, "/nonexistent"),
            Names{(ws_ / "abs.txt").string()});
}

TEST_F(DeliveryReminders, HugeFileIsNotReadAndCountsAsDelivered) {
  {
    std::ofstream out(ws_ / "big.csv", std::ios::binary);
    out << "todo:";
    // Moves past the gap without writing it, so the single byte that follows makes the file one
    // byte larger than the limit. The placeholder at the start would be reported if the file were
    // scanned, as the small file with the same text shows.
    out.seekp(static_cast<std::streamoff>(kDeliveryScanLimitBytes));
    out << 'x';
  }
  write("small.csv", "todo:");
  EXPECT_EQ(collect_undelivered_files({"big.csv", "small.csv"}, ws_), Names{"small.csv"});
}

TEST_F(DeliveryReminders, MissingFilesFromTheSecondIterationAtMostThreeTimes) {
  DeliveryTracker t = tracker("Create out/report.md", {"out/report.md"});
  write("out/report.md", "TODO: x");
  // After the first round, index 0, a missing file is not mentioned yet.
  EXPECT_FALSE(reminder_after_round(t, false, 0, 120, 0));
  std::vector<std::uint64_t> reminded;
  for (std::uint64_t index = 1; index < 8; ++index)
    if (auto r = reminder_after_round(t, false, index, 120, 5)) {
      reminded.push_back(index);
      EXPECT_EQ(r->message["isMeta"], true);
      EXPECT_TRUE(r->drops_notifications);
      EXPECT_NE(r->message["content"].get<std::string>().find("\n- `out/report.md`\n\n"), std::string::npos);
    }
  // Rounds 1 to 3 use up the three reminders, so rounds 4 to 7 stay silent although the file still
  // holds its placeholder.
  EXPECT_EQ(reminded, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(DeliveryReminders, FailedWriteCountsTowardTheThreeAndIsSentOnTheFirstIteration) {
  DeliveryTracker t = tracker("Write a.md and b.md", {"a.md", "b.md"});
  write("b.md", "done");
  // The second argument says that a write of a named file failed. That is enough for a reminder at
  // index 0, and only a.md is listed because b.md already has content.
  auto first = reminder_after_round(t, true, 0, 120, 0);
  ASSERT_TRUE(first);
  const std::string content = first->message["content"];
  EXPECT_EQ(content.rfind("<system-reminder>\n上一轮工具调用本来要生成命名文件", 0), 0u);
  EXPECT_NE(content.find("：\n- `a.md`\n\n下一步必须恢复交付"), std::string::npos);
  EXPECT_TRUE(content.ends_with("还要生成”。\n</system-reminder>"));
  EXPECT_TRUE(reminder_after_round(t, true, 1, 120, 0));
  EXPECT_TRUE(reminder_after_round(t, false, 2, 120, 0));  // missing files: count 2 -> 3
  EXPECT_FALSE(reminder_after_round(t, false, 3, 120, 1));
  // By now the count stands at three, which silenced the plain reminder at index 3, yet a failed
  // write is still reported.
  EXPECT_TRUE(reminder_after_round(t, true, 4, 120, 1));  // failed write has no bound
  write("a.md", "done");
  // The failed flag alone does not cause a reminder; at least one named file must still be
  // undelivered.
  EXPECT_FALSE(reminder_after_round(t, true, 5, 120, 1));  // everything delivered
}

TEST_F(DeliveryReminders, SemanticReviewOnceWhenEveryFileExists) {
  DeliveryTracker t = tracker("The file MuSt InClUdE totals: out.json", {"out.json"});
  // The review waits for the files: while out.json is missing, this call gives the ordinary
  // reminder and does not use up the review.
  EXPECT_TRUE(reminder_after_round(t, false, 1, 120, 0));  // missing first
  write("out.json", "{\"total\": 3}");
  auto review = reminder_after_round(t, false, 2, 120, 0);
  ASSERT_TRUE(review);
  const std::string content = review->message["content"];
  EXPECT_EQ(content.rfind("<system-reminder>\n用户请求包含硬约束", 0), 0u);
  EXPECT_NE(content.find("复核：\n- `out.json`\n\n请读取"), std::string::npos);
  // The tracker remembers that the review was given. The plain request below gets none, since it
  // has no wording such as "must include".
  EXPECT_FALSE(reminder_after_round(t, false, 3, 120, 0));
  DeliveryTracker plain = tracker("make out.json", {"out.json"});
  EXPECT_FALSE(reminder_after_round(plain, false, 3, 120, 0));
}

TEST_F(DeliveryReminders, NearLimitMessage) {
  struct Case {
    std::uint64_t index, limit;
    std::size_t text;
    bool sent;
  };
  // The message is due once index + 3 reaches the limit: 117 + 3 = 120 is sent, 116 + 3 = 119 is
  // not. Limits 0 and 2 must work at index 0, where an unsigned limit - 3 would wrap round to a
  // huge number. Any text in the round, here a length of 1, holds the message back.
  const std::vector<Case> cases = {{116, 120, 0, false}, {117, 120, 0, true}, {119, 120, 0, true},
                                   {117, 120, 1, false}, {0, 2, 0, true},     {0, 0, 0, true}};
  for (const auto& c : cases) {
    // No files are named, so a file reminder cannot take the place of the message under test.
    DeliveryTracker t = tracker("hi", {});
    auto r = reminder_after_round(t, false, c.index, c.limit, c.text);
    EXPECT_EQ(r.has_value(), c.sent) << c.index << "/" << c.limit;
    if (r) {
      EXPECT_FALSE(r->drops_notifications);
      EXPECT_FALSE(r->message.contains("isMeta"));
      EXPECT_EQ(r->message["content"].get<std::string>().rfind("已接近处理上限。", 0), 0u);
    }
  }
}

TEST_F(DeliveryReminders, AnswerGateRemindsWithoutBoundThenReviews) {
  DeliveryTracker t = tracker("硬约束：写 out.md", {"out.md"});
  for (int i = 0; i < 5; ++i) {
    auto gate = answer_gate(t, i == 0 ? "  " : "我会写");
    ASSERT_TRUE(gate);
    // A blank answer, as in the first pass, is not to be added to the conversation; a real one is.
    EXPECT_EQ(gate->append_answer, i != 0);
    EXPECT_EQ(gate->reminder["content"].get<std::string>().rfind(
                  "<system-reminder>\n上一轮已经要求先交付命名文件", 0),
              0u);
  }
  // The gate raises the count past three and goes on reminding, unlike reminder_after_round.
  EXPECT_EQ(t.delivery_count, 5u);
  write("out.md", "结果");
  auto review = answer_gate(t, "");
  ASSERT_TRUE(review);
  EXPECT_TRUE(review->append_answer);
  // With the file written and the one review spent, the gate lets the answer through.
  EXPECT_FALSE(answer_gate(t, "完成"));
}

TEST_F(DeliveryReminders, SelectedSkillTexts) {
  // Each id is written as a quoted JSON string, so the quote in a"b is escaped and cannot end the
  // id early.
  EXPECT_EQ(
      selected_skills_reminder({"pdf", "a\"b"})["content"],
      "<system-reminder>你刚才准备结束本轮，但用户显式选择的技能尚未全部成功加载。现在必须先对以下每个 "
      "skill_id "
      "调用 Skill，不要回复用户，也不要只解释为什么没调用：\n- \"pdf\"\n- \"a\\\"b\"</system-reminder>");
  // An id that is not valid UTF-8 is shown as empty quotes, and the message is still built.
  EXPECT_TRUE(selected_skills_reminder({std::string("\xff")})["content"].get<std::string>().ends_with(
      "：\n- \"\"</system-reminder>"));
  EXPECT_EQ(selected_skills_failure_message({"a", "b"}),
            "selected skills were not loaded after 2 completion retries: a, b");
}

TEST_F(DeliveryReminders, TurnRemindsOfMissingFilesFromTheSecondIteration) {
  write("out/report.md", "TODO: x");
  host_->overrides.authorized_workspace = ws_.string();
  host_->overrides.max_iterations = 6;
  for (int i = 0; i < 5; ++i)
    host_->steps.push_back(testing::tool_step({testing::call("r" + std::to_string(i))}));
  auto result = run(request("Create out/report.md"));
  ASSERT_TRUE(result && *result);
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 6u);
  std::vector<bool> reminded;
  for (const auto& r : requests)
    reminded.push_back(starts_with(r.messages.back(), "<system-reminder>\n原始请求包含明确命名的文件产物"));
  // A reminder made after one round is the last message of the next request, so rounds 1, 2 and 3
  // mark requests 2, 3 and 4. The final false says only that the last message is not this
  // reminder.
  EXPECT_EQ(reminded, (std::vector<bool>{false, false, true, true, true, false}));
}

TEST_F(DeliveryReminders, TextOnlyAnswerCannotEndTheTurnWhileAFileIsMissing) {
  host_->overrides.authorized_workspace = ws_.string();
  host_->steps = {testing::answer_step("我会创建 notes.md"), testing::answer_step("马上写")};
  // The tool's result is fixed text, so this hook has to create the file. Without it the gate
  // would keep refusing the final answer.
  add_tool("Write", tools::tool_result_ok("Write", "written", json{}))->on_call = [this] {
    write("notes.md", "真实内容");
  };
  host_->steps.push_back(testing::tool_step({llm::ToolCall{"w1", "Write", json{{"file_path", "notes.md"}}}}));
  host_->steps.push_back(testing::answer_step("已完成"));
  auto result = run(request("请把结果写入 notes.md"));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text, "已完成");
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(starts_with(requests[1].messages.back(), "<system-reminder>\n上一轮已经要求先交付命名文件"));
  // The refused answer stays in the conversation, directly before the reminder. JSON objects
  // compare regardless of key order, but an extra key would fail.
  EXPECT_EQ(requests[1].messages[requests[1].messages.size() - 2],
            (json{{"content", "我会创建 notes.md"}, {"role", "assistant"}}));
  EXPECT_TRUE(starts_with(requests[2].messages.back(), "<system-reminder>\n上一轮已经要求先交付命名文件"));
}

TEST_F(DeliveryReminders, FailedWriteOfANamedFileIsPointedOutAtOnce) {
  host_->overrides.authorized_workspace = ws_.string();
  // Built as a normal result and then marked as an error, so the Bash calls in this test fail.
  tools::ToolResult failed = tools::tool_result_ok("Bash", "python: No module named matplotlib", json{});
  failed.is_error = true;
  add_tool("Bash", failed);
  // The first command redirects into chart.csv, the file named in the request, which ties the
  // failure to that file. The reminder must already be in the second request, one round earlier
  // than for a file that is merely missing.
  host_->steps = {
      testing::tool_step({llm::ToolCall{"b1", "Bash", json{{"command", "python plot.py > chart.csv"}}}}),
      testing::tool_step({llm::ToolCall{"b2", "Bash", json{{"command", "ls"}}}})};
  host_->overrides.max_iterations = 2;
  auto result = run(request("把数据写入 chart.csv"));
  ASSERT_TRUE(result && *result);
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(starts_with(requests[1].messages.back(), "<system-reminder>\n上一轮工具调用本来要生成命名文件"))
      << requests[1].messages.back().dump();
}

TEST_F(DeliveryReminders, SelectedSkillsTwoRemindersThenTheTurnFails) {
  host_->tool_defs.push_back(json{{"name", "Skill"}});
  host_->skill_ids = {{"/s/pdf", "pdf"}};
  // No step calls Skill, so the selection is never loaded: the first two answers each bring a
  // reminder and the third ends the turn.
  host_->steps = {testing::answer_step("a"), testing::answer_step(" "), testing::answer_step("c")};
  auto result = run(request("[pdf](skill_id:/s/pdf) 处理"));
  // The run itself succeeds; the failure is carried in the outcome and the final text, not as an
  // error of the call.
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "");
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].messages.back(), selected_skills_reminder({"pdf"}));
  EXPECT_EQ(requests[1].messages[requests[1].messages.size() - 2],
            (json{{"content", "a"}, {"role", "assistant"}}));
  EXPECT_EQ(requests[2].messages.back(), selected_skills_reminder({"pdf"}));
  EXPECT_NE(requests[2].messages[requests[2].messages.size() - 2].value("content", ""),
            " ");  // blank answer left out
  EXPECT_EQ((*result)->final_text.rfind(kSelectedSkillsFailedText, 0), 0u) << (*result)->final_text;
  // Must stop the test if another outcome is held, because std::get on the next line would throw.
  ASSERT_TRUE(std::holds_alternative<events::turn_outcome::ExecutionError>((*result)->outcome));
  EXPECT_EQ(std::get<events::turn_outcome::ExecutionError>((*result)->outcome).message,
            "selected skills were not loaded after 2 completion retries: pdf");
}

}  // namespace
}  // namespace tarvo::runtime::chat
