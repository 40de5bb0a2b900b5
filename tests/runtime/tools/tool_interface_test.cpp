/*
 * Pins down the strings, JSON shapes and default answers that the tool interface gives to its
 * callers. The table tests build one value per row, run it through a formatting or parsing
 * function and compare the outcome with literal text, so a changed word, key or enum name fails on
 * the row it belongs to. BareTool overrides a few methods and leaves the rest to RuntimeTool,
 * which is how the defaults of the base class become visible. Its permission check is a coroutine
 * task, so that one test starts an async runtime, runs the task on it and stops it again.
 */
#include "runtime/tools/runtime_tool.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/json.h"
#include "runtime/run/permission_mode.h"
#include "runtime/tools/tool_result.h"
#include "support/runtime_events.h"

namespace tarvo::runtime::tools {
namespace {

using nlohmann::json;

// The text carries the details held by the variant, while the category is one fixed word per
// variant. PermissionAskRequired shows the difference: its two rows hold different permission
// results and so differ in text, yet both map to "ask_required_leak".
TEST(ToolInterface, ToolErrorTextsAndCategories) {
  // Neither the id nor the kind set here turns up in the expected text, which is the bare "user
  // interaction required".
  auto interaction = std::make_shared<PendingUserInteraction>();
  interaction->interaction_id = "ia-1";
  interaction->kind = "askUserQuestion";
  struct Case {
    ToolError error;
    std::string text;
    std::string category;
  };
  const Case cases[] = {
      {tool_error::PermissionDenied{"outside"}, "permission denied: outside", "permission_denied"},
      {tool_error::PermissionAskRequired{PermissionAsk{"write a.txt?", {}, {}, {}, {}, {}}},
       "permission ask required: ask required: write a.txt?", "ask_required_leak"},
      {tool_error::PermissionAskRequired{PermissionAllow{}}, "permission ask required: allowed",
       "ask_required_leak"},
      {tool_error::UserInteractionRequired{interaction}, "user interaction required",
       "interaction_required_leak"},
      {tool_error::ExecutionFailed{"disk full"}, "tool execution failed: disk full", "execution_failed"},
      {tool_error::InputValidation{"Grep", "Missing required field: pattern (string regex)"},
       "input validation error for tool 'Grep': Missing required field: pattern (string regex)",
       "input_validation"},
      // The inner error's own text, causes included, with nothing added.
      {tool_error::Other{Error("outer").context("wrapped")}, "wrapped: outer", "other"},
  };
  // The expectations are non-fatal, so one wrong row doesn't hide the others, and the trace tells
  // which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tool_error_text(c.error), c.text);
    EXPECT_EQ(tool_error_category(c.error), c.category);
  }
}

// The short text drops most of what a result holds, and the debug form spells out each field. The
// two Allow rows share the text "allowed" and can be told apart by their debug form alone.
TEST(ToolInterface, PermissionResultTextsAndDebugForms) {
  struct Case {
    PermissionResult result;
    std::string text;
    std::string debug;
  };
  // In the debug form an unset optional prints as None and a set one as Some(...). Strings are
  // quoted, enum values such as Session are not, and non-ASCII text stays unescaped.
  const Case cases[] = {
      {PermissionAllow{std::nullopt, PermissionReason::other(kResolvedPendingPermission)}, "allowed",
       R"(Allow { updated_input: None, reason: Other("resolved_pending_permission") })"},
      {PermissionAllow{json{{"a", 1}}, PermissionReason::mode("fullAccess")}, "allowed",
       R"(Allow { updated_input: Some({"a":1}), reason: Mode("fullAccess") })"},
      {PermissionDeny{"no way", PermissionReason::mode("plan")}, "denied: no way",
       R"(Deny { message: "no way", reason: Mode("plan") })"},
      {PermissionAsk{"may I?",
                     {"仅本次允许"},
                     {permissions::RuleSource::Session, permissions::RuleSource::User},
                     permissions::RuleSource::Session,
                     PermissionReason::unknown_scope(),
                     "path:/w"},
       "ask required: may I?",
       R"(Ask { message: "may I?", suggestions: ["仅本次允许"], remember_options: [Session, User], )"
       R"(default_destination: Some(Session), reason: UnknownScope, path_auth_scope: Some("path:/w") })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(permission_result_text(c.result), c.text);
    EXPECT_EQ(permission_result_debug(c.result), c.debug);
  }
}

// Building adds the constant isMeta and subtype keys. Parsing doesn't ask for them: the rows below
// leave them out and still give a message.
TEST(ToolInterface, ContextModifierMessageJsonForm) {
  // Without a call id the key is left out altogether, not written as null.
  EXPECT_EQ(to_json_text(build_tool_result_message_json({"user", "note", std::nullopt})),
            R"({"content":"note","isMeta":true,"role":"user","subtype":"meta"})");
  EXPECT_EQ(to_json_text(build_tool_result_message_json({"user", "note", "call-1"})),
            R"({"content":"note","isMeta":true,"role":"user","subtype":"meta","tool_call_id":"call-1"})");

  struct Case {
    const char* name;
    json value;
    std::optional<ContextModifierMessage> parsed;
  };
  // A bad role or missing content rejects the whole message, but a bad tool_call_id costs only the
  // id: 7 is dropped and the message survives with nullopt.
  const Case cases[] = {
      {"plain", {{"role", "user"}, {"content", "x"}}, ContextModifierMessage{"user", "x", std::nullopt}},
      {"with id",
       {{"role", "user"}, {"content", "x"}, {"tool_call_id", "c"}},
       ContextModifierMessage{"user", "x", "c"}},
      {"id not a string is dropped",
       {{"role", "user"}, {"content", "x"}, {"tool_call_id", 7}},
       ContextModifierMessage{"user", "x", std::nullopt}},
      {"role a number", {{"role", 1}, {"content", "x"}}, std::nullopt},
      {"content missing", {{"role", "user"}}, std::nullopt},
      {"not an object", json::array({"user", "x"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_context_modifier_message(c.value), c.parsed);
  }
}

TEST(ToolInterface, ResultConstructorAndEffectiveRoot) {
  tools::ToolResult r = tool_result_ok("Read", "text", json{{"lines", 3}});
  EXPECT_EQ(r.tool_name, "Read");
  EXPECT_EQ(r.content, "text");
  EXPECT_EQ(r.data, (json{{"lines", 3}}));
  EXPECT_FALSE(r.is_error);
  // The optional parts must start unset, since the constructor was given only a name, content and
  // data.
  EXPECT_FALSE(r.media || r.note || r.context_modifier_message);

  // The root is looked up in a fixed order: the override first, then the primary root, and an
  // empty result when neither is set.
  CapabilityContext ctx;
  EXPECT_FALSE(ctx.effective_root());
  ctx.primary_root = "/primary";
  EXPECT_EQ(ctx.effective_root(), std::filesystem::path("/primary"));
  ctx.override_root = "/override";
  EXPECT_EQ(ctx.effective_root(), std::filesystem::path("/override"));
}

// A tool that overrides only what every tool must give.
class BareTool final : public RuntimeTool {
 public:
  std::string name() const override { return "Bare"; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override {
    co_return new_catalog_tool_entry("Bare", "b");
  }
  async::Task<ToolCallResult> call(json, ToolExecutionContext) const override {
    co_return tool_result_ok("Bare", "ok", json{});
  }
};

// None of these answers comes from BareTool itself, so a changed default in RuntimeTool is noticed
// here, before it silently alters tools that rely on it.
TEST(ToolInterface, SharedDefaults) {
  BareTool tool;
  EXPECT_FALSE(tool.flag_a());
  EXPECT_FALSE(tool.flag_b());
  EXPECT_FALSE(tool.flag_c());
  EXPECT_FALSE(tool.flag_d());
  EXPECT_FALSE(tool.is_concurrency_safe(json{{"x", 1}}));
  EXPECT_TRUE(tool.cancellation_flag());
  EXPECT_FALSE(tool.context_modifier());
  EXPECT_TRUE(tool.validate_input(json::object()).has_value());

  // check_permissions returns a task, which does nothing useful until a running runtime drives it.
  async::Runtime rt(async::Runtime::Options{1, 1});
  rt.start();
  auto decision = testing::run_on(rt, tool.check_permissions(json::object(), tools::ToolExecutionContext{}));
  // There are two layers to tell apart. The outer value says that the task delivered a result, and
  // the inner optional, empty here, says that no decision was made.
  ASSERT_TRUE(decision);
  EXPECT_FALSE(*decision) << "the default pre-check decides nothing";
  rt.stop();
}

// A copied context still points to the same event list. One event goes in through the copy and one
// through the original, and the snapshot holds both in the order of recording.
TEST(ToolInterface, LifecycleListIsSharedByCopies) {
  tools::ToolExecutionContext context;
  tools::ToolExecutionContext copy = context;
  record_lifecycle_event(copy, "tool:executing");
  record_lifecycle_event(context, "tool:completed");
  EXPECT_EQ(lifecycle_events_snapshot(context),
            (std::vector<std::string>{"tool:executing", "tool:completed"}));
}

// Each mode has a wire name and a capitalised log name, and only the wire name is accepted on
// reading.
TEST(ToolInterface, PermissionModeNames) {
  struct Case {
    run::PermissionMode mode;
    const char* wire;
    const char* log;
  };
  const Case cases[] = {{run::PermissionMode::Default, "default", "Default"},
                        {run::PermissionMode::Plan, "plan", "Plan"},
                        {run::PermissionMode::DontAsk, "dontAsk", "DontAsk"},
                        {run::PermissionMode::AcceptEdits, "acceptEdits", "AcceptEdits"},
                        {run::PermissionMode::FullAccess, "fullAccess", "FullAccess"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(run::permission_mode_log_name(c.mode), c.log);
    EXPECT_EQ(enum_name(c.mode), c.wire);
    auto read = run::parse_permission_mode(json(c.wire));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.mode);
    // The second accepted form is an object with the mode as its key and null as its value, such
    // as {"plan":null}.
    auto object_form = run::parse_permission_mode(json{{c.wire, nullptr}});
    ASSERT_TRUE(object_form);
    EXPECT_EQ(*object_form, c.mode);
  }
  // Three near misses: the log name in place of the wire name, snake case in place of camel case,
  // and an object whose value is 1 where null is needed.
  for (const json& bad : {json("Plan"), json("full_access"), json{{"plan", 1}}}) {
    SCOPED_TRACE(bad.dump());
    auto read = run::parse_permission_mode(bad);
    ASSERT_FALSE(read);
    // The exact message is pinned for strings only; the object form just has to fail.
    if (bad.is_string()) {
      EXPECT_EQ(read.error().message(), "unknown variant `" + bad.get<std::string>() +
                                            "`, expected one of `default`, `plan`, `dontAsk`, `acceptEdits`, "
                                            "`fullAccess`");
    }
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools
